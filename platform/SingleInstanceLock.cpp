/*
 * Guards against a second instance with an flock that lives as long as the descriptor inside a
 * SingleInstanceLock. singleInstanceLockPath picks the file and acquire opens and locks it; an
 * empty path passes through as "no lock". The lock file is left in place on release.
 */
#include "platform/SingleInstanceLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace ostrel::platform {
namespace {

constexpr const char* kLockName = "Ostrel_SingleInstance.lock";

std::string dataFolder() {
    if (const char* data = std::getenv("XDG_DATA_HOME"); data && *data) return data;
    if (const char* home = std::getenv("HOME"); home && *home) return std::string(home) + "/.local/share";
    return {};
}

}  // namespace

std::optional<SingleInstanceLock> SingleInstanceLock::acquire(const std::string& path) {
    if (path.empty()) return std::nullopt;
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return std::nullopt;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return std::nullopt;
    }
    return SingleInstanceLock(fd);
}

SingleInstanceLock::~SingleInstanceLock() {
    if (fd_ >= 0) ::close(fd_);
}

// The source must give up its descriptor, or its destructor would close it and release the lock
// the new object relies on.
SingleInstanceLock::SingleInstanceLock(SingleInstanceLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

std::string singleInstanceLockPath() {
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime)
        return std::string(runtime) + "/" + kLockName;
    std::string data = dataFolder();
    if (data.empty()) return {};
    std::error_code ec;
    // An error here is not reported; it shows up when acquire cannot open the file.
    std::filesystem::create_directories(data, ec);
    return data + "/" + kLockName;
}

}  // namespace ostrel::platform
