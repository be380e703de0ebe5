#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "foundation/LogCapture.h"
#include "server/instances/ReleaseWatcher.h"
#include "support/WaitUntil.h"

namespace ostrel {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(ReleaseWatcherLoop, NextPassWaitsTheIntervalAfterTheEndOfThePrevious) {
    std::mutex mutex;
    std::vector<Clock::time_point> starts;
    std::vector<Clock::time_point> ends;
    const Clock::time_point begun = Clock::now();
    ReleaseWatcher watcher(60ms, [&] {
        auto start = Clock::now();
        // The pass's own length, longer than the interval (what is measured, not an ordering).
        std::this_thread::sleep_for(80ms);
        std::lock_guard<std::mutex> guard(mutex);
        starts.push_back(start);
        ends.push_back(Clock::now());
    });
    watcher.start();
    EXPECT_TRUE(test::waitUntil([&] {
        std::lock_guard<std::mutex> guard(mutex);
        return starts.size() >= 3;
    }));
    watcher.stop();

    std::lock_guard<std::mutex> guard(mutex);
    ASSERT_GE(starts.size(), 2u);
    EXPECT_GE(starts[0] - begun, 60ms);
    for (size_t i = 1; i < starts.size(); ++i) EXPECT_GE(starts[i] - ends[i - 1], 60ms) << i;
}

TEST(ReleaseWatcherLoop, ErrorsAreLoggedAndTheLoopGoesOn) {
    test::LogCapture log(1);
    std::atomic<int> passes{0};
    ReleaseWatcher watcher(5ms, [&] {
        int n = ++passes;
        if (n == 1) throw std::runtime_error("pass failed");
        if (n == 2) throw 42;
    });
    watcher.start();
    EXPECT_TRUE(test::waitUntil([&] { return passes.load() >= 3; })) << "the loop ended after an error";
    watcher.stop();
    EXPECT_NE(log.text().find("[releaseWatcher] 예외: pass failed"), std::string::npos);
    EXPECT_NE(log.text().find("[releaseWatcher] 알 수 없는 예외"), std::string::npos);
}

TEST(ReleaseWatcherLoop, StopEndsAWaitAtOnceAndDestructionJoins) {
    std::atomic<int> passes{0};
    std::atomic<bool> destroyed{false};
    auto watcher = std::make_unique<ReleaseWatcher>(ReleaseWatcher::kDefaultInterval, [&] { ++passes; });
    watcher->start();
    ASSERT_TRUE(test::waitUntil([&] { return watcher->waitsBegun() == 1; }));
    // The 30 s wait is under way; its destruction must end it long before its time.
    std::jthread destroyer([&] {
        watcher.reset();
        destroyed = true;
    });
    EXPECT_TRUE(test::waitUntil([&] { return destroyed.load(); }, 10s));
    destroyer.join();
    EXPECT_EQ(passes.load(), 0);
}

}  // namespace
}  // namespace ostrel
