// A DLL that the library tests load by full path.
#include <cwchar>

extern "C" {

__declspec(dllexport) int wl_answer()
{
    return 42;
}

__declspec(dllexport) int wl_wide_length(const wchar_t* text)
{
    return static_cast<int>(std::wcslen(text));
}

}  // extern "C"
