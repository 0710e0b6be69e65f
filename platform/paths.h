#pragma once

#include <string>
#include <vector>

namespace platform {

// Full path of the folder that holds the running executable, UTF-8, without trailing separator.
std::string program_folder();

// The separator used in paths that the program builds itself.
char path_separator();

// Folders searched for libraries, in order: the environment's search path variable, then (on
// POSIX) the system's library folders.
std::vector<std::string> library_search_path();
void append_library_search_path(const std::string& folder);
void prepend_library_search_path(const std::string& folder);

// libmpv's file names, most wanted first.
std::vector<std::string> libmpv_file_names();

// File name of the NVDA controller client library matching this build's bitness.
std::string nvda_library_name();

bool file_exists(const std::string& path);

// The file name of a program called stem: "ffmpeg" is "ffmpeg.exe" on Windows.
std::string executable_file_name(const std::string& stem);

}  // namespace platform
