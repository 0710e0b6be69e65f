#pragma once

#include <QString>

#include <functional>
#include <memory>

namespace platform {
class JawsObject;
}

// The speech function as a value, handed to services at construction. Empty means silent.
using SpeakCallback = std::function<void(const QString&)>;

// Speaks text through the screen reader that runs: NVDA, else JAWS, else a console line.
// While the Qt application object exists the speaking is posted to the calling thread's event
// loop; before that it happens in the call. An empty text does nothing. GUI thread only.
void speak(const QString& text);

// Loads the NVDA controller client from the program folder and keeps it when NVDA runs.
// Called once at start-up, before the first speak.
void init_nvda();

// The JAWS automation object, obtained on first need and kept for the run; nullptr when none.
platform::JawsObject* get_jaws();

// Test seam: replaces how the JAWS automation object is obtained (by program identifier).
using JawsFactory = std::function<std::unique_ptr<platform::JawsObject>(const char* prog_id)>;
void set_jaws_factory(JawsFactory factory);
