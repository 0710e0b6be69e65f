#include "platform/std_streams.h"

#include <windows.h>

#include <cstdio>
#include <fcntl.h>
#include <io.h>

namespace platform {

namespace {

bool keep_std_streams = false;

struct StdStream {
    DWORD handle_id;
    FILE* stream;
    int fd;
    const char* mode;
    int open_flags;
};

// A stream that never had a descriptor (a GUI process started without a console) is reopened.
// Wine's C runtime refuses to reopen such a stream; then the standard descriptor itself gets the
// null device and the stream is pointed at it.
void reopen_on_null(const StdStream& s)
{
    if (std::freopen("NUL:", s.mode, s.stream))
        return;
    const int null_fd = _open("NUL:", s.open_flags);
    if (null_fd < 0)
        return;
    if (null_fd != s.fd) {
        _dup2(null_fd, s.fd);
        _close(null_fd);
    }
#ifndef _UCRT
    s.stream->_file = s.fd;
#endif
}

void publish_handle(const StdStream& s)
{
    const int fd = _fileno(s.stream);
    if (fd >= 0)
        SetStdHandle(s.handle_id, reinterpret_cast<HANDLE>(_get_osfhandle(fd)));
}

// Points the stream at the null device; a stream without a descriptor (a GUI process started
// without a console) is reopened, one with a descriptor keeps it so that nothing else moves.
void point_at_null(const StdStream& s)
{
    const int fd = _fileno(s.stream);
    if (fd >= 0) {
        const int null_fd = _open("NUL:", s.open_flags);
        if (null_fd >= 0) {
            _dup2(null_fd, fd);
            _close(null_fd);
        }
    } else {
        reopen_on_null(s);
    }
    publish_handle(s);
}

}  // namespace

void open_missing_std_streams()
{
    const StdStream streams[] = {
        {STD_INPUT_HANDLE, stdin, 0, "r", _O_RDONLY},
        {STD_OUTPUT_HANDLE, stdout, 1, "w", _O_WRONLY},
        {STD_ERROR_HANDLE, stderr, 2, "w", _O_WRONLY},
    };
    for (const StdStream& s : streams) {
        const HANDLE handle = GetStdHandle(s.handle_id);
        const bool missing = handle == nullptr || handle == INVALID_HANDLE_VALUE || _fileno(s.stream) < 0;
        if (missing) {
            reopen_on_null(s);
            publish_handle(s);
        }
    }
}

void silence_std_streams()
{
    if (keep_std_streams)
        return;
    std::fflush(stdout);
    std::fflush(stderr);
    point_at_null({STD_OUTPUT_HANDLE, stdout, 1, "w", _O_WRONLY});
    point_at_null({STD_ERROR_HANDLE, stderr, 2, "w", _O_WRONLY});
}

void set_keep_std_streams(bool keep)
{
    keep_std_streams = keep;
}

}  // namespace platform
