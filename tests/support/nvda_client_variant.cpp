// Controller clients that the recorder does not imitate: one whose calls report errors, and
// (built with WAVELARK_WITHOUT_CANCEL) one that lacks a function.
#include <cstdio>
#include <cstdlib>

namespace {

void note(const char* line)
{
    const char* log = std::getenv("NVDA_STANDIN_LOG");
    if (!log)
        return;
    if (std::FILE* file = std::fopen(log, "ab")) {
        std::fprintf(file, "%s\n", line);
        std::fclose(file);
    }
}

constexpr int rpc_failure = 1726;

}  // namespace

extern "C" {

__attribute__((visibility("default"))) int nvdaController_testIfRunning()
{
    note("testIfRunning");
    return 0;
}

__attribute__((visibility("default"))) int nvdaController_speakText(const char16_t*)
{
    note("speakText");
    return rpc_failure;
}

#ifndef WAVELARK_WITHOUT_CANCEL
__attribute__((visibility("default"))) int nvdaController_cancelSpeech()
{
    note("cancelSpeech");
    return rpc_failure;
}
#endif

}  // extern "C"
