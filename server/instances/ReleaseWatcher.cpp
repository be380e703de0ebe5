/*
 * Alternates a timed wait with a call of the pass on one thread; stop() sets a flag under the
 * mutex and wakes the wait.
 */
#include "server/instances/ReleaseWatcher.h"

#include <exception>
#include <utility>

#include "server/foundation/Logger.h"

namespace ostrel {

ReleaseWatcher::ReleaseWatcher(std::chrono::milliseconds interval, Pass pass)
    : interval_(interval), pass_(std::move(pass)) {}

ReleaseWatcher::~ReleaseWatcher() {
    stop();
}

void ReleaseWatcher::start() {
    MutexLock guard(mutex_);
    if (thread_.joinable()) return;
    stopping_ = false;
    thread_ = std::thread([this] { run(); });
}

void ReleaseWatcher::stop() {
    {
        MutexLock guard(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    // A pass that calls stop() runs on this very thread, which cannot join itself.
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void ReleaseWatcher::run() {
    using Clock = std::chrono::steady_clock;
    for (;;) {
        Clock::time_point now = Clock::now();
        // Caps the deadline where adding a long interval would overflow the clock.
        Clock::time_point deadline =
            now > Clock::time_point::max() - interval_ ? Clock::time_point::max() : now + interval_;
        {
            MutexLock guard(mutex_);
            ++waitsBegun_;
            // The flag is tested before waiting, so an earlier stop is not missed. The lock ends
            // before the pass, so stop() can set the flag meanwhile.
            if (wake_.wait_until(guard, deadline, [this]() OSTREL_REQUIRES(mutex_) { return stopping_; })) return;
        }
        try {
            pass_();
        } catch (const std::exception& e) {
            logLine(LogLevel::Error, "[releaseWatcher] 예외: %s", e.what());
        } catch (...) {
            logLine(LogLevel::Error, "[releaseWatcher] 알 수 없는 예외");
        }
    }
}

}  // namespace ostrel
