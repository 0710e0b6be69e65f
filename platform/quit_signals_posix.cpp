/*
 * Turns SIGTERM, SIGINT and SIGHUP into bytes on a pipe: the handler counts the signal and writes,
 * and the event loop watches the read end and drains it. The count lives apart from the pipe, so
 * draining does not lower it and quit_requested stays true after the first signal.
 */
#include "platform/quit_signals.h"

#include <cerrno>
#include <csignal>

#include <atomic>
#include <initializer_list>

#include <fcntl.h>
#include <unistd.h>

namespace platform {

namespace {

int pipe_fds[2] = {-1, -1};
std::atomic<unsigned> quit_signals_received{0};
static_assert(std::atomic<unsigned>::is_always_lock_free, "counted in a signal handler");

extern "C" void on_quit_signal(int)
{
    // Only async-signal-safe calls here; a full pipe already holds a wake-up.
    const int saved_errno = errno;
    quit_signals_received.fetch_add(1);
    const char byte = 1;
    [[maybe_unused]] const ssize_t written = ::write(pipe_fds[1], &byte, 1);
    errno = saved_errno;
}

}  // namespace

int watch_quit_signals()
{
    if (pipe_fds[0] >= 0)
        return pipe_fds[0];
    // Made before the handlers are installed, since they write to it. Non-blocking ends keep a
    // full pipe from hanging the handler and let the drain loop stop once the pipe is empty.
    if (::pipe2(pipe_fds, O_CLOEXEC | O_NONBLOCK) != 0) {
        pipe_fds[0] = pipe_fds[1] = -1;
        return -1;
    }
    struct sigaction action = {};
    action.sa_handler = on_quit_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (const int signal_number : {SIGTERM, SIGINT, SIGHUP})
        ::sigaction(signal_number, &action, nullptr);
    return pipe_fds[0];
}

void drain_quit_signals()
{
    char buffer[64];
    while (pipe_fds[0] >= 0 && ::read(pipe_fds[0], buffer, sizeof buffer) > 0) {}
}

unsigned quit_signal_count()
{
    return quit_signals_received.load();
}

bool quit_requested()
{
    return quit_signal_count() > 0;
}

}  // namespace platform
