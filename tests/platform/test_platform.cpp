#include "platform/library.h"
#include "platform/paths.h"
#include "platform/std_streams.h"

#include <QCoreApplication>
#include <QDir>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using Folders = std::vector<std::string>;

// Keeps the test's changes to the search path variable from leaking into later tests.
class SearchPathTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        const char* value = std::getenv("LD_LIBRARY_PATH");
        had_value_ = value != nullptr;
        if (value)
            saved_ = value;
    }
    void TearDown() override
    {
        if (had_value_)
            ::setenv("LD_LIBRARY_PATH", saved_.c_str(), 1);
        else
            ::unsetenv("LD_LIBRARY_PATH");
    }

    static void set_variable(const char* value)
    {
        if (value)
            ::setenv("LD_LIBRARY_PATH", value, 1);
        else
            ::unsetenv("LD_LIBRARY_PATH");
    }
    static std::string variable()
    {
        const char* value = std::getenv("LD_LIBRARY_PATH");
        return value ? value : "<unset>";
    }
    static Folders leading(size_t count)
    {
        const Folders all = platform::library_search_path();
        return Folders(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(std::min(count, all.size())));
    }
    static Folders system_folders()
    {
        set_variable(nullptr);
        return platform::library_search_path();
    }

    bool had_value_ = false;
    std::string saved_;
};

TEST_F(SearchPathTest, VariableEntriesComeFirstInOrderThenTheSystemFolders)
{
    const Folders system = system_folders();
    ASSERT_FALSE(system.empty());

    struct Case {
        const char* value;
        Folders entries;
    };
    const Case cases[] = {
        {"/opt/a", {"/opt/a"}},
        {"/opt/a:/opt/b", {"/opt/a", "/opt/b"}},
        {"/opt/a::/opt/b:", {"/opt/a", "/opt/b"}},  // empty entries are no folders
        {"", {}},
    };
    for (const Case& c : cases) {
        set_variable(c.value);
        Folders expected = c.entries;
        expected.insert(expected.end(), system.begin(), system.end());
        EXPECT_EQ(platform::library_search_path(), expected) << "LD_LIBRARY_PATH=" << c.value;
    }
}

TEST_F(SearchPathTest, SystemFoldersHoldTheCLibraryAndEndWithTheGenericOnes)
{
    const Folders system = system_folders();

    Dl_info info{};
    ASSERT_NE(::dladdr(reinterpret_cast<void*>(&std::fopen), &info), 0);
    const std::string libc_folder = QFileInfo(QString::fromUtf8(info.dli_fname)).absolutePath().toStdString();
    EXPECT_NE(std::find(system.begin(), system.end(), libc_folder), system.end()) << libc_folder;

    ASSERT_GE(system.size(), 3u);
    EXPECT_EQ(system.front(), "/usr/local/lib");
    EXPECT_EQ(Folders(system.end() - 2, system.end()), (Folders{"/usr/lib", "/lib"}));
}

TEST_F(SearchPathTest, PrependAndAppendChangeTheVariable)
{
    set_variable("/opt/a");
    platform::append_library_search_path("/app/platforms");
    EXPECT_EQ(variable(), "/opt/a:/app/platforms");
    platform::prepend_library_search_path("/app");
    EXPECT_EQ(variable(), "/app:/opt/a:/app/platforms");
    EXPECT_EQ(leading(3), (Folders{"/app", "/opt/a", "/app/platforms"}));
}

TEST_F(SearchPathTest, AddingToAnUnsetVariableLeavesNoEmptyEntry)
{
    // An empty entry would put the working directory on the dynamic loader's path.
    set_variable(nullptr);
    platform::append_library_search_path("/app/platforms");
    EXPECT_EQ(variable(), "/app/platforms");

    set_variable("");
    platform::prepend_library_search_path("/app");
    EXPECT_EQ(variable(), "/app");
}

TEST(PlatformPaths, ProgramFolderIsTheExecutablesFolder)
{
    const std::string folder = platform::program_folder();
    EXPECT_EQ(QString::fromStdString(folder), QCoreApplication::applicationDirPath());
    EXPECT_NE(folder.back(), '/');
}

TEST(PlatformPaths, FileExistsOnlyForFiles)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const std::string file = dir.filePath(QStringLiteral("f")).toStdString();
    std::FILE* f = std::fopen(file.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fclose(f);

    EXPECT_TRUE(platform::file_exists(file));
    EXPECT_FALSE(platform::file_exists(dir.path().toStdString()));
    EXPECT_FALSE(platform::file_exists(file + "-missing"));
}

TEST(PlatformLibrary, LoadsByFullPathAndReportsTheLoadersErrors)
{
    std::string error;
    auto library = platform::Library::load(WAVELARK_NVDA_RECORDER, &error);
    ASSERT_NE(library, nullptr) << error;
    EXPECT_NE(library->symbol("nvdaController_testIfRunning", &error), nullptr);

    error.clear();
    EXPECT_EQ(library->symbol("nvdaController_noSuchFunction", &error), nullptr);
    EXPECT_NE(error.find("nvdaController_noSuchFunction"), std::string::npos) << error;

    error.clear();
    EXPECT_EQ(platform::Library::load("/nonexistent/libnothing.so", &error), nullptr);
    EXPECT_NE(error.find("/nonexistent/libnothing.so"), std::string::npos) << error;
}

bool is_null_device(int fd)
{
    struct stat of_fd {
    }, of_null{};
    return ::fstat(fd, &of_fd) == 0 && ::stat("/dev/null", &of_null) == 0 && S_ISCHR(of_fd.st_mode)
           && of_fd.st_rdev == of_null.st_rdev;
}

class StdStreamsDeathTest : public ::testing::Test {
protected:
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// Runs in a child process: the exit code says which check failed.
[[noreturn]] void exit_child(QTemporaryDir& dir, int code)
{
    dir.remove();  // no destructor runs after _Exit
    std::_Exit(code);
}

[[noreturn]] void reopen_missing_streams_only()
{
    QTemporaryDir dir;
    const std::string kept_file = dir.filePath(QStringLiteral("out")).toStdString();
    const int kept = ::open(kept_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(kept, STDOUT_FILENO);
    ::close(kept);
    ::close(STDIN_FILENO);
    ::close(STDERR_FILENO);

    platform::open_missing_std_streams();

    if (!is_null_device(STDIN_FILENO) || (::fcntl(STDIN_FILENO, F_GETFL) & O_ACCMODE) != O_RDONLY)
        exit_child(dir, 2);
    if (!is_null_device(STDERR_FILENO) || (::fcntl(STDERR_FILENO, F_GETFL) & O_ACCMODE) != O_WRONLY)
        exit_child(dir, 3);
    if (is_null_device(STDOUT_FILENO))
        exit_child(dir, 4);
    exit_child(dir, 0);
}

std::string read_file(const std::string& path)
{
    QFile file(QString::fromStdString(path));
    file.open(QIODevice::ReadOnly);
    return file.readAll().toStdString();
}

// The child checks what reached the file itself: the death test runs it in a fresh process.
[[noreturn]] void silence_streams(bool keep)
{
    QTemporaryDir dir;
    const std::string out_file = dir.filePath(QStringLiteral("out")).toStdString();
    const int out = ::open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(out, STDOUT_FILENO);
    ::dup2(out, STDERR_FILENO);
    ::close(out);

    std::printf("before");  // still buffered: silencing must not lose it
    platform::set_keep_std_streams(keep);
    platform::silence_std_streams();
    std::printf("after");
    std::fflush(stdout);

    if (is_null_device(STDOUT_FILENO) == keep || is_null_device(STDERR_FILENO) == keep)
        exit_child(dir, 2);
    if (read_file(out_file) != (keep ? "beforeafter" : "before"))
        exit_child(dir, 3);
    exit_child(dir, 0);
}

TEST_F(StdStreamsDeathTest, OnlyMissingStreamsAreOpenedOnTheNullDevice)
{
    EXPECT_EXIT(reopen_missing_streams_only(), ::testing::ExitedWithCode(0), "");
}

TEST_F(StdStreamsDeathTest, SilencingPointsOutputAtTheNullDeviceAfterFlushing)
{
    EXPECT_EXIT(silence_streams(false), ::testing::ExitedWithCode(0), "");
}

TEST_F(StdStreamsDeathTest, KeptStreamsAreLeftAlone)
{
    EXPECT_EXIT(silence_streams(true), ::testing::ExitedWithCode(0), "");
}

}  // namespace
