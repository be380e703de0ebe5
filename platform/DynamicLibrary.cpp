/*
 * Wraps one dlopen handle in a move-only object that closes it on destruction, and looks symbols
 * up in that library or, through findLoadedSymbol, in what the process already has loaded
 * globally.
 */
#include "platform/DynamicLibrary.h"

#include <dlfcn.h>

#include <utility>

namespace ostrel::platform {

DynamicLibrary DynamicLibrary::open(const std::string& path) {
    DynamicLibrary library;
    // Clears any older error, so the text read below belongs to this dlopen.
    dlerror();
    library.handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library.handle_ == nullptr) {
        const char* text = dlerror();
        library.error_ = text != nullptr ? text : "unknown loader error";
    }
    return library;
}

DynamicLibrary::~DynamicLibrary() {
    if (handle_ != nullptr) dlclose(handle_);
}

DynamicLibrary::DynamicLibrary(DynamicLibrary&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)), error_(std::move(other.error_)) {}

DynamicLibrary& DynamicLibrary::operator=(DynamicLibrary&& other) noexcept {
    if (this != &other) {
        if (handle_ != nullptr) dlclose(handle_);
        // The source gives up its handle, so the library is closed once.
        handle_ = std::exchange(other.handle_, nullptr);
        error_ = std::move(other.error_);
    }
    return *this;
}

void* DynamicLibrary::symbol(const char* name) const {
    if (handle_ == nullptr || name == nullptr) return nullptr;
    return dlsym(handle_, name);
}

void* findLoadedSymbol(const char* name) {
    if (name == nullptr) return nullptr;
    return dlsym(RTLD_DEFAULT, name);
}

}  // namespace ostrel::platform
