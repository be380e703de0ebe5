// Processes the tool watches: the old server it waits for after an install (the new one is
// started with platform's launchDetached).
#pragma once

#include <filesystem>
#include <string>

namespace ostrel::cli {

// True while some process runs the program file `program` (compared with each /proc/<pid>/exe).
bool programRunning(const std::filesystem::path& program);

}  // namespace ostrel::cli
