#include "platform/handover.h"

#include "platform/win_text.h"

#include <windows.h>

#include <string>
#include <vector>

namespace platform {

HandoverShell handover_shell()
{
    return HandoverShell::windows_batch;
}

bool start_handover(const std::string& script_path, const std::string& root_folder, std::string* error)
{
    std::wstring interpreter = L"cmd.exe";
    const DWORD length = GetEnvironmentVariableW(L"COMSPEC", nullptr, 0);
    if (length > 0) {
        std::vector<wchar_t> value(length);
        if (GetEnvironmentVariableW(L"COMSPEC", value.data(), length) > 0)
            interpreter.assign(value.data());
    }

    // The interpreter reads its own command line after "/c": start's first quoted argument is the
    // new console's title, the second the script.
    std::wstring line = L"\"" + interpreter + L"\" /c start /min \"\" \"" + win::to_wide(script_path) + L"\"";
    std::vector<wchar_t> buffer(line.begin(), line.end());
    buffer.push_back(L'\0');

    STARTUPINFOW startup = {};
    startup.cb = sizeof(startup);
    startup.dwFlags = STARTF_USESHOWWINDOW;
    startup.wShowWindow = SW_HIDE;
    PROCESS_INFORMATION info = {};
    const std::wstring folder = win::to_wide(root_folder);
    // With a program path given, CreateProcessW does not search for it; "cmd.exe" alone is looked
    // up the usual way when COMSPEC is not set.
    const wchar_t* application = length > 0 ? interpreter.c_str() : nullptr;
    if (!CreateProcessW(application, buffer.data(), nullptr, nullptr, FALSE, CREATE_NEW_CONSOLE, nullptr,
                        folder.c_str(), &startup, &info)) {
        if (error)
            *error = win::error_text(GetLastError());
        return false;
    }
    CloseHandle(info.hThread);
    CloseHandle(info.hProcess);
    return true;
}

}  // namespace platform
