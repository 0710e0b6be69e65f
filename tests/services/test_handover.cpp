// The hand-over scripts: the batch file's bytes, a real run of the POSIX script in a root folder
// of its own, and the platform's start of the script.
#include "platform/handover.h"
#include "services/handover_script.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <csignal>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// The macro is a string literal joined to the folder at compile time, so the fixtures are found
// whatever folder the tests run from. The closing slash matters: callers append a bare file name.
const QString DATA = QStringLiteral(WAVELARK_SOURCE_DIR "/tests/data/services/");

// A missing file and an empty one both give an empty array, so this can be polled before a script
// has created its output.
QByteArray read_file(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Makes the parent folders first, because QFile creates only the file itself. A failed ASSERT here
// leaves this helper alone, not the calling test, and it is the reason for the void return type.
void write_file(const QString& path, const QByteArray& bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly)) << path.toStdString();
    file.write(bytes);
}

// Asks the predicate before the clock, so a condition that already holds returns at once, and one
// that becomes true during the last sleep still counts.
template <typename Pred>
bool wait_for(Pred pred, int timeout_ms)
{
    QElapsedTimer timer;
    timer.start();
    while (!pred()) {
        if (timer.elapsed() > timeout_ms)
            return false;
        QThread::msleep(20);
    }
    return true;
}

TEST(HandoverScript, BatchFileIsItsThirtySixLinesInCodePage866WithCrLf)
{
    const QByteArray bytes = handover_script_bytes(platform::HandoverShell::windows_batch);
    // The fixture was made from the UTF-8 text with iconv, independently of the program's codec.
    EXPECT_EQ(bytes, read_file(DATA + QStringLiteral("updater.bat")));
    EXPECT_EQ(bytes.count("\r\n"), 36);
    EXPECT_EQ(bytes.count('\n'), 36);
    // Its own name relative to the root folder: the root's path never passes through the
    // interpreter's expansion of "%", which would read a "%" in that path again.
    EXPECT_TRUE(bytes.endsWith("del \"%~nx0\"\r\n"));
    EXPECT_EQ(bytes.count('%'), 1);
    EXPECT_FALSE(bytes.startsWith("\xEF\xBB\xBF"));
    EXPECT_FALSE(bytes.contains("mpv.exe"));
    EXPECT_EQ(handover_script_name(platform::HandoverShell::windows_batch), QStringLiteral("updater.bat"));
}

// The script is written whole or not at all: a failed or short write leaves no half of a script
// under its name, keeps an earlier script as it was and leaves no other file behind. The file size
// limit makes the write fail part-way, even for root, who passes over every permission; the sizes
// fall inside the first piece written and beyond it.
TEST(HandoverScriptWrite, AFailedOrShortWriteLeavesNothingHalfWritten)
{
    const QByteArray script = handover_script_bytes(platform::HandoverShell::windows_batch);
    ASSERT_GT(script.size(), 1024);
    struct Case {
        const char* name;
        QByteArray earlier;  // empty: no script before
        rlim_t limit;        // 0: no limit
        bool folder_in_the_way;
    };
    const Case cases[] = {
        {"written", QByteArray(), 0, false},
        {"written over an earlier script", "earlier script\r\n", 0, false},
        {"cut after 100 bytes", QByteArray(), 100, false},
        {"cut after 1024 bytes, over an earlier script", "earlier script\r\n", 1024, false},
        {"a folder of the script's name", QByteArray(), 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir dir;
        ASSERT_TRUE(dir.isValid());
        const QString path = QDir(dir.path()).filePath(QStringLiteral("updater.bat"));
        if (!c.earlier.isEmpty())
            write_file(path, c.earlier);
        if (c.folder_in_the_way) {
            ASSERT_TRUE(QDir().mkpath(path));
        }

        rlimit saved{};
        ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
        const auto saved_handler = std::signal(SIGXFSZ, SIG_IGN);
        if (c.limit > 0) {
            rlimit small = saved;
            small.rlim_cur = c.limit;
            ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
        }
        QString error;
        const bool written = write_handover_script(path, script, &error);
        ::setrlimit(RLIMIT_FSIZE, &saved);
        std::signal(SIGXFSZ, saved_handler);

        const bool should_fail = c.limit > 0 || c.folder_in_the_way;
        EXPECT_EQ(written, !should_fail) << error.toStdString();
        EXPECT_EQ(error.isEmpty(), !should_fail) << error.toStdString();
        if (c.folder_in_the_way) {
            EXPECT_TRUE(QFileInfo(path).isDir());
        } else {
            EXPECT_EQ(read_file(path), should_fail ? c.earlier : script);
        }
        const QStringList files =
            QDir(dir.path()).entryList(QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden);
        const bool leaves_script = !c.earlier.isEmpty() || !should_fail || c.folder_in_the_way;
        EXPECT_EQ(files, leaves_script ? QStringList{QStringLiteral("updater.bat")} : QStringList())
            << files.join(' ').toStdString();
    }
}

// A root folder as an installed copy has it, with an old release and the new archive beside it.
class PosixScriptRun : public ::testing::Test {
protected:
    // The leftover App_old makes each run start from an interrupted update, so the script has to
    // cope with a backup folder that already exists. The old program is an empty shell script: it
    // can be started but writes nothing.
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        root = QDir(dir.path()).filePath(QStringLiteral("root"));
        write_file(path(QStringLiteral("App/Wavelark")), "#!/bin/sh\n");
        write_file(path(QStringLiteral("App/old-only.txt")), "old");
        write_file(path(QStringLiteral("App_old/stale.txt")), "from an interrupted update");
        write_file(path(QStringLiteral("info.txt")), "1.7.0\n");
        write_file(path(QStringLiteral("records/keep.mp3")), "user data");
        write_file(path(QStringLiteral("updater.sh")), handover_script_bytes(platform::HandoverShell::posix_sh));
    }

    QString path(const QString& name) const { return QDir(root).filePath(name); }
    bool exists(const QString& name) const { return QFileInfo::exists(path(name)); }

    // Runs the script as the program starts it: sh, the root as working folder, a process id.
    QString run(const QString& archive, qint64 pid)
    {
        if (!archive.isEmpty()) {
            // QFile::copy does not overwrite, so a second run with an archive still in the same
            // root would fail here.
            EXPECT_TRUE(QFile::copy(DATA + archive, path(QStringLiteral("Wavelark.zip"))));
        }
        QProcess sh;
        sh.setWorkingDirectory(root);
        sh.start(QStringLiteral("sh"), {path(QStringLiteral("updater.sh")), QString::number(pid)});
        EXPECT_TRUE(sh.waitForFinished(30000));
        // Standard output alone is returned; what the script writes to standard error is not in
        // the text the tests search.
        return QString::fromUtf8(sh.readAllStandardOutput());
    }

    QTemporaryDir dir;
    QString root;
};

TEST_F(PosixScriptRun, ReplacesTheProgramFolderAndStartsTheNewProgram)
{
    const QString out = run(QStringLiteral("release.zip"), 999999999);

    EXPECT_TRUE(out.contains(QStringLiteral("Обновление завершено!"))) << out.toStdString();
    EXPECT_TRUE(exists(QStringLiteral("App/new.txt")));
    EXPECT_FALSE(exists(QStringLiteral("App/old-only.txt")));
    EXPECT_EQ(read_file(path(QStringLiteral("info.txt"))), QByteArray("1.8.0\n"));
    EXPECT_FALSE(exists(QStringLiteral("info_old.txt")));
    EXPECT_FALSE(exists(QStringLiteral("App_old")));
    EXPECT_FALSE(exists(QStringLiteral("Wavelark.zip")));
    EXPECT_FALSE(exists(QStringLiteral("updater.sh")));
    EXPECT_TRUE(exists(QStringLiteral("records/keep.mp3")));
    // The new program writes its working folder when it starts.
    ASSERT_TRUE(wait_for([&] { return !read_file(path(QStringLiteral("started.txt"))).isEmpty(); }, 10000));
    EXPECT_EQ(QDir(QString::fromUtf8(read_file(path(QStringLiteral("started.txt")))).trimmed()).canonicalPath(),
              QDir(root).canonicalPath());
}

TEST_F(PosixScriptRun, ArchiveWithoutAppPutsTheOldFolderAndItsInformationBackAndStartsNothing)
{
    write_file(path(QStringLiteral("info_old.txt")), "from an interrupted update");
    const QString out = run(QStringLiteral("release_without_app.zip"), 999999999);

    EXPECT_TRUE(out.contains(QStringLiteral("Ошибка: Файлы не найдены после распаковки."))) << out.toStdString();
    EXPECT_TRUE(exists(QStringLiteral("App/old-only.txt")));
    EXPECT_TRUE(exists(QStringLiteral("App/Wavelark")));
    EXPECT_FALSE(exists(QStringLiteral("App_old")));
    EXPECT_EQ(read_file(path(QStringLiteral("info.txt"))), QByteArray("1.7.0\n"));
    EXPECT_FALSE(exists(QStringLiteral("info_old.txt")));
    EXPECT_TRUE(exists(QStringLiteral("Wavelark.zip")));
    EXPECT_FALSE(exists(QStringLiteral("updater.sh")));
    QThread::msleep(300);
    EXPECT_FALSE(exists(QStringLiteral("started.txt")));
}

TEST_F(PosixScriptRun, EndsTheGivenProcessOnlyAfterThreeSecondsAndNoOther)
{
    QProcess program;  // stands in for a program that does not end by itself
    program.start(QStringLiteral("sleep"), {QStringLiteral("60")});
    ASSERT_TRUE(program.waitForStarted());
    QProcess bystander;  // a process of the same name that the script must leave alone
    bystander.start(QStringLiteral("sleep"), {QStringLiteral("60")});
    ASSERT_TRUE(bystander.waitForStarted());

    QElapsedTimer timer;
    timer.start();
    run(QStringLiteral("release.zip"), program.processId());
    // The bound is 100 ms below three seconds to allow for the rounding of timers.
    EXPECT_GE(timer.elapsed(), 2900);
    EXPECT_TRUE(program.waitForFinished(2000));
    EXPECT_EQ(program.exitStatus(), QProcess::CrashExit);  // ended by a signal
    EXPECT_EQ(bystander.state(), QProcess::Running);
    bystander.kill();
    bystander.waitForFinished();
}

TEST_F(PosixScriptRun, DoesNotWaitForAProgramThatHasEnded)
{
    QElapsedTimer timer;
    timer.start();
    run(QStringLiteral("release.zip"), 999999999);
    // This bound lies below the 2900 ms of the test before, so no single fixed delay could satisfy
    // both: the wait has to depend on the process.
    EXPECT_LT(timer.elapsed(), 2500);
}

TEST(HandoverStart, RunsShInANewSessionFromTheRootFolderWithThisProcessId)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString root = QDir(dir.path()).filePath(QStringLiteral("root folder"));
    ASSERT_TRUE(QDir().mkpath(root));
    const QString script = QDir(root).filePath(QStringLiteral("probe.sh"));
    write_file(script, "set -- \"$1\" $(cat /proc/$$/stat)\n"
                       "echo \"$(pwd)|$1|$7|$$\" > probe.out\n");
    std::string error;
    ASSERT_TRUE(platform::start_handover(script.toStdString(), root.toStdString(), &error)) << error;

    const QString out_path = QDir(root).filePath(QStringLiteral("probe.out"));
    ASSERT_TRUE(wait_for([&] { return read_file(out_path).endsWith('\n'); }, 10000));
    const QStringList fields = QString::fromUtf8(read_file(out_path)).trimmed().split(QLatin1Char('|'));
    ASSERT_EQ(fields.size(), 4);
    EXPECT_EQ(fields.at(0), root);
    EXPECT_EQ(fields.at(1), QString::number(getpid()));
    EXPECT_EQ(fields.at(2), fields.at(3)) << "the script leads a session of its own";
    EXPECT_NE(fields.at(2).toLongLong(), static_cast<long long>(getsid(0)));
    // The child is not waited for by the program; the test reaps it.
    while (waitpid(-1, nullptr, WNOHANG) > 0) {}
}

TEST(HandoverStart, AMissingRootFolderIsAFailedStart)
{
    std::string error;
    // The failure has to come back to the caller with a text, not be lost in a child that was
    // already launched.
    EXPECT_FALSE(platform::start_handover("/nonexistent/updater.sh", "/nonexistent", &error));
    EXPECT_FALSE(error.empty());
}

}  // namespace
