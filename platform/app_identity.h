#pragma once

namespace platform {

// Sets the taskbar identity of the process where the system has one; a no-op elsewhere.
void set_app_identity(const char* app_id_utf8);

}  // namespace platform
