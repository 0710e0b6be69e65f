#include "platform/message_box.h"

#include "platform/paths.h"
#include "platform/process.h"

namespace platform {

// No system box exists here: our helper "wavelark-message" beside the executable shows one and ends
// when it is closed.
bool show_message_box(const std::string& text, std::string* error)
{
    const std::string helper = program_folder() + "/wavelark-message";
    auto process = ChildProcess::start(helper, {text}, ChildOptions{}, error);
    if (!process)
        return false;
    const int status = process->wait();
    if (status != 0) {
        if (error)
            *error = "wavelark-message ended with status " + std::to_string(status);
        return false;
    }
    return true;
}

}  // namespace platform
