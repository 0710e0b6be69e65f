#pragma once

namespace platform {

// Routes the signals that ask a program to end (SIGTERM, SIGINT, SIGHUP) to a descriptor that
// becomes readable when one arrives, so that the event loop can close the window the normal way.
// The handler only writes a byte. Returns the descriptor, or -1 where the system sends no such
// signals to a windowed program (Windows) or the descriptor cannot be made. Call once.
int watch_quit_signals();

// Reads away what the handler wrote, so that the descriptor waits for the next signal.
void drain_quit_signals();

// How many such signals have arrived since watch_quit_signals (any thread), and whether any has,
// so that a wait that holds the thread of the event loop can end early. 0 and false where
// watch_quit_signals is -1.
unsigned quit_signal_count();
bool quit_requested();

}  // namespace platform
