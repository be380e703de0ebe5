/*
 * Serialises jobs through one flag whose mutex is held only while the flag is checked or changed;
 * each hold remembers whether it took the flag, so releasing twice unlocks once.
 */
#include "server/engines/MediaGenerationLock.h"

namespace ostrel {

MediaGenerationLock& MediaGenerationLock::instance() {
    static MediaGenerationLock lock;
    return lock;
}

bool MediaGenerationLock::tryLock() {
    MutexLock guard(mutex_);
    if (held_) return false;
    held_ = true;
    return true;
}

bool MediaGenerationLock::lockUnless(const std::function<bool()>& stop) {
    MutexLock guard(mutex_);
    // A free lock wins over a stop: when both are true, the lock is taken.
    changed_.wait(guard, [&]() OSTREL_REQUIRES(mutex_) { return !held_ || stop(); });
    if (held_) return false;  // stopped while another job holds the lock
    held_ = true;
    return true;
}

void MediaGenerationLock::unlock() {
    {
        MutexLock guard(mutex_);
        held_ = false;
    }
    changed_.notify_all();
}

// Passing through the mutex lets a waiter that has just read its condition as false fall asleep
// before the notify, which it would otherwise miss.
void MediaGenerationLock::wakeWaiters() {
    { MutexLock guard(mutex_); }
    changed_.notify_all();
}

bool MediaGenerationHold::tryTake() {
    if (!held_) held_ = MediaGenerationLock::instance().tryLock();
    return held_;
}

bool MediaGenerationHold::takeUnless(const std::function<bool()>& stop) {
    if (!held_) held_ = MediaGenerationLock::instance().lockUnless(stop);
    return held_;
}

void MediaGenerationHold::release() {
    if (!held_) return;
    held_ = false;
    MediaGenerationLock::instance().unlock();
}

}  // namespace ostrel
