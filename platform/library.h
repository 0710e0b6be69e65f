#pragma once

#include <memory>
#include <string>

namespace platform {

// A shared library loaded by full path. It stays loaded as long as the object lives.
class Library {
public:
    static std::unique_ptr<Library> load(const std::string& full_path, std::string* error);
    ~Library();
    Library(const Library&) = delete;
    Library& operator=(const Library&) = delete;

    // Address of an exported function, or nullptr with *error set.
    void* symbol(const char* name, std::string* error) const;

private:
    explicit Library(void* handle) : handle_(handle) {}
    void* handle_;
};

}  // namespace platform
