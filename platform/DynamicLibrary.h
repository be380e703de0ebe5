// Shared libraries loaded at run time (dlopen by full path, dlsym by name, dlerror text).
#pragma once

#include <string>

namespace ostrel::platform {

class DynamicLibrary {
public:
    // Loads the file at `path` with every symbol resolved now and kept local to the library.
    // On failure isOpen() is false and error() holds the loader's text.
    static DynamicLibrary open(const std::string& path);

    DynamicLibrary() = default;
    // Unloads the library unless release() was called.
    ~DynamicLibrary();
    DynamicLibrary(DynamicLibrary&& other) noexcept;
    DynamicLibrary& operator=(DynamicLibrary&& other) noexcept;
    DynamicLibrary(const DynamicLibrary&) = delete;
    DynamicLibrary& operator=(const DynamicLibrary&) = delete;

    bool isOpen() const { return handle_ != nullptr; }
    const std::string& error() const { return error_; }
    // The address of an exported symbol, or null when the library has none of that name.
    void* symbol(const char* name) const;
    // Keeps the library loaded for the rest of the process; this object forgets the handle.
    void release() { handle_ = nullptr; }

private:
    void* handle_ = nullptr;
    std::string error_;
};

// The address of `name` in the program or any library loaded with global symbols (the
// libraries it links against), or null.
void* findLoadedSymbol(const char* name);

}  // namespace ostrel::platform
