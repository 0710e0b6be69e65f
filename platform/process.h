#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace platform {

struct ChildOptions {
    // Windows: STARTF_USESHOWWINDOW with SW_HIDE, so that a console program shows no window.
    // Without it the child gets the default window settings. No meaning elsewhere.
    bool hide_window = false;
    // Standard output into a pipe that the parent reads (output()); otherwise the null device.
    bool capture_output = false;
    // Standard error into the same captured text; otherwise the null device. A program whose
    // standard output is its answer keeps its error lines apart by leaving this off.
    bool capture_error = false;
    // Windows: standard input is a pipe that only the parent holds, and terminate() writes "q" to
    // it and closes it before it waits (ffmpeg's own request to end, on which it writes out what it
    // holds). Elsewhere, and without it, standard input is the null device.
    bool input_pipe = false;
    // Working folder of the child, UTF-8; empty keeps the parent's.
    std::string working_folder;
};

// A started child process. Destroying the object neither ends nor waits for the child: an encoder
// that records goes on after the program has ended. Every member may be called from any thread;
// kill() from one thread ends a wait() in another.
class ChildProcess {
public:
    // Starts program (a full path, UTF-8) with arguments (UTF-8, without the program itself), no
    // shell in between. Returns nullptr with *error set to a readable text when it cannot start.
    static std::unique_ptr<ChildProcess> start(const std::string& program, const std::vector<std::string>& arguments,
                                               const ChildOptions& options, std::string* error);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // Blocks until the child has ended and returns its exit status (-1 when it was killed by a
    // signal or the status cannot be read).
    int wait();
    // Waits at most timeout; true when the child has ended within it.
    bool wait_for(std::chrono::milliseconds timeout);
    // True while the child runs (it has not been seen to end).
    bool running();
    // Forced end (TerminateProcess / SIGKILL) followed by the wait; nothing when it has ended.
    void kill();
    // Asks the child to end by itself, waits at most grace, then ends it by force as kill() does.
    // Returns once it has ended. The request is SIGTERM (on which ffmpeg writes out and closes its
    // file); on Windows it is "q" on the input pipe of a child started with input_pipe, and a child
    // started without one is ended by force at once.
    void terminate(std::chrono::milliseconds grace);
    // Exit status once ended, else -1.
    int exit_code();
    // Everything the child wrote to its captured output so far; complete once it has ended.
    std::string output();

    struct State;

private:
    explicit ChildProcess(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

// The command line that CreateProcessW is given for program and arguments: each part quoted by the
// rules that CommandLineToArgvW reads back. Plain function so that it is tested on every system.
std::wstring windows_command_line(const std::wstring& program, const std::vector<std::wstring>& arguments);

}  // namespace platform
