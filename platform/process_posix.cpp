#include "platform/process.h"

#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace platform {

namespace {

// What the object and its watcher thread share. The watcher reads the captured output to its end,
// then notices the child's end without reaping it (WNOWAIT); the reap itself happens under the
// mutex. So the pid stays the child's for as long as kill() may signal it, and it is reaped once.
struct Child {
    pid_t pid = -1;
    std::mutex mutex;
    std::condition_variable ended_cv;
    bool ended = false;
    int status = -1;
    std::string output;

    void reap_locked()
    {
        int raw = 0;
        pid_t result;
        do {
            result = ::waitpid(pid, &raw, 0);
        } while (result < 0 && errno == EINTR);
        status = (result == pid && WIFEXITED(raw)) ? WEXITSTATUS(raw) : -1;
        ended = true;
    }
};

std::string errno_text(int code)
{
    char buffer[256];
    // GNU strerror_r may return a static text of its own instead of filling the buffer.
    return std::string(::strerror_r(code, buffer, sizeof buffer));
}

void watch(const std::shared_ptr<Child>& child, int output_fd)
{
    if (output_fd >= 0) {
        char buffer[8192];
        for (;;) {
            const ssize_t got = ::read(output_fd, buffer, sizeof buffer);
            if (got > 0) {
                std::lock_guard<std::mutex> lock(child->mutex);
                child->output.append(buffer, static_cast<size_t>(got));
            } else if (got == 0 || errno != EINTR) {
                break;
            }
        }
        ::close(output_fd);
    }
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(child->pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {}
    {
        std::lock_guard<std::mutex> lock(child->mutex);
        if (!child->ended)
            child->reap_locked();
    }
    child->ended_cv.notify_all();
}

struct FileActions {
    posix_spawn_file_actions_t actions;
    FileActions() { posix_spawn_file_actions_init(&actions); }
    ~FileActions() { posix_spawn_file_actions_destroy(&actions); }
};

struct SpawnAttributes {
    posix_spawnattr_t attributes;
    SpawnAttributes() { posix_spawnattr_init(&attributes); }
    ~SpawnAttributes() { posix_spawnattr_destroy(&attributes); }
};

}  // namespace

struct ChildProcess::State {
    std::shared_ptr<Child> child;
};

ChildProcess::ChildProcess(std::unique_ptr<State> state) : state_(std::move(state)) {}

// The watcher keeps its own reference, so a child that outlives this object is still reaped.
ChildProcess::~ChildProcess() = default;

std::unique_ptr<ChildProcess> ChildProcess::start(const std::string& program, const std::vector<std::string>& arguments,
                                                  const ChildOptions& options, std::string* error)
{
    auto fail = [&](int code) -> std::unique_ptr<ChildProcess> {
        if (error)
            *error = errno_text(code) + ": '" + program + "'";
        return nullptr;
    };

    int pipe_fds[2] = {-1, -1};
    const bool captured = options.capture_output || options.capture_error;
    if (captured && ::pipe2(pipe_fds, O_CLOEXEC) != 0)
        return fail(errno);

    FileActions files;
    posix_spawn_file_actions_addopen(&files.actions, 0, "/dev/null", O_RDONLY, 0);
    if (options.capture_output)
        posix_spawn_file_actions_adddup2(&files.actions, pipe_fds[1], 1);
    else
        posix_spawn_file_actions_addopen(&files.actions, 1, "/dev/null", O_WRONLY, 0);
    if (options.capture_error)
        posix_spawn_file_actions_adddup2(&files.actions, pipe_fds[1], 2);
    else
        posix_spawn_file_actions_addopen(&files.actions, 2, "/dev/null", O_WRONLY, 0);
    // A child that outlives us must not keep our sockets and files open.
    posix_spawn_file_actions_addclosefrom_np(&files.actions, 3);
    if (!options.working_folder.empty())
        posix_spawn_file_actions_addchdir_np(&files.actions, options.working_folder.c_str());

    // The child starts with default signal handling and nothing blocked, whatever this thread has.
    SpawnAttributes attributes;
    sigset_t none;
    sigemptyset(&none);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int signal_number : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT})
        sigaddset(&defaults, signal_number);
    posix_spawnattr_setsigmask(&attributes.attributes, &none);
    posix_spawnattr_setsigdefault(&attributes.attributes, &defaults);
    // A session of its own: Ctrl+C in our terminal or the end of our session does not reach a child
    // that is to outlive us, as an encoder with its own hidden console does on Windows.
    posix_spawnattr_setflags(&attributes.attributes,
                             POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSID);

    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);

    pid_t pid = -1;
    const int result =
        ::posix_spawn(&pid, program.c_str(), &files.actions, &attributes.attributes, argv.data(), environ);
    if (captured)
        ::close(pipe_fds[1]);
    if (result != 0) {
        if (captured)
            ::close(pipe_fds[0]);
        return fail(result);
    }

    auto child = std::make_shared<Child>();
    child->pid = pid;
    std::thread(watch, child, captured ? pipe_fds[0] : -1).detach();

    auto state = std::make_unique<State>();
    state->child = std::move(child);
    return std::unique_ptr<ChildProcess>(new ChildProcess(std::move(state)));
}

int ChildProcess::wait()
{
    Child& child = *state_->child;
    std::unique_lock<std::mutex> lock(child.mutex);
    child.ended_cv.wait(lock, [&] { return child.ended; });
    return child.status;
}

bool ChildProcess::wait_for(std::chrono::milliseconds timeout)
{
    Child& child = *state_->child;
    std::unique_lock<std::mutex> lock(child.mutex);
    return child.ended_cv.wait_for(lock, timeout, [&] { return child.ended; });
}

bool ChildProcess::running()
{
    Child& child = *state_->child;
    std::lock_guard<std::mutex> lock(child.mutex);
    return !child.ended;
}

void ChildProcess::kill()
{
    {
        Child& child = *state_->child;
        std::lock_guard<std::mutex> lock(child.mutex);
        // Not yet reaped, so the pid cannot belong to anyone else.
        if (!child.ended)
            ::kill(child.pid, SIGKILL);
    }
    wait();
}

void ChildProcess::terminate(std::chrono::milliseconds grace)
{
    {
        Child& child = *state_->child;
        std::lock_guard<std::mutex> lock(child.mutex);
        if (!child.ended)
            ::kill(child.pid, SIGTERM);
    }
    if (!wait_for(grace))
        kill();
}

int ChildProcess::exit_code()
{
    Child& child = *state_->child;
    std::lock_guard<std::mutex> lock(child.mutex);
    return child.ended ? child.status : -1;
}

std::string ChildProcess::output()
{
    Child& child = *state_->child;
    std::lock_guard<std::mutex> lock(child.mutex);
    return child.output;
}

}  // namespace platform
