#include "platform/jaws.h"

namespace platform {

// No COM here, so no automation object can be had.
std::unique_ptr<JawsObject> obtain_jaws_object(const char*)
{
    return nullptr;
}

}  // namespace platform
