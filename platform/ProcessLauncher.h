// Starting detached processes: the program and its arguments as a vector (never a shell),
// a new session, standard streams on /dev/null, default signal dispositions, an optional
// working folder. Every child is reaped by a thread of its own.
//
// Tests replace the launcher (ScopedLauncher) to see what would be started.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace ostrel::platform {

// Returns 0 when the process started, else the error number (ENOENT for a missing program).
using Launcher = std::function<int(const std::vector<std::string>& argv, const std::string& workDir)>;

// Starts argv[0] (looked up in PATH when it holds no "/") with the arguments, in `workDir`
// when it is not empty, through the current launcher.
int launchDetached(const std::vector<std::string>& argv, const std::string& workDir = std::string());

// The real launcher (posix_spawn).
int spawnDetached(const std::vector<std::string>& argv, const std::string& workDir);

// Opens a folder or address in the desktop's default program: "xdg-open" with the target as
// its one argument. Returns what launchDetached returns.
int openWithDesktop(const std::string& target);

// Replaces the launcher while alive; the previous one returns at the end.
class ScopedLauncher {
public:
    explicit ScopedLauncher(Launcher launcher);
    ~ScopedLauncher();
    ScopedLauncher(const ScopedLauncher&) = delete;
    ScopedLauncher& operator=(const ScopedLauncher&) = delete;

private:
    Launcher previous_;
};

}  // namespace ostrel::platform
