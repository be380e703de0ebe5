// The process-wide lock that lets one image generation at a time run the stable-diffusion
// library. A job that has to wait can give up: its wait also watches a stop condition, and
// wakeWaiters() makes every waiter look at its condition again.
#pragma once

#include <functional>

#include "platform/Mutex.h"

namespace ostrel {

class MediaGenerationLock {
public:
    // The one lock of the process.
    static MediaGenerationLock& instance();

    // Takes the lock when it is free; never waits.
    bool tryLock();
    // Waits until the lock is free and takes it (true), or until `stop` answers true (false,
    // the lock not taken). `stop` is evaluated under the lock's own mutex.
    bool lockUnless(const std::function<bool()>& stop);
    void unlock();
    // Wakes every waiter so that it evaluates its stop condition again. Call after changing
    // what a waiter's condition reads.
    void wakeWaiters();

private:
    Mutex mutex_;
    CondVar changed_;
    bool held_ OSTREL_GUARDED_BY(mutex_) = false;
};

// Holds the process-wide lock for one job and releases it at the end of the scope.
class MediaGenerationHold {
public:
    MediaGenerationHold() = default;
    ~MediaGenerationHold() { release(); }
    MediaGenerationHold(const MediaGenerationHold&) = delete;
    MediaGenerationHold& operator=(const MediaGenerationHold&) = delete;

    bool tryTake();
    bool takeUnless(const std::function<bool()>& stop);
    void release();
    bool held() const { return held_; }

private:
    bool held_ = false;
};

}  // namespace ostrel
