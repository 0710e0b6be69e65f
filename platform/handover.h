#pragma once

#include <string>

namespace platform {

// Which hand-over script this system runs: a batch file for the command interpreter, or POSIX sh.
enum class HandoverShell { windows_batch, posix_sh };
HandoverShell handover_shell();

// Starts the hand-over script at script_path (UTF-8) with root_folder as its working folder and
// returns at once, without waiting for it. Windows: the command interpreter (COMSPEC, else
// "cmd.exe") with its own window hidden runs `/c start /min "" "<script_path>"`, which opens the
// script in a new minimised console. POSIX: sh runs the script in a new session, given this
// process's id, with the null device as its standard streams. False with *error set when the
// start fails.
bool start_handover(const std::string& script_path, const std::string& root_folder, std::string* error);

}  // namespace platform
