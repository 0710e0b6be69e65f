#pragma once

// Small helpers of the Windows tests: temporary folders, files, and starting a helper program with
// exactly the standard handles a test wants (which the child process facility does not offer).
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/win_text.h"

#include <windows.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace wintest {

inline std::wstring wide(const std::string& text)
{
    return platform::win::to_wide(text);
}

inline std::string utf8(const std::wstring& text)
{
    return platform::win::to_utf8(text);
}

// A helper program or library built beside the test program.
inline std::wstring beside_me(const wchar_t* name)
{
    return wide(platform::program_folder()) + L"\\" + name;
}

// A fresh folder under the system's temporary folder whose name ends in hint, removed with all its
// content at the end of the test.
class TempFolder {
public:
    explicit TempFolder(const std::wstring& hint = L"wl")
    {
        wchar_t base[MAX_PATH + 1];
        GetTempPathW(MAX_PATH + 1, base);
        static int counter = 0;
        for (;;) {
            path_ =
                std::filesystem::path(base)
                / (L"wl" + std::to_wstring(GetCurrentProcessId()) + L"_" + std::to_wstring(++counter) + L" " + hint);
            std::error_code error;
            if (std::filesystem::create_directory(path_, error))
                break;
        }
    }
    ~TempFolder()
    {
        std::error_code error;
        std::filesystem::remove_all(path_, error);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::wstring file(const std::wstring& name) const { return (path_ / name).wstring(); }

private:
    std::filesystem::path path_;
};

inline std::string read_file(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void write_file(const std::filesystem::path& path, const std::string& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

inline std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> result;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        result.push_back(line);
    }
    return result;
}

inline std::string unhex(const std::string& digits)
{
    std::string bytes;
    for (size_t i = 0; i + 1 < digits.size(); i += 2)
        bytes += static_cast<char>(std::stoi(digits.substr(i, 2), nullptr, 16));
    return bytes;
}

inline HANDLE inheritable_file(const std::wstring& path, DWORD access, DWORD disposition)
{
    SECURITY_ATTRIBUTES security{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    return CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, &security, disposition,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
}

// Wine now and then fails to bring up a new process under load and reports ERROR_INTERNAL_ERROR,
// which Windows does not give for a program that exists; the tests start again then.
constexpr int wine_start_attempts = 3;

// ChildProcess::start, again after such a failure of Wine's.
inline std::unique_ptr<platform::ChildProcess> start_child(const std::string& program,
                                                           const std::vector<std::string>& arguments,
                                                           const platform::ChildOptions& options, std::string* error)
{
    for (int attempt = 1;; ++attempt) {
        auto child = platform::ChildProcess::start(program, arguments, options, error);
        if (child || attempt == wine_start_attempts || error->rfind("[WinError 1359]", 0) != 0)
            return child;
    }
}

struct RawRun {
    bool started = false;
    bool finished = false;
    DWORD exit_code = 0;
};

// Starts program with command_line and the given standard handles (nullptr for none) and waits for
// it at most timeout_ms. A process that outlives the wait is ended.
inline RawRun run_raw(const std::wstring& program, const std::wstring& command_line, HANDLE input, HANDLE output,
                      HANDLE error, DWORD creation_flags = 0, DWORD timeout_ms = 30000)
{
    STARTUPINFOW info{};
    info.cb = sizeof info;
    info.dwFlags = STARTF_USESTDHANDLES;
    info.hStdInput = input;
    info.hStdOutput = output;
    info.hStdError = error;
    PROCESS_INFORMATION process{};
    std::wstring line = command_line;
    RawRun run;
    for (int attempt = 0; attempt < wine_start_attempts && !run.started; ++attempt) {
        run.started = CreateProcessW(program.c_str(), &line[0], nullptr, nullptr, TRUE, creation_flags, nullptr,
                                     nullptr, &info, &process)
                      != 0;
        if (!run.started && GetLastError() != ERROR_INTERNAL_ERROR)
            break;
    }
    if (!run.started)
        return run;
    run.finished = WaitForSingleObject(process.hProcess, timeout_ms) == WAIT_OBJECT_0;
    if (!run.finished) {
        TerminateProcess(process.hProcess, 1);
        WaitForSingleObject(process.hProcess, INFINITE);
    }
    GetExitCodeProcess(process.hProcess, &run.exit_code);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return run;
}

// Runs a helper with its standard output into a file and returns what it wrote.
inline std::string run_for_output(const std::wstring& program, const std::wstring& arguments, const TempFolder& scratch)
{
    static int counter = 0;
    const std::wstring out_path = scratch.file(L"out" + std::to_wstring(++counter) + L".txt");
    const HANDLE out = inheritable_file(out_path, GENERIC_WRITE, CREATE_ALWAYS);
    const RawRun run = run_raw(program, L"\"" + program + L"\" " + arguments, nullptr, out, out);
    CloseHandle(out);
    if (!run.started || !run.finished)
        return "<did not run>";
    return read_file(out_path);
}

}  // namespace wintest
