// Shared libraries of the system as files: which are loaded into this process, which are
// installed, and the version their file names carry. Nothing is loaded.
#pragma once

#include <string>

namespace ostrel::platform {

// The path of a library loaded in this process whose file name begins with `prefix`
// (e.g. "libstdc++.so"); empty when none is.
std::string loadedLibraryPath(const std::string& prefix);

// The version part of a library's real file name, links resolved: "6.0.30" for
// ".../libstdc++.so.6 -> libstdc++.so.6.0.30"; empty when the name carries none.
std::string libraryFileVersion(const std::string& path);

// The file of `soname` in the system library folders; empty when it is not installed.
std::string findSystemLibrary(const std::string& soname);

// The installed WebKitGTK (4.1 API): its version as the library reports it when the process
// has it loaded, else the version of its file name; empty when it is not installed.
std::string webKitGtkVersion();

}  // namespace ostrel::platform
