// Processes the tool starts or watches: the server it restarts after an install, and the
// old server it waits for.
#pragma once

#include <filesystem>
#include <string>

namespace ostrel::cli {

// Starts `program` with no arguments as a detached process: a new session, standard streams
// on /dev/null, `workDir` as its working folder, this process's environment. Nobody waits
// for it. Returns false (with the reason in `error`) when it cannot be started.
bool startDetached(const std::filesystem::path& program, const std::filesystem::path& workDir, std::string& error);

// True while some process runs the program file `program` (compared with each /proc/<pid>/exe).
bool programRunning(const std::filesystem::path& program);

}  // namespace ostrel::cli
