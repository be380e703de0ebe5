/*
 * Answers questions about shared libraries from two sources: the dynamic linker's list of loaded
 * objects and the file names in the system folders. webKitGtkVersion joins the two: it asks an
 * already loaded library for its version and otherwise goes through findSystemLibrary and
 * libraryFileVersion. No state is kept between calls, and a failed look-up ends in an empty
 * string.
 */
#include "platform/SharedLibraries.h"

#include <dlfcn.h>
#include <link.h>

#include <filesystem>

namespace ostrel::platform {
namespace {

namespace fs = std::filesystem;

constexpr const char* kWebKitSoname = "libwebkit2gtk-4.1.so.0";

struct Search {
    const std::string* prefix;
    std::string found;
};

// Callback for dl_iterate_phdr, where a non-zero return ends the walk, so the first match wins.
// Objects listed without a name, such as the main program, are passed over.
int visitLibrary(struct dl_phdr_info* info, size_t, void* data) {
    auto* search = static_cast<Search*>(data);
    if (!info->dlpi_name || !*info->dlpi_name) return 0;
    const std::string path = info->dlpi_name;
    if (fs::path(path).filename().string().rfind(*search->prefix, 0) != 0) return 0;
    search->found = path;
    return 1;
}

}  // namespace

std::string loadedLibraryPath(const std::string& prefix) {
    Search search{&prefix, ""};
    ::dl_iterate_phdr(visitLibrary, &search);
    return search.found;
}

std::string libraryFileVersion(const std::string& path) {
    std::error_code ec;
    fs::path real = fs::canonical(path, ec);
    // A path that cannot be resolved still gives what its own name carries: "libfoo.so.6" yields
    // "6".
    const std::string name = (ec ? fs::path(path) : real).filename().string();
    size_t so = name.find(".so.");
    return so == std::string::npos ? "" : name.substr(so + 4);
}

std::string findSystemLibrary(const std::string& soname) {
    static const char* const kFolders[] = {"/usr/lib/x86_64-linux-gnu", "/usr/lib/aarch64-linux-gnu", "/usr/lib64",
                                           "/usr/lib", "/lib/x86_64-linux-gnu", "/lib64", "/lib"};
    for (const char* folder : kFolders) {
        fs::path candidate = fs::path(folder) / soname;
        std::error_code ec;
        if (fs::is_regular_file(candidate, ec)) return candidate.string();
    }
    return "";
}

std::string webKitGtkVersion() {
    // RTLD_NOLOAD gives a handle only when the library is already in the process, so asking for
    // the version never pulls WebKit in.
    if (void* handle = ::dlopen(kWebKitSoname, RTLD_LAZY | RTLD_LOCAL | RTLD_NOLOAD)) {
        using VersionPart = unsigned (*)();
        auto major = reinterpret_cast<VersionPart>(::dlsym(handle, "webkit_get_major_version"));
        auto minor = reinterpret_cast<VersionPart>(::dlsym(handle, "webkit_get_minor_version"));
        auto micro = reinterpret_cast<VersionPart>(::dlsym(handle, "webkit_get_micro_version"));
        std::string version;
        if (major && minor && micro)
            version = std::to_string(major()) + "." + std::to_string(minor()) + "." + std::to_string(micro());
        ::dlclose(handle);  // drops only the reference RTLD_NOLOAD took
        if (!version.empty()) return version;
    }
    const std::string file = findSystemLibrary(kWebKitSoname);
    return file.empty() ? "" : libraryFileVersion(file);
}

}  // namespace ostrel::platform
