/*
 * Looks for a running copy of a program file by walking /proc and comparing each process's exe
 * link with the canonical form of the wanted path.
 */
#include "cli/Process.h"

#include <unistd.h>

#include <cctype>
#include <system_error>

namespace ostrel::cli {

namespace fs = std::filesystem;

bool programRunning(const fs::path& program) {
    std::error_code ec;
    fs::path wanted = fs::weakly_canonical(program, ec);
    if (ec) wanted = program;
    for (const fs::directory_entry& entry : fs::directory_iterator("/proc", ec)) {
        std::string pid = entry.path().filename().string();
        if (pid.empty() || !std::isdigit(static_cast<unsigned char>(pid[0]))) continue;
        char target[4096];
        // readlink adds no terminator, so its returned length n bounds the string built below.
        ssize_t n = ::readlink((entry.path() / "exe").c_str(), target, sizeof target - 1);
        if (n <= 0) continue;  // ended, a zombie, or not ours to see
        std::string exe(target, static_cast<size_t>(n));
        const std::string deleted = " (deleted)";
        // Linux adds this suffix once a running program's file has been unlinked; cutting it off
        // lets a server whose file was replaced still match its path.
        if (exe.size() > deleted.size() && exe.compare(exe.size() - deleted.size(), deleted.size(), deleted) == 0)
            exe.resize(exe.size() - deleted.size());
        if (exe == wanted.string()) return true;
    }
    return false;
}

}  // namespace ostrel::cli
