// Background jobs: model downloads and application-update downloads. Each kind keeps its
// progress records in one JobTable (key -> record under the table's own mutex), with the
// state as a JobStatus; every job runs on a thread that backgroundJobs() owns.
//
// A table's mutex is held only inside its own calls: never together with another table's,
// never with the model library's lock, and never during network or file input and output.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "platform/Mutex.h"

namespace ostrel {

// Where a job stands. The words are what the routes send.
enum class JobStatus {
    Downloading,   // "downloading"
    Verifying,     // "verifying"
    Extracting,    // "extracting"
    Completed,     // "completed"
    Ready,         // "ready"
    Failed,        // "failed"
    VerifyFailed,  // "verify_failed"
    Paused,        // "paused"
    Cancelled,     // "cancelled"
};

const char* jobStatusWord(JobStatus status);
std::ostream& operator<<(std::ostream& out, JobStatus status);

// True while the job's worker runs: downloading, verifying or extracting.
bool jobActive(JobStatus status);

// The threads of the background jobs, owned here and joined: a finished job's thread when the
// next job starts, every one by joinAll and by the destructor. The server never destroys it:
// the process ends with _exit (ProcessExit.h) while jobs may still run, and the tables and
// settings they use are never destroyed either.
class BackgroundJobs {
public:
    BackgroundJobs() = default;
    ~BackgroundJobs();
    BackgroundJobs(const BackgroundJobs&) = delete;
    BackgroundJobs& operator=(const BackgroundJobs&) = delete;

    // Runs `job` on a new thread. `job` must let no exception escape. Throws std::system_error
    // when no thread can be started.
    void start(std::function<void()> job);
    // Waits for every job started so far.
    void joinAll();

private:
    struct Job {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    void joinFinishedLocked() OSTREL_REQUIRES(mutex_);

    Mutex mutex_;
    std::list<Job> jobs_ OSTREL_GUARDED_BY(mutex_);
};

// The process-wide owner of the job threads.
BackgroundJobs& backgroundJobs();

// A job's thread could not be started; the text says why.
class JobStartError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// key -> record of one kind of job. `Record` has a `JobStatus status`. Records are replaced
// whole by a start or a recovery and are never erased while the server runs. Every change
// wakes the callers of awaitInactive.
template <class Record>
class JobTable {
public:
    // Calls change(record) under the lock when `key` has a record; false when it has none.
    template <class Change>
    bool update(const std::string& key, Change&& change) {
        MutexLock guard(mutex_);
        auto it = records_.find(key);
        if (it == records_.end()) return false;
        change(it->second);
        changed_.notify_all();
        return true;
    }

    // A copy of the key's record.
    std::optional<Record> find(const std::string& key) const {
        MutexLock guard(mutex_);
        auto it = records_.find(key);
        if (it == records_.end()) return std::nullopt;
        return it->second;
    }
    // A copy of the key's record; throws std::out_of_range when there is none.
    Record at(const std::string& key) const {
        MutexLock guard(mutex_);
        return records_.at(key);
    }

    bool active(const std::string& key) const {
        MutexLock guard(mutex_);
        return activeLocked(key);
    }
    // Waits until the key has no active record (true), or `timeout` passed first (false).
    bool awaitInactive(const std::string& key, std::chrono::milliseconds timeout) const {
        MutexLock guard(mutex_);
        return changed_.wait_for(guard, timeout, [&]() OSTREL_REQUIRES(mutex_) { return !activeLocked(key); });
    }

    // Puts `record` under `key` unless the key's record is active; false (and nothing changed) then.
    bool startIfIdle(const std::string& key, Record record) {
        MutexLock guard(mutex_);
        if (activeLocked(key)) return false;
        records_[key] = std::move(record);
        changed_.notify_all();
        return true;
    }
    // Puts `record` under `key` and runs `job` on backgroundJobs(). False (nothing changed, no
    // job) while the key's record is active. When no thread can be started, the record ends
    // Failed with errorMessage "failed to start the download: " + the reason, and JobStartError
    // with that text is thrown.
    template <class Job>
    bool startJob(const std::string& key, Record record, Job&& job) {
        if (!startIfIdle(key, std::move(record))) return false;
        try {
            backgroundJobs().start(std::forward<Job>(job));
        } catch (const std::system_error& e) {
            // Without a worker the record would stay active and refuse every later start.
            const std::string message = std::string("failed to start the download: ") + e.what();
            update(key, [&](Record& stuck) {
                stuck.status = JobStatus::Failed;
                stuck.errorMessage = message;
            });
            throw JobStartError(message);
        }
        return true;
    }
    void put(const std::string& key, Record record) {
        MutexLock guard(mutex_);
        records_[key] = std::move(record);
        changed_.notify_all();
    }

    // Copies of every record, in key order.
    std::vector<Record> list() const {
        MutexLock guard(mutex_);
        std::vector<Record> out;
        for (const auto& [key, record] : records_) out.push_back(record);
        return out;
    }

    size_t size() const {
        MutexLock guard(mutex_);
        return records_.size();
    }
    bool empty() const { return size() == 0; }
    void erase(const std::string& key) {
        MutexLock guard(mutex_);
        records_.erase(key);
        changed_.notify_all();
    }
    void clear() {
        MutexLock guard(mutex_);
        records_.clear();
        changed_.notify_all();
    }

private:
    bool activeLocked(const std::string& key) const OSTREL_REQUIRES(mutex_) {
        auto it = records_.find(key);
        return it != records_.end() && jobActive(it->second.status);
    }

    mutable Mutex mutex_;
    mutable CondVar changed_;
    std::map<std::string, Record> records_ OSTREL_GUARDED_BY(mutex_);
};

}  // namespace ostrel
