#include "platform/handover.h"

#include "platform/win_text.h"

#include <windows.h>

#include <string>
#include <vector>

namespace platform {

namespace {

// How long the interpreter may take to hand the script to its new console. It ends as soon as
// `start` has done so, well within a second on an idle machine.
constexpr DWORD kStartConfirmationMs = 60000;

std::wstring environment_value(const wchar_t* name)
{
    const DWORD length = GetEnvironmentVariableW(name, nullptr, 0);
    if (length == 0)
        return std::wstring();
    std::vector<wchar_t> value(length);
    const DWORD got = GetEnvironmentVariableW(name, value.data(), length);
    return got > 0 && got < length ? std::wstring(value.data(), got) : std::wstring();
}

// The interpreter that COMSPEC names, else "cmd.exe" of the system folder: never one that a search
// would find in the working folder, which is the root folder and writable by the user.
bool command_interpreter(std::wstring* interpreter, std::string* error)
{
    *interpreter = environment_value(L"COMSPEC");
    if (!interpreter->empty())
        return true;
    std::vector<wchar_t> folder(MAX_PATH);
    UINT length = GetSystemDirectoryW(folder.data(), static_cast<UINT>(folder.size()));
    if (length >= folder.size()) {
        folder.resize(length + 1);
        length = GetSystemDirectoryW(folder.data(), static_cast<UINT>(folder.size()));
    }
    if (length == 0 || length >= folder.size()) {
        *error = win::error_text(GetLastError());
        return false;
    }
    *interpreter = std::wstring(folder.data(), length) + L"\\cmd.exe";
    return true;
}

std::wstring file_name_of(const std::wstring& path)
{
    const size_t slash = path.find_last_of(L"\\/");
    return slash == std::wstring::npos ? path : path.substr(slash + 1);
}

// A name that the interpreter reads as it is written: no variable, quote or command character.
bool is_plain_name(const std::wstring& name)
{
    if (name.empty())
        return false;
    for (const wchar_t c : name) {
        const bool plain = (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z') || (c >= L'0' && c <= L'9') || c == L'.'
                           || c == L'_' || c == L'-';
        if (!plain)
            return false;
    }
    return true;
}

}  // namespace

HandoverShell handover_shell()
{
    return HandoverShell::windows_batch;
}

bool start_handover(const std::string& script_path, const std::string& root_folder, std::string* error)
{
    std::string ignored;
    if (!error)
        error = &ignored;

    std::wstring interpreter;
    if (!command_interpreter(&interpreter, error))
        return false;
    if (interpreter.find_first_of(L"%\"") != std::wstring::npos) {
        *error = "the command interpreter's path cannot be given to it: " + win::to_utf8(interpreter);
        return false;
    }

    // The script is named to the interpreter by its bare name, which resolves against the working
    // folder, the root: the interpreter expands every "%" on its command line, and the root's path
    // may hold a variable's name between two of them ("a%OS%b") or a lone one. For the same reason
    // `start` is given the interpreter itself to run the script, not the script: a batch file that
    // `start` opens is run by a command line that holds its full path.
    const std::wstring folder = win::to_wide(root_folder);
    const std::wstring name = file_name_of(win::to_wide(script_path));
    if (!is_plain_name(name)) {
        *error = "the hand-over script's name cannot be given to the interpreter: " + win::to_utf8(name);
        return false;
    }
    const DWORD attributes = GetFileAttributesW((folder + L"\\" + name).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
        *error = attributes == INVALID_FILE_ATTRIBUTES ? win::error_text(GetLastError())
                                                       : win::to_utf8(name) + " is a folder";
        return false;
    }

    // The hidden interpreter's `start` opens a new, minimised console in which the interpreter runs
    // the script; start's first quoted argument is that console's title.
    std::wstring line = L"\"" + interpreter + L"\" /c start /min \"\" \"" + interpreter + L"\" /c " + name;
    std::vector<wchar_t> buffer(line.begin(), line.end());
    buffer.push_back(L'\0');

    STARTUPINFOW startup = {};
    startup.cb = sizeof(startup);
    startup.dwFlags = STARTF_USESHOWWINDOW;
    startup.wShowWindow = SW_HIDE;
    PROCESS_INFORMATION info = {};
    if (!CreateProcessW(interpreter.c_str(), buffer.data(), nullptr, nullptr, FALSE, CREATE_NEW_CONSOLE, nullptr,
                        folder.c_str(), &startup, &info)) {
        *error = win::error_text(GetLastError());
        return false;
    }
    CloseHandle(info.hThread);

    // The start counts only when `start` says it has opened the script's console: the hidden
    // interpreter ends with start's status at once. The script itself is not waited for.
    bool started = false;
    const DWORD waited = WaitForSingleObject(info.hProcess, kStartConfirmationMs);
    DWORD status = 0;
    if (waited == WAIT_OBJECT_0 && GetExitCodeProcess(info.hProcess, &status)) {
        started = status == 0;
        if (!started)
            *error = "the command interpreter could not start " + win::to_utf8(name) + " (exit status "
                     + std::to_string(status) + ")";
    } else {
        TerminateProcess(info.hProcess, 1);
        *error = "the command interpreter did not confirm the start of " + win::to_utf8(name);
    }
    CloseHandle(info.hProcess);
    return started;
}

}  // namespace platform
