/*
 * Answers path questions for Windows, working in UTF-16 inside and converting to and from UTF-8 at
 * the public functions. The append and prepend functions share add_to_path(), which rewrites PATH
 * as a whole. library_search_path() reads PATH afresh, so it sees those changes.
 */
#include "platform/paths.h"

#include "platform/win_text.h"

#include <windows.h>

#include <cstdlib>

namespace platform {

namespace {

std::wstring path_variable()
{
    // The size asked for here counts the closing NUL, while the length returned by the second call
    // does not: "C:\a" gives 5, then 4. The resize therefore drops the NUL from the string.
    const DWORD size = GetEnvironmentVariableW(L"PATH", nullptr, 0);
    if (size == 0)
        return std::wstring();
    std::wstring value(size, L'\0');
    const DWORD length = GetEnvironmentVariableW(L"PATH", &value[0], size);
    value.resize(length < size ? length : 0);
    return value;
}

// Both the process environment (what LoadLibrary and child processes see) and the C runtime's
// copy (what getenv sees) change.
void set_path_variable(const std::wstring& value)
{
    SetEnvironmentVariableW(L"PATH", value.c_str());
    const std::wstring assignment = L"PATH=" + value;
    _wputenv(assignment.c_str());
}

void add_to_path(const std::string& folder, bool first)
{
    const std::wstring old_value = path_variable();
    const std::wstring wide_folder = win::to_wide(folder);
    // An empty PATH takes the folder alone, so that no stray semicolon is written. Otherwise
    // "C:\a" with folder "D:\b" becomes "D:\b;C:\a" when first is set.
    if (old_value.empty())
        set_path_variable(wide_folder);
    else
        set_path_variable(first ? wide_folder + L';' + old_value : old_value + L';' + wide_folder);
}

}  // namespace

std::string program_folder()
{
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length = GetModuleFileNameW(nullptr, &buffer[0], static_cast<DWORD>(buffer.size()));
        if (length == 0)
            return std::string();
        // A path that does not fit is cut and reported with the full buffer size, so only a
        // smaller length proves it complete; otherwise the buffer doubles.
        if (length < buffer.size()) {
            buffer.resize(length);
            break;
        }
        buffer.resize(buffer.size() * 2);
    }
    const std::wstring::size_type slash = buffer.find_last_of(L"\\/");
    if (slash == std::wstring::npos)
        return std::string();
    return win::to_utf8(buffer.substr(0, slash));
}

char path_separator()
{
    return '\\';
}

std::vector<std::string> library_search_path()
{
    std::vector<std::string> folders;
    const std::wstring value = path_variable();
    std::wstring::size_type start = 0;
    while (start <= value.size()) {
        std::wstring::size_type end = value.find(L';', start);
        if (end == std::wstring::npos)
            end = value.size();
        std::wstring entry = value.substr(start, end - start);
        // PATH entries may be quoted, but the quotes are not part of the folder name. The size
        // check keeps a lone quote from making size() - 2 wrap around; a bare pair of quotes
        // becomes empty and is dropped below.
        if (entry.size() >= 2 && entry.front() == L'"' && entry.back() == L'"')
            entry = entry.substr(1, entry.size() - 2);
        if (!entry.empty())
            folders.push_back(win::to_utf8(entry));
        start = end + 1;
    }
    return folders;
}

void append_library_search_path(const std::string& folder)
{
    add_to_path(folder, false);
}

void prepend_library_search_path(const std::string& folder)
{
    add_to_path(folder, true);
}

std::vector<std::string> libmpv_file_names()
{
    return {"mpv-2.dll", "libmpv-2.dll", "mpv-1.dll"};
}

std::string nvda_library_name()
{
    // A library loaded into the process must match its bitness, which the pointer size tells.
    return sizeof(void*) == 8 ? "nvdaControllerClient64.dll" : "nvdaControllerClient32.dll";
}

bool file_exists(const std::string& path)
{
    const DWORD attributes = GetFileAttributesW(win::to_wide(path).c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

std::string executable_file_name(const std::string& stem)
{
    // The stem must come without the extension, as it is added unconditionally.
    return stem + ".exe";
}

}  // namespace platform
