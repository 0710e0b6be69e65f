// The NVDA controller client as the tests see it: every call becomes one line in the file that
// NVDA_STANDIN_LOG names, and NVDA counts as running unless NVDA_STANDIN_DOWN is set. Both
// variables are read at each call, so a test can take NVDA down and up again mid-run.
#include <QString>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

namespace {

struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};

void record(const std::string& line)
{
    const char* log = std::getenv("NVDA_STANDIN_LOG");
    if (!log || !*log)
        return;
    std::unique_ptr<std::FILE, FileCloser> file(std::fopen(log, "ab"));
    if (!file)
        return;
    const std::string text = line + '\n';
    std::fwrite(text.data(), 1, text.size(), file.get());
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) int nvdaController_testIfRunning()
{
    record("testIfRunning");
    return std::getenv("NVDA_STANDIN_DOWN") ? 1 : 0;
}

__attribute__((visibility("default"))) int nvdaController_cancelSpeech()
{
    record("cancelSpeech");
    return 0;
}

__attribute__((visibility("default"))) int nvdaController_speakText(const char16_t* text)
{
    record("speakText " + QString::fromUtf16(text).toStdString());
    return 0;
}

}  // extern "C"
