#include "server/models/BackgroundJobs.h"

namespace ostrel {

const char* jobStatusWord(JobStatus status) {
    switch (status) {
        case JobStatus::Downloading: return "downloading";
        case JobStatus::Verifying: return "verifying";
        case JobStatus::Extracting: return "extracting";
        case JobStatus::Completed: return "completed";
        case JobStatus::Ready: return "ready";
        case JobStatus::Failed: return "failed";
        case JobStatus::VerifyFailed: return "verify_failed";
        case JobStatus::Paused: return "paused";
        case JobStatus::Cancelled: return "cancelled";
    }
    return "failed";
}

std::ostream& operator<<(std::ostream& out, JobStatus status) { return out << jobStatusWord(status); }

bool jobActive(JobStatus status) {
    return status == JobStatus::Downloading || status == JobStatus::Verifying || status == JobStatus::Extracting;
}

BackgroundJobs::~BackgroundJobs() { joinAll(); }

void BackgroundJobs::start(std::function<void()> job) {
    MutexLock guard(mutex_);
    joinFinishedLocked();
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::thread thread([job = std::move(job), done] {
        job();
        done->store(true);
    });
    jobs_.push_back(Job{std::move(thread), std::move(done)});
}

void BackgroundJobs::joinFinishedLocked() {
    for (auto it = jobs_.begin(); it != jobs_.end();) {
        if (!it->done->load()) {
            ++it;
            continue;
        }
        it->thread.join();  // its body has returned
        it = jobs_.erase(it);
    }
}

void BackgroundJobs::joinAll() {
    std::list<Job> jobs;
    {
        MutexLock guard(mutex_);
        jobs.swap(jobs_);
    }
    for (Job& job : jobs) job.thread.join();
}

BackgroundJobs& backgroundJobs() {
    static BackgroundJobs jobs;
    return jobs;
}

}  // namespace ostrel
