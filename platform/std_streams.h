#pragma once

namespace platform {

// Opens each of stdin, stdout and stderr that the process lacks on the null device.
void open_missing_std_streams();

// Points stdout and stderr at the null device for the rest of the run, unless a test has
// asked to keep them (the test runner's report must survive the main window's construction).
void silence_std_streams();
void set_keep_std_streams(bool keep);

}  // namespace platform
