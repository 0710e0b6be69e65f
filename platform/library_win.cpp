/*
 * Wraps a module handle: load() obtains it, symbol() queries it, and the destructor gives back its
 * one load reference.
 */
#include "platform/library.h"

#include "platform/win_text.h"

#include <windows.h>

namespace platform {

std::unique_ptr<Library> Library::load(const std::string& full_path, std::string* error)
{
    HMODULE module = LoadLibraryW(win::to_wide(full_path).c_str());
    if (!module) {
        if (error)
            *error = win::error_text(GetLastError());
        return nullptr;
    }
    return std::unique_ptr<Library>(new Library(reinterpret_cast<void*>(module)));
}

Library::~Library()
{
    if (handle_)
        FreeLibrary(reinterpret_cast<HMODULE>(handle_));
}

void* Library::symbol(const char* name, std::string* error) const
{
    // Export names are narrow strings in Windows, so name needs no widening, unlike the path in
    // load().
    void* address = reinterpret_cast<void*>(GetProcAddress(reinterpret_cast<HMODULE>(handle_), name));
    if (!address && error)
        *error = win::error_text(GetLastError());
    return address;
}

}  // namespace platform
