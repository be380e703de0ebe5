#include "cli/Process.h"

#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <system_error>
#include <vector>

extern char** environ;

namespace ostrel::cli {

namespace fs = std::filesystem;

bool startDetached(const fs::path& program, const fs::path& workDir, std::string& error) {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
    for (int fd = 0; fd <= 2; ++fd)
        posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
    posix_spawn_file_actions_addchdir_np(&actions, workDir.c_str());
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
    std::string path = program.string();
    std::vector<char*> argv{path.data(), nullptr};
    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, path.c_str(), &actions, &attr, argv.data(), environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) error = std::strerror(rc);
    return rc == 0;
}

bool programRunning(const fs::path& program) {
    std::error_code ec;
    fs::path wanted = fs::weakly_canonical(program, ec);
    if (ec) wanted = program;
    for (const fs::directory_entry& entry : fs::directory_iterator("/proc", ec)) {
        std::string pid = entry.path().filename().string();
        if (pid.empty() || !std::isdigit(static_cast<unsigned char>(pid[0]))) continue;
        char target[4096];
        ssize_t n = ::readlink((entry.path() / "exe").c_str(), target, sizeof target - 1);
        if (n <= 0) continue;  // ended, a zombie, or not ours to see
        std::string exe(target, static_cast<size_t>(n));
        const std::string deleted = " (deleted)";
        if (exe.size() > deleted.size() && exe.compare(exe.size() - deleted.size(), deleted.size(), deleted) == 0)
            exe.resize(exe.size() - deleted.size());
        if (exe == wanted.string()) return true;
    }
    return false;
}

}  // namespace ostrel::cli
