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

#include <signal.h>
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

TEST(HandoverScript, BatchFileIsTheThirtyTwoLinesInCodePage866WithCrLf)
{
    const QByteArray bytes = handover_script_bytes(platform::HandoverShell::windows_batch);
    // The fixture was made from the UTF-8 text with iconv, independently of the program's codec.
    EXPECT_EQ(bytes, read_file(DATA + QStringLiteral("updater.bat")));
    // The two counts together show that no bare line feed is left: 32 CR LF pairs account for all
    // 32 line feeds.
    EXPECT_EQ(bytes.count("\r\n"), 32);
    EXPECT_EQ(bytes.count('\n'), 32);
    // In a batch file %~f0 is the full path of the script itself, so deleting it has to be the
    // last command.
    EXPECT_TRUE(bytes.endsWith("del \"%~f0\"\r\n"));
    EXPECT_FALSE(bytes.startsWith("\xEF\xBB\xBF"));
    EXPECT_FALSE(bytes.contains("mpv.exe"));
    EXPECT_EQ(handover_script_name(platform::HandoverShell::windows_batch), QStringLiteral("updater.bat"));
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
    // The id lies above the largest process id Linux hands out, so the script finds no program to
    // wait for.
    const QString out = run(QStringLiteral("release.zip"), 999999999);

    EXPECT_TRUE(out.contains(QStringLiteral("Обновление завершено!"))) << out.toStdString();
    EXPECT_TRUE(exists(QStringLiteral("App/new.txt")));
    EXPECT_FALSE(exists(QStringLiteral("App/old-only.txt")));
    // SetUp wrote 1.7.0, so 1.8.0 can only have come out of the archive.
    EXPECT_EQ(read_file(path(QStringLiteral("info.txt"))), QByteArray("1.8.0\n"));
    EXPECT_FALSE(exists(QStringLiteral("App_old")));
    EXPECT_FALSE(exists(QStringLiteral("Wavelark.zip")));
    EXPECT_FALSE(exists(QStringLiteral("updater.sh")));
    EXPECT_TRUE(exists(QStringLiteral("records/keep.mp3")));
    // The new program writes its working folder when it starts.
    ASSERT_TRUE(wait_for([&] { return !read_file(path(QStringLiteral("started.txt"))).isEmpty(); }, 10000));
    // Both sides are made canonical because the temporary folder may be reached through a symbolic
    // link, and the script and Qt may then spell it differently.
    EXPECT_EQ(QDir(QString::fromUtf8(read_file(path(QStringLiteral("started.txt")))).trimmed()).canonicalPath(),
              QDir(root).canonicalPath());
}

TEST_F(PosixScriptRun, ArchiveWithoutAppPutsTheOldFolderBackAndStartsNothing)
{
    const QString out = run(QStringLiteral("release_without_app.zip"), 999999999);

    EXPECT_TRUE(out.contains(QStringLiteral("Ошибка: Файлы не найдены после распаковки."))) << out.toStdString();
    EXPECT_TRUE(exists(QStringLiteral("App/old-only.txt")));
    EXPECT_TRUE(exists(QStringLiteral("App/Wavelark")));
    EXPECT_FALSE(exists(QStringLiteral("App_old")));
    EXPECT_TRUE(exists(QStringLiteral("Wavelark.zip")));
    EXPECT_FALSE(exists(QStringLiteral("updater.sh")));
    // An absence cannot be polled for, so a program started by mistake gets this long to write its
    // file.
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
    // The space in the name makes the start fail if the path is ever split into words on its way
    // to the shell.
    const QString root = QDir(dir.path()).filePath(QStringLiteral("root folder"));
    ASSERT_TRUE(QDir().mkpath(root));
    const QString script = QDir(root).filePath(QStringLiteral("probe.sh"));
    // The probe keeps its first argument as $1 and spreads the fields of its own stat entry behind
    // it. Field 6 of that entry is the session id, which therefore becomes $7. The relative
    // probe.out lands in the root only if the working folder was set.
    write_file(script,
               "set -- \"$1\" $(cat /proc/$$/stat)\n"
               "echo \"$(pwd)|$1|$7|$$\" > probe.out\n");
    std::string error;
    ASSERT_TRUE(platform::start_handover(script.toStdString(), root.toStdString(), &error)) << error;

    const QString out_path = QDir(root).filePath(QStringLiteral("probe.out"));
    // The line feed is the last byte written, so seeing it means that the whole line has arrived.
    ASSERT_TRUE(wait_for([&] { return read_file(out_path).endsWith('\n'); }, 10000));
    const QStringList fields = QString::fromUtf8(read_file(out_path)).trimmed().split(QLatin1Char('|'));
    ASSERT_EQ(fields.size(), 4);
    EXPECT_EQ(fields.at(0), root);
    EXPECT_EQ(fields.at(1), QString::number(getpid()));
    // A process whose session id equals its own process id is the leader of that session.
    EXPECT_EQ(fields.at(2), fields.at(3)) << "the script leads a session of its own";
    EXPECT_NE(fields.at(2).toLongLong(), static_cast<long long>(getsid(0)));
    // The child is not waited for by the program; the test reaps it.
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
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
