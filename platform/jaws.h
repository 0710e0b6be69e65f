#pragma once

#include <memory>
#include <string>

namespace platform {

// The screen reader's automation object, reached by late-bound COM automation.
class JawsObject {
public:
    virtual ~JawsObject() = default;
    // Calls SayString(text, flush); false when the call failed.
    virtual bool say_string(const std::u16string& text, bool flush) = 0;
};

// Obtains the object registered under prog_id: the running instance, else a new one.
// nullptr when it cannot be had (always so where the system has no COM).
std::unique_ptr<JawsObject> obtain_jaws_object(const char* prog_id);

}  // namespace platform
