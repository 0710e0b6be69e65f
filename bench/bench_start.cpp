// The cached start of the program with catalogue caches of 10,000 and 100,000 stations: from the
// exec of a copy of the built program to its start-up announcement, seen in the recording
// screen-reader stand-in's log, in turns with the start of a bare Qt and libmpv program
// (start_floor.cpp) to the same line. Both run on the offscreen platform with a null audio output.
#include "bench/bench_support.h"
#include "catalogue/stream_loader.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

// POSIX leaves the declaration of environ to the program; the Installation constructor copies its
// entries.
extern char** environ;

namespace {

// Must equal, byte for byte, the line start_floor.cpp writes. The trailing newline is part of the
// match, so a line still being written does not count.
const QByteArray kAnnouncement = QByteArrayLiteral("speakText Программа Wavelark запущена\n");

// One temporary folder with the program's copy, a home, a runtime folder and the speech log.
// Subject and floor are both started through the same object, so they get the same environment and
// working folder.
struct Installation {
    QTemporaryDir dir;
    QString root;
    QString app;
    QString log;
    std::vector<std::string> environment;

    // Each genre brings 100 stations, so 100 genres make the cache of 10,000 and 1000 genres that
    // of 100,000.
    explicit Installation(int genres)
    {
        root = dir.filePath(QStringLiteral("root"));
        app = root + QStringLiteral("/App");
        QDir().mkpath(app);
        const QString build = QStringLiteral(WAVELARK_PROGRAM_DIR);
        for (const char* name : {"Wavelark", "click.wav", "remove.wav", "instruction.wav"})
            QFile::copy(build + QLatin1Char('/') + QLatin1String(name), app + QLatin1Char('/') + QLatin1String(name));
        // The owner needs the execute bit, or posix_spawn could not start the copy.
        QFile::setPermissions(app + QStringLiteral("/Wavelark"), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        QFile::copy(QStringLiteral(WAVELARK_NVDA_RECORDER), app + QStringLiteral("/nvdaControllerClient64.so"));
        // save_cache is given no path, so the base folder has to be set before it is called.
        set_base_dir(app);
        save_cache(bench::catalogue(genres));

        const QString home = dir.filePath(QStringLiteral("home"));
        QDir().mkpath(home);
        // ALSA reads this file from the home folder, which is why HOME is replaced below. The text
        // is flushed at the latest when the QFile is destroyed at the end of the constructor,
        // before a start can be timed.
        QFile asoundrc(home + QStringLiteral("/.asoundrc"));
        asoundrc.open(QIODevice::WriteOnly);
        asoundrc.write("pcm.!default { type null }\nctl.!default { type hw card 0 }\n");
        const QString runtime = dir.filePath(QStringLiteral("runtime"));
        QDir().mkpath(runtime);
        // The XDG specification wants the runtime folder to be accessible to its owner alone.
        QFile::setPermissions(runtime, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        log = dir.filePath(QStringLiteral("speech.log"));

        // The names filtered out here are either set anew below or, like DISPLAY and
        // NVDA_STANDIN_DOWN, meant to be absent. Appending without filtering would leave two
        // entries of one name, and getenv commonly returns the first, inherited one.
        for (char** variable = environ; *variable; ++variable) {
            const std::string text = *variable;
            const std::string name = text.substr(0, text.find('='));
            if (name != "HOME" && name != "XDG_RUNTIME_DIR" && name != "DBUS_SESSION_BUS_ADDRESS"
                && name != "NVDA_STANDIN_LOG" && name != "NVDA_STANDIN_DOWN" && name != "QT_QPA_PLATFORM"
                && name != "DISPLAY")
                environment.push_back(text);
        }
        environment.push_back("HOME=" + home.toStdString());
        environment.push_back("XDG_RUNTIME_DIR=" + runtime.toStdString());
        // Names no usable transport, so the started program does not join the session bus of
        // whoever runs the benchmark.
        environment.push_back("DBUS_SESSION_BUS_ADDRESS=disabled:");
        environment.push_back("NVDA_STANDIN_LOG=" + log.toStdString());
        environment.push_back("QT_QPA_PLATFORM=offscreen");
    }

    // Starts program in the root folder and waits until the announcement stands in the log;
    // returns the seconds from the exec, or a negative number when it never came.
    double time_to_announcement(const std::string& program)
    {
        // An announcement left from the previous turn would otherwise end the wait at once.
        QFile::remove(log);
        // The pointers lead into the strings of environment, which must stay unchanged until
        // posix_spawn returns. The closing null marks the end of the array.
        std::vector<char*> env;
        for (std::string& variable : environment)
            env.push_back(variable.data());
        env.push_back(nullptr);
        std::string path = program;
        char* argv[] = {path.data(), nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The child's standard streams go to /dev/null, so its output cannot mix with the table
        // rows this process prints.
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        const std::string cwd = root.toStdString();
        // The program runs from its root folder, as the update script starts it.
        if (chdir(cwd.c_str()) != 0)
            return -1;
        // The clock starts right before the spawn, so process creation and library loading count
        // as part of the start.
        const auto start = std::chrono::steady_clock::now();
        pid_t pid = -1;
        const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv, env.data());
        posix_spawn_file_actions_destroy(&actions);
        if (spawned != 0)
            return -1;
        // Stays negative when 30 seconds pass, or the program ends, without the announcement being
        // found.
        double seconds = -1;
        while (std::chrono::steady_clock::now() - start < std::chrono::seconds(30)) {
            QFile file(log);
            if (file.open(QIODevice::ReadOnly) && file.readAll().contains(kAnnouncement)) {
                seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
                break;
            }
            // With WNOHANG, waitpid returns 0 while the child runs and its pid once it has ended.
            // The child is then reaped, so pid is reset to keep the code below from signalling a
            // number the system may have given to another process.
            if (waitpid(pid, nullptr, WNOHANG) == pid) {
                pid = -1;
                break;
            }
            // The polling step bounds the resolution: an announcement is noticed about half a
            // millisecond late at worst, plus the time to read the log.
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
        // The child is killed and waited for before returning, so it neither competes with the
        // next timed start nor writes to the next log.
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        return seconds;
    }
};

void BM_CachedStart(benchmark::State& state)
{
    const int genres = static_cast<int>(state.range(0));
    Installation installation(genres);
    const std::string program = installation.app.toStdString() + "/Wavelark";
    bool announced = true;
    // A failed start counts as 0 seconds, since a negative time would distort the ratios. The
    // announced flag stays false from then on and turns the whole benchmark into an error after
    // the last turn.
    const auto run = [&](const std::string& path) {
        const double seconds = installation.time_to_announcement(path);
        announced = announced && seconds > 0;
        return bench::Sample{seconds > 0 ? seconds : 0, 0};
    };
    // The goal depends on the size: the start may take 1.15 times the floor with 10,000 stations
    // and 2.0 times with 100,000.
    bench::take_turns(
        state, {{std::string("cached start, ") + (genres == 100 ? "10k" : "100k") + " stations", genres == 100 ? 1.15 : 2.0}},
        [&] { return run(program); }, [&] { return run(WAVELARK_START_FLOOR); });
    if (!announced)
        state.SkipWithError("a start gave no announcement");
}

// take_turns sets each iteration's time itself, hence UseManualTime. With 20 iterations, subject
// and floor each go first 10 times.
BENCHMARK(BM_CachedStart)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(20);

}  // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    bench::print_rows();
    benchmark::Shutdown();
    return 0;
}
