// A GUI program, built like the player (no console of its own), that the standard stream tests
// start with or without standard handles. Arguments: the report file, then the mode:
//   missing   opens the missing streams and reports on each, before and after
//   kept      opens the missing streams, then writes a line to standard output and error
//   silence   writes "before", silences the streams, writes "after" every way a program can
//   keep      the same with the test seam that keeps the streams
#include "platform/std_streams.h"

#include <windows.h>

#include <shellapi.h>

#include <cstdio>
#include <io.h>
#include <iostream>
#include <string>

namespace {

std::string describe(DWORD which, FILE* stream)
{
    const HANDLE handle = GetStdHandle(which);
    const bool has_handle = handle != nullptr && handle != INVALID_HANDLE_VALUE;
    std::string text = std::string("handle=") + (has_handle ? "yes" : "no");
    text += " fd=" + std::string(_fileno(stream) >= 0 ? "yes" : "no");
    if (has_handle)
        text += " type=" + std::to_string(GetFileType(handle));
    return text;
}

void write_every_way(const char* word)
{
    std::printf("%s-printf\n", word);
    std::fprintf(stderr, "%s-stderr\n", word);
    std::cout << word << "-cout" << std::endl;
    std::cerr << word << "-cerr" << std::endl;
    std::fflush(stdout);
    std::fflush(stderr);
    const std::string line = std::string(word) + "-writefile\n";
    DWORD written = 0;
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
    WriteFile(GetStdHandle(STD_ERROR_HANDLE), line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
    const std::string fd_line = std::string(word) + "-fd\n";
    _write(1, fd_line.data(), static_cast<unsigned>(fd_line.size()));
    _write(2, fd_line.data(), static_cast<unsigned>(fd_line.size()));
}

}  // namespace

int main()
{
    int count = 0;
    LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &count);
    if (count < 3)
        return 2;
    const std::wstring mode = argv[2];
    FILE* report = _wfopen(argv[1], L"wb");
    LocalFree(argv);
    if (!report)
        return 3;

    if (mode == L"missing") {
        const DWORD ids[] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
        FILE* const streams[] = {stdin, stdout, stderr};
        const char* const names[] = {"stdin", "stdout", "stderr"};
        std::string before[3];
        for (int i = 0; i < 3; ++i)
            before[i] = describe(ids[i], streams[i]);
        platform::open_missing_std_streams();
        for (int i = 0; i < 3; ++i)
            std::fprintf(report, "%s before %s\n%s after %s\n", names[i], before[i].c_str(), names[i],
                         describe(ids[i], streams[i]).c_str());
        // What a program does with its streams must now work: writes succeed, a read meets the end.
        const bool out_ok = std::fputs("x\n", stdout) >= 0 && std::fflush(stdout) == 0;
        const bool err_ok = std::fputs("x\n", stderr) >= 0 && std::fflush(stderr) == 0;
        const bool in_end = std::fgetc(stdin) == EOF;
        std::fprintf(report, "write stdout=%d stderr=%d\nread stdin end=%d\n", out_ok, err_ok, in_end);
    } else if (mode == L"kept") {
        platform::open_missing_std_streams();
        std::printf("kept-out\n");
        std::fprintf(stderr, "kept-err\n");
        std::fflush(stdout);
        std::fprintf(report, "done\n");
    } else if (mode == L"silence" || mode == L"keep") {
        write_every_way("before");
        platform::set_keep_std_streams(mode == L"keep");
        platform::silence_std_streams();
        write_every_way("after");
        std::fprintf(report, "done\n");
    } else {
        std::fprintf(report, "unknown mode\n");
    }
    std::fclose(report);
    return 0;
}
