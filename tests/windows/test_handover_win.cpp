// The update hand-over under Wine: the start through the command interpreter, and the hand-over
// script itself in temporary root folders, with its expansion line replaced by a copy (Wine has no
// PowerShell). Both of the script's endings, in roots whose names the interpreter would read as its
// own: variables' names between "%" signs, a lone "%", "^", "&", "!", Cyrillic letters, blanks.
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
    const int length =
        WideCharToMultiByte(866, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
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

// platform::start_handover, again after Wine's failure to bring up a new process under load.
bool start_handover(const fs::path& script, const fs::path& root, std::string* error)
{
    for (int attempt = 1;; ++attempt) {
        if (platform::start_handover(wintest::utf8(script.wstring()), wintest::utf8(root.wstring()), error))
            return true;
        if (attempt == wintest::wine_start_attempts || error->rfind("[WinError 1359]", 0) != 0)
            return false;
    }
}

// Keeps the working folder as it was around a test that changes it.
class CurrentFolderGuard {
public:
    CurrentFolderGuard() : saved_(fs::current_path()) {}
    ~CurrentFolderGuard() { fs::current_path(saved_); }

private:
    fs::path saved_;
};

TEST(HandoverStart, RunsTheScriptInTheRootFolderWithoutWaitingForIt)
{
    ComspecGuard guard;
    struct Case {
        bool comspec_set;
        const wchar_t* root_name;
    };
    // Characters that the interpreter would read as its own outside the quotes.
    const Case cases[] = {{true, L"Корень с пробелом"},       {false, L"Корень с пробелом"},
                          {true, L"Tom & Jerry's (radio) ^"}, {true, L"a%OS%b"},
                          {false, L"Корень %PATH% x"},        {true, L"Радио 100% звук"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.comspec_set ? "COMSPEC set" : "COMSPEC unset, cmd.exe");
        SCOPED_TRACE(wintest::utf8(c.root_name));
        if (!c.comspec_set)
            SetEnvironmentVariableW(L"COMSPEC", nullptr);

        TempFolder root(c.root_name);
        // The script waits for a word from the test, so a start that waited for it would never return.
        const fs::path script = root.path() / L"updater.bat";
        wintest::write_file(
            script, "@echo off\r\n:wait\r\nif not exist go.txt goto wait\r\necho here> here.txt\r\ndel \"%~nx0\"\r\n");

        std::string error;
        ASSERT_TRUE(start_handover(script, root.path(), &error)) << error;
        EXPECT_TRUE(fs::exists(script));
        EXPECT_FALSE(fs::exists(root.path() / L"here.txt"));

        wintest::write_file(root.path() / L"go.txt", "");
        EXPECT_TRUE(appears_within(root.path() / L"here.txt", 60s)) << "the script did not run in the root folder";
        EXPECT_TRUE(goes_within(script, 60s)) << "the script did not run to its end";
    }
}

// Without COMSPEC the interpreter is the system folder's: a "cmd.exe" in this program's working
// folder or in the root folder, where a search would look, is not run.
TEST(HandoverStart, WithoutComspecTheSystemFoldersInterpreterRunsTheScript)
{
    ComspecGuard guard;
    SetEnvironmentVariableW(L"COMSPEC", nullptr);
    CurrentFolderGuard folder_guard;
    TempFolder planted(L"planted");
    TempFolder root(L"Корень");
    for (const fs::path& folder : {planted.path(), root.path()})
        ASSERT_TRUE(CopyFileW(wintest::beside_me(L"started_marker.exe").c_str(), (folder / L"cmd.exe").c_str(), FALSE));
    fs::current_path(planted.path());

    const fs::path script = root.path() / L"updater.bat";
    wintest::write_file(script, "@echo off\r\necho here> here.txt\r\ndel \"%~nx0\"\r\n");
    std::string error;
    ASSERT_TRUE(start_handover(script, root.path(), &error)) << error;
    EXPECT_TRUE(appears_within(root.path() / L"here.txt", 60s)) << "the script did not run";
    EXPECT_TRUE(goes_within(script, 60s));
    EXPECT_FALSE(fs::exists(planted.path() / L"started.txt")) << "the working folder's cmd.exe was run";
    EXPECT_FALSE(fs::exists(root.path() / L"started.txt")) << "the root folder's cmd.exe was run";
}

// A start that the interpreter does not report as done is a failure: the program must not end
// then, or the update would end it with nothing replaced and nothing started again.
TEST(HandoverStart, AStartThatIsNotConfirmedIsAFailure)
{
    ComspecGuard guard;
    TempFolder root(L"Корень");
    const fs::path script = root.path() / L"updater.bat";
    struct Case {
        const char* name;
        bool write_script;
        const wchar_t* comspec;  // nullptr: the usual one
        const char* error_part;
    };
    // The probe ends with status 99 for a first argument it does not know, as "/c" is.
    const std::wstring failing = wintest::beside_me(L"child_probe.exe");
    const Case cases[] = {
        {"the interpreter reports a failure", true, failing.c_str(), "exit status 99"},
        {"no script in the root folder", false, nullptr, "[WinError "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ignored;
        fs::remove(script, ignored);
        if (c.write_script)
            wintest::write_file(script, "@echo off\r\necho here> here.txt\r\n");
        if (c.comspec)
            SetEnvironmentVariableW(L"COMSPEC", c.comspec);
        std::string error;
        EXPECT_FALSE(start_handover(script, root.path(), &error));
        EXPECT_NE(error.find(c.error_part), std::string::npos) << error;
        EXPECT_FALSE(fs::exists(root.path() / L"here.txt"));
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

// A root folder as an installed copy has it, with the release expanded beside it; the root's name
// is the test's parameter.
class HandoverScript : public ::testing::TestWithParam<const wchar_t*> {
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
        wintest::write_file(r / L"info_old.txt", "from an interrupted update");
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

    void TearDown() override
    {
        // Nothing of the script may still run in the folders that go now.
        EXPECT_TRUE(goes_within(script(), 120s));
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

    // Runs the script through the interpreter directly, named as the program's start names it, so
    // that the test can wait for it and its pause ends at once. What it shows is not compared:
    // Wine's interpreter reads a batch file in its locale's code page whatever chcp says; the Linux
    // tests check the script's bytes.
    void run_script()
    {
        std::wstring comspec(32768, L'\0');
        comspec.resize(GetEnvironmentVariableW(L"COMSPEC", &comspec[0], static_cast<DWORD>(comspec.size())));
        platform::ChildOptions options;
        options.working_folder = wintest::utf8(root_.path().wstring());
        std::string error;
        auto cmd = wintest::start_child(wintest::utf8(comspec), {"/c", "updater.bat"}, options, &error);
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

    TempFolder root_{GetParam()};
    TempFolder release_{L"release"};
};

// The whole hand-over as the program makes it: its start, then the script in its own console.
TEST_P(HandoverScript, ReplacesTheProgramFolderAndStartsTheNewProgram)
{
    release_with_program();
    write_script();
    std::string error;
    ASSERT_TRUE(start_handover(script(), root_.path(), &error)) << error;

    const fs::path r = root_.path();
    // The new program writes both of its lines in one go.
    ASSERT_TRUE(appears_within(r / L"started.txt", 120s)) << "the new program was not started";
    const auto end = std::chrono::steady_clock::now() + 60s;
    std::vector<std::string> started;
    while ((started = wintest::lines(wintest::read_file(r / L"started.txt"))).size() < 2
           && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(50ms);
    ASSERT_EQ(started.size(), 2u);
    EXPECT_EQ(wintest::unhex(started[0]), wintest::utf8(r.wstring())) << "not started from the root folder";
    EXPECT_EQ(wintest::unhex(started[1]), wintest::utf8((r / L"App").wstring()));
    EXPECT_TRUE(goes_within(script(), 120s)) << "the script did not delete itself";

    EXPECT_EQ(wintest::read_file(r / L"App" / L"new.txt"), "new program");
    EXPECT_FALSE(fs::exists(r / L"App" / L"old.txt")) << "the old program folder was not replaced";
    EXPECT_FALSE(fs::exists(r / L"App" / L"cached_streams.bin"));
    EXPECT_FALSE(fs::exists(r / L"App_old"));
    EXPECT_FALSE(fs::exists(r / L"App" / L"stale.txt")) << "the left-over folder of an earlier update came back";
    EXPECT_EQ(wintest::read_file(r / L"info.txt"), "1.8.0");
    EXPECT_FALSE(fs::exists(r / L"info_old.txt"));
    EXPECT_FALSE(fs::exists(r / L"Wavelark.zip"));
    expect_user_data_untouched();
}

TEST_P(HandoverScript, AnArchiveWithoutTheProgramFolderKeepsTheOldOneAndItsInformation)
{
    // The archive holds a new info.txt, but no App.
    wintest::write_file(release_.path() / L"info.txt", "1.8.0");
    write_script();
    run_script();

    const fs::path r = root_.path();
    EXPECT_EQ(wintest::read_file(r / L"App" / L"old.txt"), "old program") << "the old program folder is lost";
    EXPECT_FALSE(fs::exists(r / L"App" / L"stale.txt"));
    EXPECT_FALSE(fs::exists(r / L"App_old"));
    EXPECT_EQ(wintest::read_file(r / L"info.txt"), "1.7.0") << "the old release information is lost";
    EXPECT_FALSE(fs::exists(r / L"info_old.txt"));
    EXPECT_TRUE(fs::exists(r / L"Wavelark.zip")) << "the archive must stay for another try";
    EXPECT_FALSE(fs::exists(script())) << "the script did not delete itself after the key press";
    EXPECT_FALSE(fs::exists(r / L"started.txt")) << "a program was started";
    expect_user_data_untouched();
}

// Names that the interpreter would read as its own: variables' names between "%" signs (defined
// ones), a lone "%", "%" pairs around other text, "^", "&" and "!", with Cyrillic letters and blanks.
INSTANTIATE_TEST_SUITE_P(RootNames, HandoverScript,
                         ::testing::Values(L"Корень Wavelark", L"a%OS%b", L"Корень %PATH% x", L"Радио 100% звук",
                                           L"mix %Ё&^!% end", L"x^&y"));

}  // namespace
