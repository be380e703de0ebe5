/*
 * Covers running work on background threads, the keyed table that permits one active job per key,
 * and the status words. The table decides from the status stored in a record, and its jobs run on
 * the shared backgroundJobs(), which has to be joined before their effects are read.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "server/models/BackgroundJobs.h"

namespace ostrel {
namespace {

struct Record {
    JobStatus status = JobStatus::Downloading;
    std::string errorMessage;
    // Tells the records apart: 0 for the first, 2 for the second.
    int runs = 0;
};

TEST(BackgroundJobs, JoinAllWaitsForEveryJobAndFinishedOnesAreReaped) {
    BackgroundJobs jobs;
    std::atomic<int> ran{0};
    for (int i = 0; i < 8; ++i) jobs.start([&] { ++ran; });
    jobs.joinAll();
    EXPECT_EQ(ran.load(), 8);
    jobs.start([&] { ++ran; });
    // The destructor joins what is left.
}

TEST(JobTable, StartJobRefusesWhileActiveAndReplacesAFinishedRecord) {
    JobTable<Record> table;
    std::atomic<int> ran{0};
    EXPECT_TRUE(table.startJob("a", Record{}, [&] { ++ran; }));
    // Activity follows the record's status, not the thread: the job may have finished already, yet
    // its status is still Downloading.
    EXPECT_TRUE(table.active("a"));
    Record second;
    second.runs = 2;
    EXPECT_FALSE(table.startJob("a", second, [&] { ++ran; }));
    // A refused start must leave the stored record as it was.
    EXPECT_EQ(table.at("a").runs, 0);

    table.update("a", [](Record& r) { r.status = JobStatus::Paused; });
    EXPECT_FALSE(table.active("a"));
    EXPECT_TRUE(table.startJob("a", second, [&] { ++ran; }));
    EXPECT_EQ(table.at("a").runs, 2);
    // Joining also ends the jobs' use of ran before it leaves scope. The count of 2 shows that the
    // refused job never ran.
    backgroundJobs().joinAll();
    EXPECT_EQ(ran.load(), 2);
    EXPECT_FALSE(table.update("b", [](Record&) {}));
}

TEST(JobStatus, WordsAndActivity) {
    struct Case {
        JobStatus status;
        const char* word;
        bool active;
    };
    const Case cases[] = {
        {JobStatus::Downloading, "downloading", true}, {JobStatus::Verifying, "verifying", true},
        {JobStatus::Extracting, "extracting", true},   {JobStatus::Completed, "completed", false},
        {JobStatus::Ready, "ready", false},            {JobStatus::Failed, "failed", false},
        {JobStatus::VerifyFailed, "verify_failed", false}, {JobStatus::Paused, "paused", false},
        {JobStatus::Cancelled, "cancelled", false},
    };
    for (const Case& c : cases) {
        EXPECT_STREQ(jobStatusWord(c.status), c.word);
        EXPECT_EQ(jobActive(c.status), c.active) << c.word;
    }
}

}  // namespace
}  // namespace ostrel
