/*
 * Exercises the job runner and the keyed table of job records that sits on top of it. A job is
 * started under a key together with a record; the record's status decides whether the key is busy,
 * and changing the status through the table wakes those waiting for it. The last test fixes the
 * word and the activity of each status, on which starting and waiting both depend.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <string>

#include "server/models/BackgroundJobs.h"

namespace ostrel {
namespace {

// The default status is an active one, so a record put into the table as it stands blocks its key.
// The tests use runs as a mark to tell which record the table holds.
struct Record {
    JobStatus status = JobStatus::Downloading;
    std::string errorMessage;
    int runs = 0;
};

TEST(BackgroundJobs, JoinAllWaitsForEveryJobAndFinishedOnesAreReaped) {
    BackgroundJobs jobs;
    // Atomic because the jobs raise it from other threads while the test's own thread reads it.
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
    EXPECT_TRUE(table.active("a"));
    Record second;
    second.runs = 2;
    // The key is still active, so the call is refused as a whole: the job is not run and the
    // stored record keeps runs at 0 instead of 2.
    EXPECT_FALSE(table.startJob("a", second, [&] { ++ran; }));
    EXPECT_EQ(table.at("a").runs, 0);

    // The record's status is what counts, not whether the first job's function has returned.
    // Paused is inactive, so the next start is accepted and puts its own record in place.
    table.update("a", [](Record& r) { r.status = JobStatus::Paused; });
    EXPECT_FALSE(table.active("a"));
    EXPECT_TRUE(table.startJob("a", second, [&] { ++ran; }));
    EXPECT_EQ(table.at("a").runs, 2);
    // The table starts its jobs on the shared runner. Joining it makes the count final, and the
    // jobs refer to the local counter, so they must end before this scope does.
    backgroundJobs().joinAll();
    // Three starts were asked for and one was refused, which leaves two runs.
    EXPECT_EQ(ran.load(), 2);
    EXPECT_FALSE(table.update("b", [](Record&) {}));
}

// A change that ends the record's activity wakes awaitInactive long before its limit (two
// minutes asked, back within one); a record that stays active answers false at the limit.
TEST(JobTable, AwaitInactiveWakesWithTheChangeAndTimesOutWhileActive) {
    JobTable<Record> table;
    table.put("a", Record{});
    table.put("b", Record{});
    std::latch waiting(1);
    auto waiter = std::async(std::launch::async, [&] {
        waiting.count_down();
        return table.awaitInactive("a", std::chrono::minutes(2));
    });
    // Makes sure that the waiting thread is running before the status changes. It may not have
    // entered awaitInactive yet; then it finds the record inactive at once, and the result is the
    // same.
    waiting.wait();
    table.update("a", [](Record& r) { r.status = JobStatus::Cancelled; });
    // One minute is less than the two asked for, so a ready result can only come from the change,
    // not from the time limit.
    ASSERT_EQ(waiter.wait_for(std::chrono::minutes(1)), std::future_status::ready);
    EXPECT_TRUE(waiter.get());

    EXPECT_FALSE(table.awaitInactive("b", std::chrono::milliseconds(50)));
    EXPECT_TRUE(table.active("b"));
    EXPECT_TRUE(table.awaitInactive("none", std::chrono::milliseconds(0)));  // no record: not active
}

TEST(JobStatus, WordsAndActivity) {
    struct Case {
        JobStatus status;
        const char* word;
        bool active;
    };
    // Three statuses are active: downloading, verifying and extracting. Paused and the failures
    // are not, which is what lets a job be started again under the same key.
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
