// The idle-release watcher's loop: a pass run periodically on a thread of its own.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <thread>

#include "platform/Mutex.h"

namespace ostrel {

// Runs a pass on its own thread, `interval` after the end of the previous pass (steady
// clock), until stopped. An exception of a pass is logged at level 1 and the loop goes on.
// Destroying the watcher stops it and joins its thread.
class ReleaseWatcher {
public:
    using Pass = std::function<void()>;
    static constexpr std::chrono::milliseconds kDefaultInterval{30000};

    ReleaseWatcher(std::chrono::milliseconds interval, Pass pass);
    ~ReleaseWatcher();
    ReleaseWatcher(const ReleaseWatcher&) = delete;
    ReleaseWatcher& operator=(const ReleaseWatcher&) = delete;

    // Starts the thread; a thread that cannot be created throws std::system_error.
    void start();
    // Ends the loop (a running pass finishes first) and joins the thread.
    void stop();
    // How many waits between passes the loop has begun (tests stop a watcher inside its wait).
    uint64_t waitsBegun() const { return waitsBegun_.load(); }

private:
    void run();

    std::chrono::milliseconds interval_;
    Pass pass_;
    Mutex mutex_;
    CondVar wake_;
    bool stopping_ OSTREL_GUARDED_BY(mutex_) = false;
    std::atomic<uint64_t> waitsBegun_{0};
    std::thread thread_;
};

}  // namespace ostrel
