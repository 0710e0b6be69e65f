/*
 * Converts between UTF-8 and UTF-16 by calling the system twice, first to measure and then to fill
 * a string of that size, and uses this to give system error codes as UTF-8 messages.
 */
#pragma once

// UTF-8 <-> UTF-16 for the Windows half of the platform layer only.
#include <windows.h>

#include <string>

namespace platform {
namespace win {

inline std::wstring to_wide(const std::string& text)
{
    if (text.empty())
        return std::wstring();
    // The explicit size, rather than -1, keeps a terminator out of the count: two bytes of UTF-8
    // for one accented letter give length 1.
    const int length = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring wide(static_cast<size_t>(length), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), &wide[0], length);
    return wide;
}

inline std::string to_utf8(const std::wstring& text)
{
    if (text.empty())
        return std::string();
    const int length =
        WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
    std::string narrow(static_cast<size_t>(length), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), &narrow[0], length, nullptr, nullptr);
    return narrow;
}

// The system's own text for an error code, without the trailing line break.
inline std::string error_text(DWORD code)
{
    wchar_t* buffer = nullptr;
    // With ALLOCATE_BUFFER the system stores its own allocation's address in buffer, hence the
    // cast; LocalFree must release it. For a code without text, buffer stays null and length 0,
    // leaving just the bracketed prefix.
    const DWORD length =
        FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                       nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    std::wstring message(buffer ? buffer : L"", length);
    if (buffer)
        LocalFree(buffer);
    while (!message.empty() && (message.back() == L'\r' || message.back() == L'\n' || message.back() == L' '))
        message.pop_back();
    return "[WinError " + std::to_string(code) + "] " + to_utf8(message);
}

}  // namespace win
}  // namespace platform
