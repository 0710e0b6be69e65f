// A console program that the Windows tests start as a child. It reports what it was given on its
// standard output, written with WriteFile so that no C runtime translation stands in between:
//   args ...         each argument after "args", as CommandLineToArgvW reads it, UTF-8 in hex, a line each
//   window           the start-up information's flags and show state
//   stdin            reads standard input to its end and reports how many bytes came
//   spam BYTES       writes BYTES bytes to standard output and as many to standard error, then "done"
//   sleep MS         sleeps, then exits with 0
//   exit CODE        exits with CODE
//   folder           the program folder and the working folder, UTF-8 in hex, a line each
//   env NAME         the environment variable NAME, UTF-8 in hex
//   later MS PATH    sleeps, then writes a line to standard output and creates the file PATH
//   hold PATH        an encoder that holds its output: reads standard input a byte at a time and,
//                    on "q", writes what it held into PATH and exits with 0; at the input's end it
//                    exits with 3 and PATH stays empty
#include "platform/paths.h"
#include "platform/win_text.h"

#include <windows.h>

#include <shellapi.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

void write_all(DWORD which, const std::string& text)
{
    const HANDLE handle = GetStdHandle(which);
    size_t done = 0;
    while (done < text.size()) {
        DWORD written = 0;
        if (!WriteFile(handle, text.data() + done, static_cast<DWORD>(text.size() - done), &written, nullptr)
            || written == 0)
            return;
        done += written;
    }
}

void say(const std::string& line)
{
    write_all(STD_OUTPUT_HANDLE, line + "\n");
}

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

std::vector<std::wstring> arguments()
{
    int count = 0;
    LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &count);
    std::vector<std::wstring> result;
    for (int i = 0; i < count; ++i)
        result.emplace_back(argv[i]);
    LocalFree(argv);
    return result;
}

std::wstring current_folder()
{
    std::wstring buffer(GetCurrentDirectoryW(0, nullptr), L'\0');
    buffer.resize(GetCurrentDirectoryW(static_cast<DWORD>(buffer.size()), &buffer[0]));
    return buffer;
}

}  // namespace

int main()
{
    using platform::win::to_utf8;
    const std::vector<std::wstring> args = arguments();
    const std::wstring mode = args.size() > 1 ? args[1] : L"";
    const std::string value = args.size() > 2 ? to_utf8(args[2]) : "";

    if (mode == L"args") {
        say(std::to_string(args.size() - 2));
        for (size_t i = 2; i < args.size(); ++i)
            say(hex(to_utf8(args[i])));
    } else if (mode == L"window") {
        STARTUPINFOW info{};
        info.cb = sizeof info;
        GetStartupInfoW(&info);
        say("showwindow=" + std::to_string((info.dwFlags & STARTF_USESHOWWINDOW) ? 1 : 0)
            + " show=" + std::to_string(info.wShowWindow));
    } else if (mode == L"stdin") {
        const HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
        unsigned long long total = 0;
        char buffer[4096];
        DWORD got = 0;
        while (ReadFile(input, buffer, sizeof buffer, &got, nullptr) && got > 0)
            total += got;
        say("read=" + std::to_string(total));
    } else if (mode == L"spam") {
        const std::string chunk(65536, 'x');
        for (int stream = 0; stream < 2; ++stream) {
            const DWORD which = stream == 0 ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE;
            for (long left = std::atol(value.c_str()); left > 0; left -= static_cast<long>(chunk.size()))
                write_all(which, chunk.substr(0, left < static_cast<long>(chunk.size()) ? left : chunk.size()));
        }
        say("done");
    } else if (mode == L"sleep") {
        Sleep(static_cast<DWORD>(std::atol(value.c_str())));
    } else if (mode == L"exit") {
        return std::atoi(value.c_str());
    } else if (mode == L"folder") {
        say(hex(platform::program_folder()));
        say(hex(to_utf8(current_folder())));
    } else if (mode == L"env") {
        const std::wstring name = args.size() > 2 ? args[2] : L"";
        std::wstring buffer(32768, L'\0');
        buffer.resize(GetEnvironmentVariableW(name.c_str(), &buffer[0], static_cast<DWORD>(buffer.size())));
        say(hex(to_utf8(buffer)));
    } else if (mode == L"later" && args.size() > 3) {
        Sleep(static_cast<DWORD>(std::atol(value.c_str())));
        say("still here");
        const HANDLE file = CreateFileW(args[3].c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
        if (file == INVALID_HANDLE_VALUE)
            return 1;
        CloseHandle(file);
    } else if (mode == L"hold") {
        const HANDLE file =
            CreateFileW(args[2].c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS, 0, nullptr);
        if (file == INVALID_HANDLE_VALUE)
            return 1;
        const HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
        char c = 0;
        DWORD got = 0;
        while (ReadFile(input, &c, 1, &got, nullptr) && got == 1) {
            if (c == 'q') {
                const char held[] = "everything held";
                DWORD written = 0;
                WriteFile(file, held, sizeof held - 1, &written, nullptr);
                CloseHandle(file);
                return 0;
            }
        }
        CloseHandle(file);
        return 3;
    } else {
        say("unknown mode");
        return 99;
    }
    return 0;
}
