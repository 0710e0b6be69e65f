#pragma once

#include <functional>
#include <memory>

class QWidget;

// The program's start-up: prepares the process, loads the libraries, shows the main window and
// runs the event loop. Returns the process's exit status.
int run_wavelark(int argc, char** argv);

// Start-up once the application object exists: constructs the main window with make_window, shows
// it, has the start-up announcement spoken and runs the event loop, whose value it returns. Any
// exception out of the construction ends start-up with status 1 before anything is shown.
int run_main_window(const std::function<std::unique_ptr<QWidget>()>& make_window);
