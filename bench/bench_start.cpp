// The cached start of the program with catalogue caches of 10,000, 100,000 and 300,000 stations:
// from the exec of a copy of the built program until it has answered a key, in turns with the start
// of a bare Qt and libmpv program (start_floor.cpp) doing the same. A start counts as done when,
// after the start-up announcement stood in the recording screen-reader stand-in's log, the window was
// focused and Down pressed (xdotool, on a virtual display of its own) and the answer to that key was
// spoken: a start whose keys go unanswered gives no time. Both run with a null ALSA output and SDL's
// dummy audio driver.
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

const QByteArray kAnnouncement = QByteArrayLiteral("speakText Программа Wavelark запущена\n");
// The answer to Down: the second item of the top level is current, in either program.
const QByteArray kSecondItem = QByteArrayLiteral(", 2 из ");

using Clock = std::chrono::steady_clock;

// Starts arguments[0], found on PATH, with environment; its standard output goes to output (the null
// device when empty), its other standard streams to the null device. Returns its pid, or -1.
pid_t spawn(const std::vector<std::string>& arguments, const std::vector<std::string>& environment,
            const std::string& output = std::string())
{
    std::vector<std::string> args = arguments;
    std::vector<std::string> variables = environment;
    std::vector<char*> argv;
    for (std::string& argument : args)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    std::vector<char*> env;
    for (std::string& variable : variables)
        env.push_back(variable.data());
    env.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, output.empty() ? "/dev/null" : output.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), env.data());
    posix_spawn_file_actions_destroy(&actions);
    return spawned == 0 ? pid : -1;
}

std::vector<std::string> own_environment()
{
    std::vector<std::string> environment;
    for (char** variable = environ; *variable; ++variable)
        environment.emplace_back(*variable);
    return environment;
}

// A virtual display for the whole run: Xvfb writes its number to the pipe once it takes connections.
// It never resets: an X server resets when its last client leaves (an xdotool call) and refuses
// connections meanwhile, and a program that connects then cannot start.
class VirtualDisplay {
public:
    VirtualDisplay()
    {
        int fds[2];
        if (pipe(fds) != 0)
            return;
        pid_ = spawn({"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0", "1024x768x24", "-nolisten", "tcp",
                      "-noreset"},
                     own_environment());
        close(fds[1]);
        std::string number;
        char c;
        while (pid_ > 0 && read(fds[0], &c, 1) == 1 && c != '\n')
            number += c;
        close(fds[0]);
        if (!number.empty())
            name_ = ":" + number;
    }
    ~VirtualDisplay()
    {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    const std::string& name() const { return name_; }

private:
    pid_t pid_ = -1;
    std::string name_;
};

struct Installation {
    QTemporaryDir dir;
    QString root;
    QString app;
    QString log;
    std::vector<std::string> environment;

    Installation(int genres, const std::string& display)
    {
        root = dir.filePath(QStringLiteral("root"));
        app = root + QStringLiteral("/App");
        QDir().mkpath(app);
        const QString build = QStringLiteral(WAVELARK_PROGRAM_DIR);
        for (const char* name : {"Wavelark", "click.wav", "remove.wav", "instruction.wav"})
            QFile::copy(build + QLatin1Char('/') + QLatin1String(name), app + QLatin1Char('/') + QLatin1String(name));
        QFile::setPermissions(app + QStringLiteral("/Wavelark"),
                              QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        QFile::copy(QStringLiteral(WAVELARK_NVDA_RECORDER), app + QStringLiteral("/nvdaControllerClient64.so"));
        set_base_dir(app);
        save_cache(bench::catalogue(genres));

        const QString home = dir.filePath(QStringLiteral("home"));
        QDir().mkpath(home);
        QFile asoundrc(home + QStringLiteral("/.asoundrc"));
        asoundrc.open(QIODevice::WriteOnly);
        asoundrc.write("pcm.!default { type null }\nctl.!default { type hw card 0 }\n");
        const QString runtime = dir.filePath(QStringLiteral("runtime"));
        QDir().mkpath(runtime);
        QFile::setPermissions(runtime, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        log = dir.filePath(QStringLiteral("speech.log"));

        for (const std::string& text : own_environment()) {
            const std::string name = text.substr(0, text.find('='));
            if (name != "HOME" && name != "XDG_RUNTIME_DIR" && name != "DBUS_SESSION_BUS_ADDRESS"
                && name != "NVDA_STANDIN_LOG" && name != "NVDA_STANDIN_DOWN" && name != "QT_QPA_PLATFORM"
                && name != "DISPLAY" && name != "SDL_AUDIODRIVER")
                environment.push_back(text);
        }
        environment.push_back("HOME=" + home.toStdString());
        environment.push_back("XDG_RUNTIME_DIR=" + runtime.toStdString());
        environment.push_back("DBUS_SESSION_BUS_ADDRESS=disabled:");
        environment.push_back("NVDA_STANDIN_LOG=" + log.toStdString());
        environment.push_back("QT_QPA_PLATFORM=xcb");
        environment.push_back("DISPLAY=" + display);
        // SDL's ALSA output spins on the null device; its dummy driver sleeps as a real device would.
        environment.push_back("SDL_AUDIODRIVER=dummy");
    }

    QByteArray spoken() const
    {
        QFile file(log);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    // Runs xdotool with arguments on the display and returns the first line it printed, or "" on failure.
    std::string xdotool(const std::vector<std::string>& arguments)
    {
        std::vector<std::string> args = {"xdotool"};
        args.insert(args.end(), arguments.begin(), arguments.end());
        const QString out = dir.filePath(QStringLiteral("xdotool.out"));
        const pid_t pid = spawn(args, environment, out.toStdString());
        int status = 0;
        if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
            return std::string();
        QFile file(out);
        file.open(QIODevice::ReadOnly);
        return file.readLine().trimmed().toStdString();
    }

    // Starts program in the root folder, waits for the announcement, focuses its window, presses
    // Down and waits until the answer is spoken; returns the seconds from the exec, or a negative
    // number when any of it never came within a minute.
    double time_to_answered_key(const std::string& program)
    {
        QFile::remove(log);
        const std::string cwd = root.toStdString();
        // The program runs from its root folder, as the update script starts it.
        if (chdir(cwd.c_str()) != 0)
            return -1;
        const auto start = Clock::now();
        const auto deadline = start + std::chrono::seconds(60);
        pid_t pid = spawn({program}, environment);
        if (pid < 0)
            return -1;
        const auto ended = [&pid] {
            if (waitpid(pid, nullptr, WNOHANG) != pid)
                return false;
            pid = -1;
            return true;
        };
        const auto wait_until = [&](const auto& done) {
            while (Clock::now() < deadline) {
                if (done())
                    return true;
                if (ended())
                    return false;
                std::this_thread::sleep_for(std::chrono::microseconds(500));
            }
            return false;
        };
        double seconds = -1;
        std::string window;
        if (wait_until([&] { return spoken().contains(kAnnouncement); }) && wait_until([&] {
                window = xdotool({"search", "--onlyvisible", "--pid", std::to_string(pid), "--name", "^Wavelark$"});
                return !window.empty();
            })) {
            xdotool({"windowfocus", "--sync", window});
            xdotool({"key", "--window", window, "Down"});
            if (wait_until([&] { return spoken().contains(kSecondItem); }))
                seconds = std::chrono::duration<double>(Clock::now() - start).count();
        }
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        return seconds;
    }
};

VirtualDisplay& display()
{
    static VirtualDisplay instance;
    return instance;
}

void BM_CachedStart(benchmark::State& state)
{
    const int genres = static_cast<int>(state.range(0));
    if (display().name().empty()) {
        state.SkipWithError("Xvfb did not start");
        return;
    }
    Installation installation(genres, display().name());
    const std::string program = installation.app.toStdString() + "/Wavelark";
    bool answered = true;
    const auto run = [&](const std::string& path) {
        const double seconds = installation.time_to_answered_key(path);
        answered = answered && seconds > 0;
        return bench::Sample{seconds > 0 ? seconds : 0, 0};
    };
    const std::string size = std::to_string(genres / 10) + "k";
    std::optional<double> goal;
    if (genres == 100)
        goal = 1.15;
    else if (genres == 1000)
        goal = 2.0;
    bench::take_turns(
        state, {{"cached start to a key answered, " + size + " stations", goal}}, [&] { return run(program); },
        [&] { return run(WAVELARK_START_FLOOR); });
    if (!answered)
        state.SkipWithError("a start left its key unanswered");
}

BENCHMARK(BM_CachedStart)
    ->Arg(100)
    ->Arg(1000)
    ->Arg(3000)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(20);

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
