// The per-session single-instance guard of the desktop program: an exclusive flock on a lock
// file. The kernel drops the lock when the holder ends, also by kill -9, so a stale file never
// blocks a new start.
#pragma once

#include <optional>
#include <string>

namespace ostrel::platform {

class SingleInstanceLock {
public:
    // Takes the lock on `path` (created 0600, CLOEXEC) without waiting. Empty when another
    // process holds it or the file cannot be opened.
    static std::optional<SingleInstanceLock> acquire(const std::string& path);

    ~SingleInstanceLock();
    SingleInstanceLock(SingleInstanceLock&& other) noexcept;
    SingleInstanceLock& operator=(SingleInstanceLock&&) = delete;
    SingleInstanceLock(const SingleInstanceLock&) = delete;
    SingleInstanceLock& operator=(const SingleInstanceLock&) = delete;

private:
    explicit SingleInstanceLock(int fd) : fd_(fd) {}
    int fd_ = -1;
};

// "$XDG_RUNTIME_DIR/Ostrel_SingleInstance.lock"; without that variable the same name in the
// per-user data folder ($XDG_DATA_HOME, else ~/.local/share), created when missing. Empty
// when neither folder can be determined.
std::string singleInstanceLockPath();

}  // namespace ostrel::platform
