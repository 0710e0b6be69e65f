/*
 * Wraps the dynamic loader's handle: load() opens it, symbol() looks names up in it, and the
 * destructor closes it.
 */
#include "platform/library.h"

#include <dlfcn.h>

namespace platform {

namespace {

std::string last_dl_error(const char* fallback)
{
    const char* text = ::dlerror();
    return text ? std::string(text) : std::string(fallback);
}

}  // namespace

std::unique_ptr<Library> Library::load(const std::string& full_path, std::string* error)
{
    ::dlerror();
    // RTLD_NOW makes unresolved symbols fail here, not at a first call; RTLD_LOCAL keeps the
    // library's symbols from serving libraries loaded later.
    void* handle = ::dlopen(full_path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        if (error)
            *error = last_dl_error("cannot load library");
        return nullptr;
    }
    return std::unique_ptr<Library>(new Library(handle));
}

Library::~Library()
{
    if (handle_)
        ::dlclose(handle_);
}

void* Library::symbol(const char* name, std::string* error) const
{
    ::dlerror();
    void* address = ::dlsym(handle_, name);
    if (!address && error)
        *error = last_dl_error("symbol not found");
    return address;
}

}  // namespace platform
