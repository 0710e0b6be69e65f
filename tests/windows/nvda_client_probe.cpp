// The NVDA controller client's three functions with the system's calling convention, as the tests
// copy it into a program folder under the name the program looks for. It keeps the calls it saw and
// the last text, and answers the running test with the value that wl_set_running_answer gave.
#include <windows.h>

#include <cstdint>
#include <string>

namespace {

std::wstring calls;
std::wstring last_text;
std::int32_t running_answer = 0;

}  // namespace

extern "C" {

__declspec(dllexport) std::int32_t __stdcall nvdaController_testIfRunning()
{
    calls += L"testIfRunning;";
    return running_answer;
}

__declspec(dllexport) std::int32_t __stdcall nvdaController_speakText(const wchar_t* text)
{
    calls += L"speakText;";
    last_text = text;
    return 0;
}

__declspec(dllexport) std::int32_t __stdcall nvdaController_cancelSpeech()
{
    calls += L"cancelSpeech;";
    return 0;
}

__declspec(dllexport) void wl_set_running_answer(std::int32_t answer)
{
    running_answer = answer;
}

__declspec(dllexport) const wchar_t* wl_calls()
{
    return calls.c_str();
}

__declspec(dllexport) const wchar_t* wl_last_text()
{
    return last_text.c_str();
}

}  // extern "C"
