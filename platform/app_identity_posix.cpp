#include "platform/app_identity.h"

namespace platform {

// The desktops here group windows by the executable and the window class; there is nothing to set.
void set_app_identity(const char*) {}

}  // namespace platform
