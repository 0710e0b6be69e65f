#pragma once

#include <string>

namespace platform {

// Shows text (UTF-8) in the system's information box captioned "Wavelark", with one OK button and
// no owner window, and blocks only the calling thread until the user has closed it. Any thread may
// call it, also after the main window has closed. False with *error set when no box could be shown.
bool show_message_box(const std::string& text, std::string* error);

}  // namespace platform
