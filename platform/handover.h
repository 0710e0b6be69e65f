#pragma once

#include <string>

namespace platform {

// Which hand-over script this system runs: a batch file for the command interpreter, or POSIX sh.
enum class HandoverShell { windows_batch, posix_sh };
HandoverShell handover_shell();

// Starts the hand-over script at script_path (UTF-8), which lies in root_folder, with root_folder
// as its working folder. Windows: the command interpreter (COMSPEC, else "cmd.exe" of the system
// folder) with its own window hidden runs `/c start /min "" "<interpreter>" /c <script name>`,
// which opens a new minimised console running the script; the script is named relative to the
// root, so that no part of the root's path passes through the interpreter's expansion of "%".
// The call waits for that hidden interpreter, which ends once `start` has opened the console, and
// not for the script. POSIX: sh runs the script in a new session, given this process's id, with
// the null device as its standard streams, and is not waited for. False with *error set when the
// start fails or is not confirmed.
bool start_handover(const std::string& script_path, const std::string& root_folder, std::string* error);

}  // namespace platform
