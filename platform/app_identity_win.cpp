#include "platform/app_identity.h"

#include "platform/win_text.h"

#include <windows.h>

namespace platform {

void set_app_identity(const char* app_id_utf8)
{
    // Looked up at run time: older systems lack the function, and then there is nothing to set.
    HMODULE shell32 = LoadLibraryW(L"shell32.dll");
    if (!shell32)
        return;
    using SetAppId = HRESULT(WINAPI*)(PCWSTR);
    const auto set_app_id = reinterpret_cast<SetAppId>(
        reinterpret_cast<void*>(GetProcAddress(shell32, "SetCurrentProcessExplicitAppUserModelID")));
    if (set_app_id)
        set_app_id(win::to_wide(app_id_utf8).c_str());
}

}  // namespace platform
