// The running program's own file and folder.
#pragma once

#include <string>

namespace ostrel::platform {

// The folder of the running program (the parent of /proc/self/exe, links resolved), or the
// empty text when it cannot be read. Callers that load files from the program's folder
// refuse to run on an empty answer; nothing is looked up in the working folder instead.
std::string executableDir();

// The same, read from another link (for tests): the parent folder of the link's target, or
// empty when the link cannot be read.
std::string executableDirFrom(const std::string& linkPath);

}  // namespace ostrel::platform
