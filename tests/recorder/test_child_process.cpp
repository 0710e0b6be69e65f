// Child processes on POSIX: argument lists without a shell, standard streams, capture that never
// blocks the child, forced ends and waits from other threads, and children that outlive their object.
#include "platform/process.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <atomic>
#include <fcntl.h>
#include <thread>
#include <unistd.h>

namespace {

using platform::ChildOptions;
using platform::ChildProcess;

std::unique_ptr<ChildProcess> run(const std::vector<std::string>& arguments, bool capture = true,
                                  std::string* error = nullptr)
{
    ChildOptions options;
    options.capture_output = capture;
    return ChildProcess::start("/bin/sh", arguments, options, error);
}

QByteArray read_all(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

TEST(ChildProcess, ArgumentsReachTheChildAsGivenAndItsStatusComesBack)
{
    auto child = run({"-c", "printf '%s|' \"$@\"; exit 3", "sh", "a b", "$HOME", "it's \"quoted\"", "", "*"});
    ASSERT_TRUE(child);
    EXPECT_EQ(child->wait(), 3);
    EXPECT_EQ(child->exit_code(), 3);
    EXPECT_FALSE(child->running());
    EXPECT_EQ(child->output(), "a b|$HOME|it's \"quoted\"||*|");
}

TEST(ChildProcess, StandardStreams)
{
    // Each stream captured only when asked, the other one the null device; input is the null
    // device, so cat ends at once. A stream that is not captured can still be written to.
    struct Case {
        bool output;
        bool error;
        std::string captured;
    };
    for (const Case& c : {Case{true, false, "out\nok\n"}, Case{false, true, "err\n"},
                          Case{true, true, "out\nerr\nok\n"}, Case{false, false, ""}}) {
        ChildOptions options;
        options.capture_output = c.output;
        options.capture_error = c.error;
        auto child =
            ChildProcess::start("/bin/sh", {"-c", "echo out && echo err >&2 && cat && echo ok"}, options, nullptr);
        ASSERT_TRUE(child);
        EXPECT_EQ(child->wait(), 0);
        EXPECT_EQ(child->output(), c.captured) << c.output << c.error;
    }

    // A megabyte of output does not stall a child that nobody reads from yet.
    auto big = run({"-c", "head -c 1048576 /dev/zero"});
    ASSERT_TRUE(big);
    ASSERT_TRUE(big->wait_for(std::chrono::seconds(20)));
    EXPECT_EQ(big->output().size(), 1048576u);

    // Without capture the streams are the null device; and no descriptor of ours is inherited.
    QTemporaryDir folder;
    const int ours = ::open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
    ASSERT_GE(ours, 3);
    const QString report = folder.filePath(QStringLiteral("fds"));
    // The subshell looks at the shell's own descriptors from outside, with its redirection its own.
    auto quiet = run({"-c",
                      "shell=$$; (cd /proc/$shell/fd && for f in *; do echo \"$f $(readlink $f)\"; done > \"$0\");"
                      " echo lost",
                      report.toStdString()},
                     false);
    ASSERT_TRUE(quiet);
    EXPECT_EQ(quiet->wait(), 0);
    ::close(ours);
    EXPECT_EQ(quiet->output(), "");
    EXPECT_EQ(read_all(report), "0 /dev/null\n1 /dev/null\n2 /dev/null\n");
}

TEST(ChildProcess, ProgramsThatCannotStartSayWhy)
{
    struct Case {
        std::string program;
        std::string error;
    };
    QTemporaryDir folder;
    const std::string plain = folder.filePath(QStringLiteral("not-executable")).toStdString();
    ASSERT_TRUE(QFile(QString::fromStdString(plain)).open(QIODevice::WriteOnly));
    const Case cases[] = {
        {"/nonexistent/ffmpeg", "No such file or directory: '/nonexistent/ffmpeg'"},
        {plain, "Permission denied: '" + plain + "'"},
    };
    for (const Case& c : cases) {
        std::string error;
        EXPECT_EQ(ChildProcess::start(c.program, {}, ChildOptions{}, &error), nullptr) << c.program;
        EXPECT_EQ(error, c.error);
    }
}

TEST(ChildProcess, KillFromAnotherThreadEndsAWait)
{
    auto child = run({"-c", "exec sleep 30"}, false);
    ASSERT_TRUE(child);
    EXPECT_FALSE(child->wait_for(std::chrono::milliseconds(100)));
    EXPECT_TRUE(child->running());
    EXPECT_EQ(child->exit_code(), -1);

    std::atomic<int> waited{-2};
    std::thread waiter([&] { waited = child->wait(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    child->kill();
    waiter.join();
    EXPECT_EQ(waited.load(), -1);
    EXPECT_FALSE(child->running());
    child->kill();  // after the end: nothing
    EXPECT_EQ(child->exit_code(), -1);
}

TEST(ChildProcess, TerminateLetsTheChildFinishElseForcesTheEnd)
{
    QTemporaryDir folder;
    const QString mark = folder.filePath(QStringLiteral("finished"));
    auto polite = run(
        {"-c", "trap 'echo finished > \"$0\"; exit 7' TERM; while :; do sleep 0.05; done", mark.toStdString()}, false);
    ASSERT_TRUE(polite);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    polite->terminate(std::chrono::seconds(10));
    EXPECT_EQ(polite->exit_code(), 7);
    EXPECT_EQ(read_all(mark), "finished\n");

    auto stubborn = run({"-c", "trap '' TERM; while :; do sleep 0.05; done"}, false);
    ASSERT_TRUE(stubborn);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    stubborn->terminate(std::chrono::milliseconds(300));
    EXPECT_FALSE(stubborn->running());
    EXPECT_EQ(stubborn->exit_code(), -1);
}

TEST(ChildProcess, ManyThreadsStartWaitAndKillAtOnce)
{
    std::atomic<int> exits{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 5; ++i) {
                auto child = run({"-c", "exit 0"}, t % 2 == 0);
                if (!child)
                    continue;
                // Half of them race a forced end against the natural one.
                std::thread killer;
                if (i % 2 == 1)
                    killer = std::thread([&] { child->kill(); });
                const int status = child->wait();
                if (killer.joinable())
                    killer.join();
                if (status == 0 || (i % 2 == 1 && status == -1))
                    ++exits;
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(exits.load(), 40);
}

TEST(ChildProcess, AChildOutlivesItsObject)
{
    // In a session of its own, so that the terminal's Ctrl+C and our session's end pass it by.
    auto stat = run({"-c", "read line < /proc/$$/stat; echo \"$line\""});
    ASSERT_TRUE(stat);
    ASSERT_EQ(stat->wait(), 0);
    const std::string line = stat->output();
    const auto fields = QString::fromStdString(line.substr(line.rfind(')') + 2)).split(QLatin1Char(' '));
    ASSERT_GE(fields.size(), 4);
    EXPECT_NE(fields.at(3).toInt(), static_cast<int>(::getsid(0)));
    EXPECT_EQ(fields.at(2), fields.at(3));  // its own process group, led by itself

    QTemporaryDir folder;
    const QString mark = folder.filePath(QStringLiteral("done"));
    run({"-c", "sleep 0.3; echo done > \"$0\"", mark.toStdString()}, false).reset();
    EXPECT_FALSE(QFile::exists(mark));
    for (int i = 0; i < 200 && !QFile::exists(mark); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(read_all(mark), "done\n");
}

}  // namespace
