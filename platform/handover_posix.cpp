#include "platform/handover.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <string>
#include <sys/types.h>
#include <unistd.h>

extern char** environ;

namespace platform {

HandoverShell handover_shell()
{
    return HandoverShell::posix_sh;
}

bool start_handover(const std::string& script_path, const std::string& root_folder, std::string* error)
{
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addchdir_np(&actions, root_folder.c_str());
    // A session of its own: the script outlives this process and no terminal's hang-up reaches it.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);

    const std::string pid = std::to_string(getpid());
    const char* argv[] = {"sh", script_path.c_str(), pid.c_str(), nullptr};
    pid_t child = 0;
    const int code = posix_spawnp(&child, "sh", &actions, &attributes, const_cast<char* const*>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (code != 0) {
        if (error)
            *error = std::string("sh: ") + std::strerror(code);
        return false;
    }
    // glibc reports a failed chdir or exec of the child as the spawn's own error, so a child that
    // started is running the script. It is not waited for: it outlives this process.
    return true;
}

}  // namespace platform
