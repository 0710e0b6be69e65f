// A GUI program that stands in for the program the hand-over script starts: it writes, into
// "started.txt" in its working folder, that folder and its own program folder, UTF-8 in hex.
#include "platform/paths.h"
#include "platform/win_text.h"

#include <windows.h>

#include <string>

namespace {

std::string hex(const std::string& bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

}  // namespace

int main()
{
    std::wstring folder(GetCurrentDirectoryW(0, nullptr), L'\0');
    folder.resize(GetCurrentDirectoryW(static_cast<DWORD>(folder.size()), &folder[0]));
    const std::string text = hex(platform::win::to_utf8(folder)) + "\n" + hex(platform::program_folder()) + "\n";
    const HANDLE file =
        CreateFileW(L"started.txt", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return 1;
    DWORD written = 0;
    WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
    CloseHandle(file);
    return 0;
}
