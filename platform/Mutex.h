// The project's locks and their scoped guards, which clang's thread-safety analysis checks
// (-Wthread-safety): members marked OSTREL_GUARDED_BY(mu) may only be touched while a guard
// of `mu` is held, and functions marked OSTREL_REQUIRES(mu) only be called so. Every layer
// uses them (platform is the lowest). Under other compilers the annotations expand to nothing.
#pragma once

#include <condition_variable>
#include <mutex>
#include <shared_mutex>

#if defined(__clang__)
#define OSTREL_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define OSTREL_THREAD_ANNOTATION(x)
#endif

#define OSTREL_CAPABILITY(x) OSTREL_THREAD_ANNOTATION(capability(x))
#define OSTREL_SCOPED_CAPABILITY OSTREL_THREAD_ANNOTATION(scoped_lockable)
#define OSTREL_GUARDED_BY(x) OSTREL_THREAD_ANNOTATION(guarded_by(x))
#define OSTREL_PT_GUARDED_BY(x) OSTREL_THREAD_ANNOTATION(pt_guarded_by(x))
#define OSTREL_REQUIRES(...) OSTREL_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define OSTREL_REQUIRES_SHARED(...) OSTREL_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#define OSTREL_EXCLUDES(...) OSTREL_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define OSTREL_ACQUIRE(...) OSTREL_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define OSTREL_ACQUIRE_SHARED(...) OSTREL_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define OSTREL_RELEASE(...) OSTREL_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define OSTREL_RELEASE_SHARED(...) OSTREL_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define OSTREL_NO_THREAD_SAFETY_ANALYSIS OSTREL_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace ostrel {

// Constant-initialised, so a namespace-scope Mutex is ready before any static constructor runs.
class OSTREL_CAPABILITY("mutex") Mutex {
public:
    constexpr Mutex() = default;
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    void lock() OSTREL_ACQUIRE() { mu_.lock(); }
    void unlock() OSTREL_RELEASE() { mu_.unlock(); }

private:
    std::mutex mu_;
};

// Holds `mu` from construction to destruction. unlock() and lock() let a holder step out for
// a while (a model load, a condition wait); the destructor releases only what is held.
class OSTREL_SCOPED_CAPABILITY MutexLock {
public:
    explicit MutexLock(Mutex& mu) OSTREL_ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
    ~MutexLock() OSTREL_RELEASE() {
        if (held_) mu_.unlock();
    }
    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;

    void lock() OSTREL_ACQUIRE() {
        mu_.lock();
        held_ = true;
    }
    void unlock() OSTREL_RELEASE() {
        held_ = false;
        mu_.unlock();
    }

private:
    Mutex& mu_;
    bool held_ = true;
};

// A condition variable for Mutex; wait() is called with a held MutexLock. The analysis checks
// a lambda on its own, so a predicate that reads guarded members says that it runs under the
// lock: [this]() OSTREL_REQUIRES(mu_) { return ready_; }.
using CondVar = std::condition_variable_any;

// A reader/writer lock: many holders of ReaderLock at once, or one of WriterLock.
class OSTREL_CAPABILITY("mutex") SharedMutex {
public:
    SharedMutex() = default;
    SharedMutex(const SharedMutex&) = delete;
    SharedMutex& operator=(const SharedMutex&) = delete;

    void lock() OSTREL_ACQUIRE() { mu_.lock(); }
    void unlock() OSTREL_RELEASE() { mu_.unlock(); }
    void lockShared() OSTREL_ACQUIRE_SHARED() { mu_.lock_shared(); }
    void unlockShared() OSTREL_RELEASE_SHARED() { mu_.unlock_shared(); }

private:
    std::shared_mutex mu_;
};

// Holds `mu` shared from construction to destruction.
class OSTREL_SCOPED_CAPABILITY ReaderLock {
public:
    explicit ReaderLock(SharedMutex& mu) OSTREL_ACQUIRE_SHARED(mu) : mu_(mu) { mu_.lockShared(); }
    ~ReaderLock() OSTREL_RELEASE() { mu_.unlockShared(); }
    ReaderLock(const ReaderLock&) = delete;
    ReaderLock& operator=(const ReaderLock&) = delete;

private:
    SharedMutex& mu_;
};

// Holds `mu` exclusively from construction to destruction; unlock() ends the hold early.
class OSTREL_SCOPED_CAPABILITY WriterLock {
public:
    explicit WriterLock(SharedMutex& mu) OSTREL_ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
    ~WriterLock() OSTREL_RELEASE() {
        if (held_) mu_.unlock();
    }
    WriterLock(const WriterLock&) = delete;
    WriterLock& operator=(const WriterLock&) = delete;

    void unlock() OSTREL_RELEASE() {
        held_ = false;
        mu_.unlock();
    }

private:
    SharedMutex& mu_;
    bool held_ = true;
};

}  // namespace ostrel
