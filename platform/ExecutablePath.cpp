/*
 * Returns the folder a symbolic link's target lies in, by default for the running program.
 */
#include "platform/ExecutablePath.h"

#include <unistd.h>

#include <filesystem>
#include <vector>

namespace ostrel::platform {

std::string executableDirFrom(const std::string& linkPath) {
    std::vector<char> buffer(4096);
    for (;;) {
        ssize_t n = ::readlink(linkPath.c_str(), buffer.data(), buffer.size());
        if (n < 0) return {};
        // readlink cuts a long target without an error, so a full buffer is read again at twice
        // the size, up to 65536 bytes.
        if (static_cast<size_t>(n) < buffer.size()) {
            std::filesystem::path target(std::string(buffer.data(), static_cast<size_t>(n)));
            if (!target.is_absolute() || !target.has_parent_path()) return {};
            return target.parent_path().string();
        }
        if (buffer.size() >= 65536) return {};
        buffer.resize(buffer.size() * 2);
    }
}

std::string executableDir() { return executableDirFrom("/proc/self/exe"); }

}  // namespace ostrel::platform
