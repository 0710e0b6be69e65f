/*
 * Answers path questions for POSIX and edits the library search variable. The append and prepend
 * functions read the variable, join the folder on and write it back to the process environment. A
 * later library_search_path() call sees the change, as it reads the variable afresh.
 */
#include "platform/paths.h"

#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

namespace {

constexpr const char* search_variable = "LD_LIBRARY_PATH";

std::string search_variable_value()
{
    const char* value = std::getenv(search_variable);
    // An unset variable counts as empty; the text is copied because a later setenv may invalidate
    // the pointer.
    return value ? std::string(value) : std::string();
}

// An empty entry would mean the working directory to the dynamic loader; we never add one.
void set_search_variable(const std::string& old_value, const std::string& folder, bool first)
{
    std::string value;
    // Without this case the join would leave an empty entry. Otherwise "/a" with folder "/b"
    // becomes "/b:/a" when first is set, else "/a:/b".
    if (old_value.empty())
        value = folder;
    else
        value = first ? folder + ':' + old_value : old_value + ':' + folder;
    ::setenv(search_variable, value.c_str(), 1);
}

}  // namespace

std::string program_folder()
{
    std::string buffer(4096, '\0');
    for (;;) {
        const ssize_t length = ::readlink("/proc/self/exe", &buffer[0], buffer.size());
        if (length < 0)
            return std::string();
        // readlink cuts a long path silently and adds no NUL, so a completely filled buffer may
        // hold a cut path and is doubled for another try.
        if (static_cast<size_t>(length) < buffer.size()) {
            buffer.resize(static_cast<size_t>(length));
            break;
        }
        buffer.resize(buffer.size() * 2);
    }
    const std::string::size_type slash = buffer.rfind('/');
    if (slash == std::string::npos)
        return std::string();
    // "/opt/app/player" gives "/opt/app"; for "/player" the slash itself is the folder and is
    // kept.
    return slash == 0 ? std::string("/") : buffer.substr(0, slash);
}

char path_separator()
{
    return '/';
}

std::vector<std::string> library_search_path()
{
    std::vector<std::string> folders;
    const std::string value = search_variable_value();
    std::string::size_type start = 0;
    while (start <= value.size()) {
        std::string::size_type end = value.find(':', start);
        if (end == std::string::npos)
            end = value.size();
        // Skips empty entries: "/a::/b" yields "/a" and "/b", and an empty value yields nothing.
        if (end > start)
            folders.push_back(value.substr(start, end - start));
        start = end + 1;
    }

    // The folders the dynamic loader falls back on, multiarch ones first as on Debian.
    const std::string multiarch = WAVELARK_LIBRARY_ARCHITECTURE;
    folders.push_back("/usr/local/lib");
    if (!multiarch.empty()) {
        folders.push_back("/usr/lib/" + multiarch);
        folders.push_back("/lib/" + multiarch);
    }
    folders.push_back("/usr/lib");
    folders.push_back("/lib");
    return folders;
}

void append_library_search_path(const std::string& folder)
{
    set_search_variable(search_variable_value(), folder, false);
}

void prepend_library_search_path(const std::string& folder)
{
    set_search_variable(search_variable_value(), folder, true);
}

std::vector<std::string> libmpv_file_names()
{
    return {"libmpv.so.2", "libmpv.so.1"};
}

std::string nvda_library_name()
{
    return sizeof(void*) == 8 ? "nvdaControllerClient64.so" : "nvdaControllerClient32.so";
}

bool file_exists(const std::string& path)
{
    struct stat info {};
    // stat follows symbolic links, so a link to a regular file counts, while a dangling link or a
    // folder does not.
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

std::string executable_file_name(const std::string& stem)
{
    return stem;
}

}  // namespace platform
