#include "platform/std_streams.h"

#include <cstdio>

#include <fcntl.h>
#include <unistd.h>

namespace platform {

namespace {

bool keep_std_streams = false;

// Puts the null device on fd itself; open() takes the lowest free descriptor, which is fd when
// the stream is missing, but dup2 makes that explicit.
void open_null_on(int fd, int flags)
{
    const int null_fd = ::open("/dev/null", flags | O_CLOEXEC);
    if (null_fd < 0)
        return;
    if (null_fd != fd) {
        ::dup2(null_fd, fd);  // dup2 clears close-on-exec on the new descriptor
        ::close(null_fd);
    } else {
        ::fcntl(fd, F_SETFD, 0);
    }
}

}  // namespace

void open_missing_std_streams()
{
    const int flags[] = {O_RDONLY, O_WRONLY, O_WRONLY};
    for (int fd = 0; fd < 3; ++fd) {
        if (::fcntl(fd, F_GETFD) < 0)
            open_null_on(fd, flags[fd]);
    }
}

void silence_std_streams()
{
    if (keep_std_streams)
        return;
    std::fflush(stdout);
    std::fflush(stderr);
    open_null_on(STDOUT_FILENO, O_WRONLY);
    open_null_on(STDERR_FILENO, O_WRONLY);
}

void set_keep_std_streams(bool keep)
{
    keep_std_streams = keep;
}

}  // namespace platform
