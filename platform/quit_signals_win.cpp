#include "platform/quit_signals.h"

namespace platform {

// A windowed program is ended by WM_CLOSE and the session's end, which Qt turns into the
// window's close already.
int watch_quit_signals()
{
    return -1;
}

void drain_quit_signals() {}

unsigned quit_signal_count()
{
    return 0;
}

bool quit_requested()
{
    return false;
}

}  // namespace platform
