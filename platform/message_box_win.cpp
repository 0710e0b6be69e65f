#include "platform/message_box.h"

#include "platform/win_text.h"

#include <windows.h>

namespace platform {

bool show_message_box(const std::string& text, std::string* error)
{
    // 64 is MB_OK | MB_ICONINFORMATION; no owner, so the box blocks this thread only.
    if (MessageBoxW(nullptr, win::to_wide(text).c_str(), L"Wavelark", 64) == 0) {
        if (error)
            *error = win::error_text(GetLastError());
        return false;
    }
    return true;
}

}  // namespace platform
