// Child processes on Windows: the command line as the child reads it, the window flags, standard
// input from the null device, captured output, working folders, exit codes, forced ends, timed
// waits and failures to start.
#include "platform/process.h"
#include "tests/platform/command_line_cases.h"
#include "tests/windows/win_test_support.h"

#include <windows.h>

#include <shellapi.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using platform::ChildOptions;
using platform::ChildProcess;
using wintest::TempFolder;

std::string probe_path()
{
    return wintest::utf8(wintest::beside_me(L"child_probe.exe"));
}

std::unique_ptr<ChildProcess> start_probe(const std::vector<std::string>& arguments, ChildOptions options = {},
                                          const std::string& program = probe_path())
{
    std::string error;
    auto child = wintest::start_child(program, arguments, options, &error);
    EXPECT_NE(child, nullptr) << error;
    return child;
}

ChildOptions capturing()
{
    ChildOptions options;
    options.capture_output = true;
    return options;
}

// Runs the probe with output captured and returns its lines.
std::vector<std::string> probe_lines(const std::vector<std::string>& arguments, ChildOptions options = capturing())
{
    auto child = start_probe(arguments, options);
    if (!child)
        return {};
    EXPECT_TRUE(child->wait_for(60s)) << "the probe did not end";
    EXPECT_EQ(child->exit_code(), 0);
    return wintest::lines(child->output());
}

std::vector<std::wstring> split(const std::wstring& line)
{
    int count = 0;
    LPWSTR* argv = CommandLineToArgvW(line.c_str(), &count);
    std::vector<std::wstring> result(argv, argv + count);
    LocalFree(argv);
    return result;
}

TEST(WindowsCommandLine, TheSystemsReaderGetsEveryArgumentBack)
{
    const std::wstring program = L"C:\\Program Files\\Wavelark\\App\\ffmpeg.exe";
    for (const command_line_cases::Case& c : command_line_cases::cases()) {
        std::vector<std::wstring> expected{program};
        expected.insert(expected.end(), c.arguments.begin(), c.arguments.end());
        EXPECT_EQ(split(platform::windows_command_line(program, c.arguments)), expected) << c.name;
    }
    for (const auto& arguments : command_line_cases::random_lists(14u, 5000)) {
        std::vector<std::wstring> expected{program};
        expected.insert(expected.end(), arguments.begin(), arguments.end());
        const std::wstring line = platform::windows_command_line(program, arguments);
        ASSERT_EQ(split(line), expected) << wintest::utf8(line);
    }
}

TEST(ChildProcess, TheChildReadsItsArgumentsAsGiven)
{
    // A program folder whose path needs quoting, as an installed copy's may.
    TempFolder folder(L"Wavelark App с пробелом");
    const std::wstring copy = folder.file(L"child_probe.exe");
    ASSERT_TRUE(CopyFileW(wintest::beside_me(L"child_probe.exe").c_str(), copy.c_str(), FALSE));

    for (const command_line_cases::Case& c : command_line_cases::cases()) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> arguments{"args"};
        for (const std::wstring& argument : c.arguments)
            arguments.push_back(wintest::utf8(argument));
        std::string error;
        auto child = wintest::start_child(wintest::utf8(copy), arguments, capturing(), &error);
        ASSERT_NE(child, nullptr) << error;
        ASSERT_EQ(child->wait(), 0);
        const auto got = wintest::lines(child->output());
        ASSERT_EQ(got.size(), c.arguments.size() + 1) << child->output();
        EXPECT_EQ(got[0], std::to_string(c.arguments.size()));
        for (size_t i = 0; i < c.arguments.size(); ++i)
            EXPECT_EQ(wintest::unhex(got[i + 1]), arguments[i + 1]) << "argument " << i;
    }
}

TEST(ChildProcess, HiddenWindowFlagsOnlyWhenAsked)
{
    struct Case {
        bool hide;
        const char* reported;
    };
    for (const Case c : {Case{true, "showwindow=1 show=0"}, Case{false, "showwindow=0"}}) {
        ChildOptions options = capturing();
        options.hide_window = c.hide;
        const auto got = probe_lines({"window"}, options);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].rfind(c.reported, 0), 0u) << got[0];
    }
}

TEST(ChildProcess, CapturedOutputHoldsTheAskedStreamsWhole)
{
    // Far more than a pipe holds: a child whose output were not drained would never end. The
    // child writes `size` bytes to each stream, then "done" to its standard output.
    const long size = 3 * 1024 * 1024;
    struct Case {
        bool output;
        bool error;
        size_t expected;
    };
    for (const Case& c :
         {Case{true, true, static_cast<size_t>(2 * size) + 5}, Case{true, false, static_cast<size_t>(size) + 5},
          Case{false, true, static_cast<size_t>(size)}}) {
        ChildOptions options;
        options.capture_output = c.output;
        options.capture_error = c.error;
        auto child = start_probe({"spam", std::to_string(size)}, options);
        ASSERT_NE(child, nullptr);
        ASSERT_TRUE(child->wait_for(120s));
        EXPECT_EQ(child->exit_code(), 0) << "the child could not write";
        const std::string output = child->output();
        ASSERT_EQ(output.size(), c.expected) << c.output << c.error;
        EXPECT_EQ(output.find_first_not_of('x'), c.output ? c.expected - 5 : std::string::npos);
    }
}

TEST(ChildProcess, UncapturedOutputGoesToTheNullDevice)
{
    auto child = start_probe({"spam", std::to_string(1024 * 1024)});
    ASSERT_NE(child, nullptr);
    ASSERT_TRUE(child->wait_for(60s));
    EXPECT_EQ(child->exit_code(), 0) << "the child could not write";
    EXPECT_EQ(child->output(), "");
}

TEST(ChildProcess, StandardInputIsTheNullDeviceNotOurs)
{
    // Our own standard input becomes a pipe that nobody writes to: a child that inherited it
    // would wait for ever.
    HANDLE read_end = nullptr;
    HANDLE write_end = nullptr;
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    ASSERT_TRUE(CreatePipe(&read_end, &write_end, &inheritable, 0));
    const HANDLE saved = GetStdHandle(STD_INPUT_HANDLE);
    SetStdHandle(STD_INPUT_HANDLE, read_end);

    for (const bool capture : {true, false}) {
        ChildOptions options;
        options.capture_output = capture;
        auto child = start_probe({"stdin"}, options);
        ASSERT_NE(child, nullptr);
        const bool ended = child->wait_for(20s);
        EXPECT_TRUE(ended) << "the child waits on its standard input";
        if (!ended) {
            child->kill();
        } else if (capture) {
            EXPECT_EQ(child->output(), "read=0\n");
        }
    }

    SetStdHandle(STD_INPUT_HANDLE, saved);
    CloseHandle(write_end);
    CloseHandle(read_end);
}

TEST(ChildProcess, TheChildInheritsNoHandleButItsStandardOnes)
{
    // An inheritable pipe of ours: once we close our write end, its reader sees the end at once
    // unless a child holds a copy.
    HANDLE read_end = nullptr;
    HANDLE write_end = nullptr;
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    ASSERT_TRUE(CreatePipe(&read_end, &write_end, &inheritable, 0));

    auto child = start_probe({"sleep", "30000"});
    ASSERT_NE(child, nullptr);
    CloseHandle(write_end);
    char byte = 0;
    DWORD got = 0;
    EXPECT_FALSE(ReadFile(read_end, &byte, 1, &got, nullptr));
    EXPECT_TRUE(child->running()) << "the read ended only with the child";
    child->kill();
    CloseHandle(read_end);
}

TEST(ChildProcess, WorkingFolderIsTheOneGivenElseOurs)
{
    TempFolder folder(L"Корневая папка");
    ChildOptions options = capturing();
    options.working_folder = wintest::utf8(folder.path().wstring());
    auto got = probe_lines({"folder"}, options);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(wintest::unhex(got[1]), options.working_folder);

    std::wstring ours(GetCurrentDirectoryW(0, nullptr), L'\0');
    ours.resize(GetCurrentDirectoryW(static_cast<DWORD>(ours.size()), &ours[0]));
    got = probe_lines({"folder"});
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(wintest::unhex(got[1]), wintest::utf8(ours));
}

TEST(ChildProcess, ExitCodesAreReported)
{
    for (const int code : {0, 1, 3, 255, 70000}) {
        auto child = start_probe({"exit", std::to_string(code)});
        ASSERT_NE(child, nullptr);
        EXPECT_EQ(child->wait(), code);
        EXPECT_EQ(child->exit_code(), code);
        EXPECT_FALSE(child->running());
    }
}

TEST(ChildProcess, AForcedEndFromAnotherThreadEndsAWait)
{
    auto child = start_probe({"sleep", "60000"}, capturing());
    ASSERT_NE(child, nullptr);
    EXPECT_TRUE(child->running());
    EXPECT_EQ(child->exit_code(), -1) << "no status while it runs";

    std::promise<void> waiting;
    std::atomic<int> waited{-2};
    std::thread waiter([&] {
        waiting.set_value();
        waited = child->wait();
    });
    waiting.get_future().wait();
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(waited, -2) << "the wait returned while the child ran";

    std::thread killer([&] { child->kill(); });
    killer.join();
    waiter.join();
    EXPECT_EQ(waited, -1);
    EXPECT_FALSE(child->running());
    EXPECT_EQ(child->exit_code(), -1);
    child->kill();  // a second forced end does nothing
    EXPECT_EQ(child->wait(), -1);
}

TEST(ChildProcess, AForcedEndAfterTheChildEndedKeepsItsStatus)
{
    auto child = start_probe({"exit", "7"});
    ASSERT_NE(child, nullptr);
    ASSERT_TRUE(child->wait_for(30s));
    child->kill();
    EXPECT_EQ(child->exit_code(), 7);
}

TEST(ChildProcess, TerminateEndsARunningChildAndKeepsAnEndedOnesStatus)
{
    auto running = start_probe({"sleep", "60000"}, capturing());
    ASSERT_NE(running, nullptr);
    running->terminate(3s);
    EXPECT_FALSE(running->running());
    EXPECT_EQ(running->exit_code(), -1);

    auto ended = start_probe({"exit", "7"});
    ASSERT_NE(ended, nullptr);
    ASSERT_TRUE(ended->wait_for(30s));
    ended->terminate(3s);
    EXPECT_EQ(ended->exit_code(), 7);
}

TEST(ChildProcess, TerminateAsksAChildWithAnInputPipeToEndBeforeItForcesIt)
{
    // The stand-in writes what it holds only when asked, as ffmpeg does on "q".
    TempFolder folder;
    const std::wstring held = folder.file(L"held.txt");
    ChildOptions asked;
    asked.input_pipe = true;
    asked.hide_window = true;
    auto child = start_probe({"hold", wintest::utf8(held)}, asked);
    ASSERT_NE(child, nullptr);
    EXPECT_FALSE(child->wait_for(500ms)) << "the stand-in ended before it was asked";
    child->terminate(20s);
    EXPECT_FALSE(child->running());
    EXPECT_EQ(child->exit_code(), 0) << "the child was forced, not asked";
    EXPECT_EQ(wintest::read_file(held), "everything held");

    // A child that does not answer the request is forced once the grace has passed.
    auto deaf = start_probe({"sleep", "60000"}, asked);
    ASSERT_NE(deaf, nullptr);
    const auto started = std::chrono::steady_clock::now();
    deaf->terminate(1s);
    EXPECT_FALSE(deaf->running());
    EXPECT_EQ(deaf->exit_code(), -1);
    EXPECT_GE(std::chrono::steady_clock::now() - started, 900ms);

    // Without the pipe the stand-in gets the null device: its input ends at once, nothing held.
    const std::wstring unheld = folder.file(L"unheld.txt");
    auto plain = start_probe({"hold", wintest::utf8(unheld)});
    ASSERT_NE(plain, nullptr);
    ASSERT_TRUE(plain->wait_for(30s));
    EXPECT_EQ(plain->exit_code(), 3);
    EXPECT_EQ(wintest::read_file(unheld), "");
}

TEST(ChildProcess, ATimedWaitExpiresWhileTheChildRuns)
{
    auto child = start_probe({"sleep", "60000"}, capturing());
    ASSERT_NE(child, nullptr);
    EXPECT_FALSE(child->wait_for(300ms));
    EXPECT_FALSE(child->wait_for(0ms));
    EXPECT_TRUE(child->running());
    child->kill();
    EXPECT_TRUE(child->wait_for(0ms));
}

TEST(ChildProcess, TheChildOutlivesItsObject)
{
    // As the encoder goes on recording after the program has ended.
    TempFolder folder;
    for (const bool capture : {false, true}) {
        const std::wstring mark = folder.file(capture ? L"captured.txt" : L"plain.txt");
        ChildOptions options;
        options.capture_output = capture;
        start_probe({"later", "500", wintest::utf8(mark)}, options).reset();
        const auto end = std::chrono::steady_clock::now() + 30s;
        while (GetFileAttributesW(mark.c_str()) == INVALID_FILE_ATTRIBUTES && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(50ms);
        EXPECT_NE(GetFileAttributesW(mark.c_str()), INVALID_FILE_ATTRIBUTES)
            << (capture ? "captured: " : "plain: ") << "the child did not live on";
    }
}

TEST(ChildProcess, StartsFromSeveralThreadsKeepTheirOutputsApart)
{
    std::vector<std::future<std::string>> results;
    for (int i = 0; i < 6; ++i) {
        results.push_back(std::async(std::launch::async, [i] {
            std::string error;
            auto child =
                wintest::start_child(probe_path(), {"args", "thread " + std::to_string(i)}, capturing(), &error);
            if (!child)
                return error;
            child->wait();
            return child->output();
        }));
    }
    for (int i = 0; i < 6; ++i) {
        const auto got = wintest::lines(results[static_cast<size_t>(i)].get());
        ASSERT_EQ(got.size(), 2u);
        EXPECT_EQ(wintest::unhex(got[1]), "thread " + std::to_string(i));
    }
}

TEST(ChildProcess, FailuresToStartNameTheSystemsErrorAndTheProgram)
{
    TempFolder folder(L"без программы");
    const std::string missing_program = wintest::utf8(folder.file(L"ffmpeg.exe"));
    const std::string missing_folder = wintest::utf8(folder.file(L"нет\\ffmpeg.exe"));
    ChildOptions elsewhere;
    elsewhere.working_folder = wintest::utf8(folder.file(L"нет"));

    struct Case {
        const char* what;
        std::string program;
        std::vector<std::string> arguments;
        ChildOptions options;
        const char* error_begins;
    };
    const Case cases[] = {
        {"missing program", missing_program, {"-i", "x"}, {}, "[WinError 2] "},
        {"missing folder", missing_folder, {}, {}, "[WinError 3] "},
        {"missing working folder", probe_path(), {"exit", "0"}, elsewhere, "[WinError 267] "},
        {"NUL in an argument", probe_path(), {std::string("a\0b", 3)}, {}, "an argument holds a NUL character"},
        {"quote in the program", "C:\\a\"b.exe", {}, {}, "not a program path"},
    };
    for (const Case& c : cases) {
        std::string error;
        EXPECT_EQ(ChildProcess::start(c.program, c.arguments, c.options, &error), nullptr) << c.what;
        EXPECT_EQ(error.rfind(c.error_begins, 0), 0u) << c.what << ": " << error;
        EXPECT_NE(error.find("'" + c.program + "'"), std::string::npos) << c.what << ": " << error;
    }
}

}  // namespace
