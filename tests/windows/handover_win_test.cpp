// The update hand-over under Wine: the start through the command interpreter, and the hand-over
// script itself in a temporary root folder, with its expansion line replaced by a copy (Wine has no
// PowerShell). Both of the script's endings.
#include "platform/handover.h"
#include "platform/process.h"
#include "services/handover_batch.h"
#include "tests/windows/win_test_support.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using wintest::TempFolder;

bool appears_within(const fs::path& path, std::chrono::seconds limit)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!fs::exists(path)) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(50ms);
    }
    return true;
}

bool goes_within(const fs::path& path, std::chrono::seconds limit)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (fs::exists(path)) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(50ms);
    }
    return true;
}

std::string cp866(const std::wstring& text)
{
    const int length = WideCharToMultiByte(866, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
    std::string bytes(static_cast<size_t>(length), '\0');
    WideCharToMultiByte(866, 0, text.data(), static_cast<int>(text.size()), &bytes[0], length, nullptr, nullptr);
    return bytes;
}

// Keeps COMSPEC as it was around a test that changes it.
class ComspecGuard {
public:
    ComspecGuard()
    {
        value_.resize(32768);
        value_.resize(GetEnvironmentVariableW(L"COMSPEC", &value_[0], static_cast<DWORD>(value_.size())));
    }
    ~ComspecGuard() { SetEnvironmentVariableW(L"COMSPEC", value_.empty() ? nullptr : value_.c_str()); }

private:
    std::wstring value_;
};

TEST(HandoverStart, RunsTheScriptInTheRootFolderWithoutWaitingForIt)
{
    ComspecGuard guard;
    struct Case {
        bool comspec_set;
        const wchar_t* root_name;
    };
    // Characters that the interpreter would read as its own outside the quotes.
    const Case cases[] = {{true, L"Корень с пробелом"}, {false, L"Корень с пробелом"}, {true, L"Tom & Jerry's (radio) ^"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.comspec_set ? "COMSPEC set" : "COMSPEC unset, cmd.exe");
        SCOPED_TRACE(wintest::utf8(c.root_name));
        if (!c.comspec_set)
            SetEnvironmentVariableW(L"COMSPEC", nullptr);

        TempFolder root(c.root_name);
        // The script waits for a word from the test, so a start that waited for it would never return.
        const fs::path script = root.path() / L"updater.bat";
        wintest::write_file(script,
                            "@echo off\r\n:wait\r\nif not exist go.txt goto wait\r\necho here> here.txt\r\ndel \"%~f0\"\r\n");

        std::string error;
        ASSERT_TRUE(platform::start_handover(wintest::utf8(script.wstring()), wintest::utf8(root.path().wstring()),
                                             &error))
            << error;
        EXPECT_TRUE(fs::exists(script));
        EXPECT_FALSE(fs::exists(root.path() / L"here.txt"));

        wintest::write_file(root.path() / L"go.txt", "");
        EXPECT_TRUE(appears_within(root.path() / L"here.txt", 60s)) << "the script did not run in the root folder";
        EXPECT_TRUE(goes_within(script, 60s)) << "the script did not run to its end";
    }
}

TEST(HandoverStart, AMissingRootFolderIsAFailureWithTheSystemsText)
{
    TempFolder parent;
    std::string error;
    EXPECT_FALSE(platform::start_handover(wintest::utf8(parent.file(L"updater.bat")),
                                          wintest::utf8(parent.file(L"нет")), &error));
    EXPECT_EQ(error.rfind("[WinError ", 0), 0u) << error;
}

// A root folder as an installed copy has it, with the release expanded beside it.
class HandoverScript : public ::testing::Test {
protected:
    void SetUp() override
    {
        const fs::path r = root_.path();
        fs::create_directories(r / L"App");
        wintest::write_file(r / L"App" / L"old.txt", "old program");
        wintest::write_file(r / L"App" / L"cached_streams.bin", "cache");
        fs::create_directories(r / L"App_old");
        wintest::write_file(r / L"App_old" / L"stale.txt", "from an interrupted update");
        wintest::write_file(r / L"info.txt", "1.7.0");
        wintest::write_file(r / L"Wavelark.zip", "PK archive");
        // The user's data, which the script must leave alone.
        wintest::write_file(r / L"encrypted_favorites.dat", "favorites");
        wintest::write_file(r / L"secret.key", "key");
        fs::create_directories(r / L"records");
        wintest::write_file(r / L"records" / L"Радио_Рок.mp3", "recording");
        fs::create_directories(r / L"temp" / L"stream_record_parts");
        fs::create_directories(r / L"local");
        wintest::write_file(r / L"local" / L"песня.mp3", "song");
    }

    void release_with_program()
    {
        fs::create_directories(release_.path() / L"App");
        ASSERT_TRUE(CopyFileW(wintest::beside_me(L"started_marker.exe").c_str(),
                              (release_.path() / L"App" / L"Wavelark.exe").c_str(), FALSE));
        wintest::write_file(release_.path() / L"App" / L"new.txt", "new program");
        wintest::write_file(release_.path() / L"info.txt", "1.8.0");
    }

    // The program's script with its expansion line replaced by a copy of the expanded release.
    void write_script()
    {
        std::string text;
        int replaced = 0;
        for (const std::string& line : handover_batch_lines()) {
            if (line.rfind("powershell ", 0) == 0) {
                text += "xcopy /e /i /y /q \"" + wintest::utf8(release_.path().wstring()) + "\" \".\" >nul";
                ++replaced;
            } else {
                text += cp866(wintest::wide(line));
            }
            text += "\r\n";
        }
        ASSERT_EQ(replaced, 1) << "no expansion line in the script";
        wintest::write_file(script(), text);
    }

    fs::path script() const { return root_.path() / L"updater.bat"; }

    // Runs the script as the program's start would, but through the interpreter directly, so that
    // the test can wait for it. What it shows is not compared: Wine's interpreter reads a batch file
    // in its locale's code page whatever chcp says; the Linux tests check the script's bytes.
    void run_script()
    {
        std::wstring comspec(32768, L'\0');
        comspec.resize(GetEnvironmentVariableW(L"COMSPEC", &comspec[0], static_cast<DWORD>(comspec.size())));
        platform::ChildOptions options;
        options.working_folder = wintest::utf8(root_.path().wstring());
        std::string error;
        auto cmd = wintest::start_child(wintest::utf8(comspec), {"/c", wintest::utf8(script().wstring())}, options,
                                        &error);
        ASSERT_NE(cmd, nullptr) << error;
        EXPECT_TRUE(cmd->wait_for(120s)) << "the script did not end";
    }

    void expect_user_data_untouched()
    {
        const fs::path r = root_.path();
        EXPECT_EQ(wintest::read_file(r / L"encrypted_favorites.dat"), "favorites");
        EXPECT_EQ(wintest::read_file(r / L"secret.key"), "key");
        EXPECT_EQ(wintest::read_file(r / L"records" / L"Радио_Рок.mp3"), "recording");
        EXPECT_TRUE(fs::is_directory(r / L"temp" / L"stream_record_parts"));
        EXPECT_EQ(wintest::read_file(r / L"local" / L"песня.mp3"), "song");
    }

    TempFolder root_{L"Корень Wavelark"};
    TempFolder release_{L"release"};
};

TEST_F(HandoverScript, ReplacesTheProgramFolderAndStartsTheNewProgram)
{
    release_with_program();
    write_script();
    run_script();

    const fs::path r = root_.path();
    EXPECT_EQ(wintest::read_file(r / L"App" / L"new.txt"), "new program");
    EXPECT_FALSE(fs::exists(r / L"App" / L"old.txt")) << "the old program folder was not replaced";
    EXPECT_FALSE(fs::exists(r / L"App" / L"cached_streams.bin"));
    EXPECT_FALSE(fs::exists(r / L"App_old"));
    EXPECT_FALSE(fs::exists(r / L"App" / L"stale.txt")) << "the left-over folder of an earlier update came back";
    EXPECT_EQ(wintest::read_file(r / L"info.txt"), "1.8.0");
    EXPECT_FALSE(fs::exists(r / L"Wavelark.zip"));
    EXPECT_FALSE(fs::exists(script())) << "the script did not delete itself";
    expect_user_data_untouched();

    // The new program runs from the root folder.
    ASSERT_TRUE(appears_within(r / L"started.txt", 60s)) << "the new program was not started";
    std::this_thread::sleep_for(200ms);
    const auto started = wintest::lines(wintest::read_file(r / L"started.txt"));
    ASSERT_EQ(started.size(), 2u);
    EXPECT_EQ(wintest::unhex(started[0]), wintest::utf8(r.wstring()));
    EXPECT_EQ(wintest::unhex(started[1]), wintest::utf8((r / L"App").wstring()));
}

TEST_F(HandoverScript, AnArchiveWithoutTheProgramFolderKeepsTheOldOneAndStartsNothing)
{
    wintest::write_file(release_.path() / L"info.txt", "1.8.0");
    write_script();
    run_script();

    const fs::path r = root_.path();
    EXPECT_EQ(wintest::read_file(r / L"App" / L"old.txt"), "old program") << "the old program folder is lost";
    EXPECT_FALSE(fs::exists(r / L"App" / L"stale.txt"));
    EXPECT_FALSE(fs::exists(r / L"App_old"));
    EXPECT_TRUE(fs::exists(r / L"Wavelark.zip")) << "the archive must stay for another try";
    EXPECT_FALSE(fs::exists(script())) << "the script did not delete itself after the key press";
    EXPECT_FALSE(fs::exists(r / L"started.txt")) << "a program was started";
    expect_user_data_untouched();
}

}  // namespace
