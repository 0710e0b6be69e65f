#pragma once

#include <string>

// Forgets the NVDA library and the JAWS object, so that a test can load the component again.
void reset_speech_for_tests();

// Makes init_nvda look in folder instead of the program folder; empty goes back to the program folder.
void set_nvda_folder_for_tests(const std::string& folder);
