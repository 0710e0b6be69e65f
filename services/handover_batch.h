#pragma once

#include <string>
#include <vector>

// The lines of the Windows hand-over script "updater.bat", UTF-8, without their line ends. Plain
// C++, so that the Windows tests run under Wine's command interpreter the very text the program
// writes.
const std::vector<std::string>& handover_batch_lines();
