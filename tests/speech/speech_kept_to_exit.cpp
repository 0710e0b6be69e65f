// A program that speaks through NVDA and then JAWS and returns from main. What it prints from
// the last code to run in the process, after every static destructor, shows whether the speech
// component let go of the NVDA library or the JAWS automation object on the way out.
#include "platform/jaws.h"
#include "speech/speech.h"
#include "speech/speech_testing.h"

#include <cstdlib>
#include <cstring>
#include <memory>

#include <dlfcn.h>
#include <unistd.h>

namespace {

void say(const char* text)
{
    [[maybe_unused]] const ssize_t written = ::write(STDOUT_FILENO, text, std::strlen(text));
}

class ExitJaws : public platform::JawsObject {
public:
    ~ExitJaws() override { say("jaws object released\n"); }
    bool say_string(const std::u16string&, bool) override
    {
        say("jaws spoke\n");
        return true;
    }
};

// The executable's finaliser runs when the dynamic loader ends the process, after the C++ static
// destructors and atexit handlers; a library that was closed before is gone from the process then.
__attribute__((destructor)) void report_at_the_very_end()
{
    void* library = ::dlopen(WAVELARK_NVDA_RECORDER, RTLD_NOW | RTLD_NOLOAD);
    say(library ? "nvda library still loaded\n" : "nvda library unloaded\n");
}

}  // namespace

int main()
{
    set_nvda_folder_for_tests(std::string(WAVELARK_NVDA_RECORDER_DIR));
    ::unsetenv("NVDA_STANDIN_DOWN");
    init_nvda();
    speak(QStringLiteral("NVDA"));
    // NVDA quits: the next text goes to JAWS, whose object is then kept.
    ::setenv("NVDA_STANDIN_DOWN", "1", 1);
    set_jaws_factory([](const char*) -> std::unique_ptr<platform::JawsObject> { return std::make_unique<ExitJaws>(); });
    speak(QStringLiteral("JAWS"));
    say("main returns\n");
    return 0;
}
