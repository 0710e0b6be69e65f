#pragma once

#include <cstdint>

namespace platform {

// The NVDA controller client's functions as the program binds them. Text is NUL-terminated
// UTF-16 on every system: wchar_t on Windows, where the functions use the system's calling
// convention, and char16_t elsewhere. All three answer a status code; only the test's is read.
#if defined(_WIN32)
using NvdaChar = wchar_t;
using NvdaTestIfRunning = std::int32_t(__stdcall*)();
using NvdaSpeakText = std::int32_t(__stdcall*)(const NvdaChar* text);
using NvdaCancelSpeech = std::int32_t(__stdcall*)();
#else
using NvdaChar = char16_t;
using NvdaTestIfRunning = std::int32_t (*)();
using NvdaSpeakText = std::int32_t (*)(const NvdaChar* text);
using NvdaCancelSpeech = std::int32_t (*)();
#endif

static_assert(sizeof(NvdaChar) == 2, "the controller client takes UTF-16 text");

}  // namespace platform
