#pragma once

// The program's start-up: prepares the process, loads the libraries, shows the main window and
// runs the event loop. Returns the process's exit status.
int run_wavelark(int argc, char** argv);
