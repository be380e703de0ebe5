#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "InstancesTestSupport.h"
#include "server/engines/NuvikException.h"
#include "server/foundation/Clock.h"
#include "server/instances/Nuvik.h"

namespace ostrel {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class NuvikRecord : public ::testing::Test {
protected:
    NuvikRecord() : nuvik(Nuvik::create()) { nuvik->config.nuvikId = "n1"; }

    // Loads a scripted engine through createEngine, installs it and begins a run.
    void startRun() {
        ASSERT_TRUE(nuvik->installEngine(nuvik->loadEngine()));
        ASSERT_TRUE(nuvik->tryMarkRunning());
    }

    test::ScriptedEngines engines;
    std::shared_ptr<Nuvik> nuvik;
};

TEST_F(NuvikRecord, NewRecordIsIdleWithoutEngine) {
    EXPECT_EQ(nuvik->state.load(), kNuvikIdle);
    EXPECT_FALSE(nuvik->engine);
    EXPECT_EQ(nuvik->config.type, "fake");
    EXPECT_EQ(nuvik->config.familyType, "LLM");
    EXPECT_TRUE(nuvik->config.modelLoadConfig.modelProperties.is_object());
    EXPECT_EQ(nuvik->config.contextConfig.maxTokens, 256);
}

TEST_F(NuvikRecord, TryMarkRunningNeedsAnEngineAndAnIdleState) {
    EXPECT_FALSE(nuvik->tryMarkRunning());
    EXPECT_EQ(nuvik->state.load(), kNuvikIdle);

    ASSERT_TRUE(nuvik->installEngine(engines.make()));
    nuvik->stopRequested = true;
    EXPECT_TRUE(nuvik->tryMarkRunning());
    EXPECT_EQ(nuvik->state.load(), kNuvikRunning);
    EXPECT_FALSE(nuvik->stopRequested.load());
    EXPECT_FALSE(nuvik->tryMarkRunning());  // already running

    nuvik->state = kNuvikLoading;
    EXPECT_FALSE(nuvik->tryMarkRunning());
    EXPECT_EQ(nuvik->state.load(), kNuvikLoading);
}

TEST_F(NuvikRecord, ExactlyOneOfTwoThreadsWinsEachRound) {
    ASSERT_TRUE(nuvik->installEngine(engines.make()));
    for (int round = 0; round < 300; ++round) {
        std::atomic<bool> go{false};
        std::atomic<int> wins{0};
        auto contender = [&] {
            while (!go.load()) {
            }
            if (nuvik->tryMarkRunning()) ++wins;
        };
        std::thread a(contender);
        std::thread b(contender);
        go = true;
        a.join();
        b.join();
        ASSERT_EQ(wins.load(), 1) << "round " << round;
        nuvik->markIdle();
    }
}

TEST_F(NuvikRecord, InstallEngineRefusalsDestroyTheGivenEngineAndKeepTheInstalledOne) {
    ASSERT_TRUE(nuvik->installEngine(engines.make()));
    NuvikEngine* installed = nuvik->engine.get();
    EXPECT_GT(nuvik->startedAt.load(), 0);

    EXPECT_FALSE(nuvik->installEngine(engines.make()));  // one is installed already
    EXPECT_EQ(engines.probe->destroyed.load(), 1);
    EXPECT_EQ(nuvik->engine.get(), installed);

    ASSERT_TRUE(nuvik->tryMarkRunning());
    ASSERT_TRUE(nuvik->unload() == false);
    nuvik->engine.reset();  // a busy instance without engine: install is still refused
    EXPECT_FALSE(nuvik->installEngine(engines.make()));
    EXPECT_EQ(nuvik->state.load(), kNuvikRunning);
    EXPECT_FALSE(nuvik->engine);
}

TEST_F(NuvikRecord, InstallEngineEndsTheLoadingState) {
    nuvik->state = kNuvikLoading;
    ASSERT_TRUE(nuvik->installEngine(engines.make()));
    EXPECT_EQ(nuvik->state.load(), kNuvikIdle);
    EXPECT_EQ(nuvik->startedAt.load(), nuvik->lastActiveAt.load());
}

TEST_F(NuvikRecord, MarkIdleSetsTheWallClockTime) {
    startRun();
    nuvik->lastActiveAt = 1;
    const int64_t before = nowMs();
    nuvik->markIdle();
    EXPECT_EQ(nuvik->state.load(), kNuvikIdle);
    EXPECT_GE(nuvik->lastActiveAt.load(), before);
    EXPECT_LE(nuvik->lastActiveAt.load(), nowMs());

    // The guard form accepts no instance.
    Nuvik::markIdle(nullptr);
    ASSERT_TRUE(nuvik->tryMarkRunning());
    Nuvik::markIdle(nuvik.get());
    EXPECT_EQ(nuvik->state.load(), kNuvikIdle);
}

TEST_F(NuvikRecord, RequestStopActsOnlyOnABusyInstance) {
    ASSERT_TRUE(nuvik->installEngine(engines.make()));
    EXPECT_FALSE(nuvik->requestStop());
    EXPECT_EQ(nuvik->state.load(), kNuvikIdle);
    EXPECT_FALSE(nuvik->stopRequested.load());
    EXPECT_EQ(engines.probe->aborts.load(), 0);

    ASSERT_TRUE(nuvik->tryMarkRunning());
    EXPECT_TRUE(nuvik->requestStop());
    EXPECT_EQ(nuvik->state.load(), kNuvikStopping);
    EXPECT_TRUE(nuvik->stopRequested.load());
    EXPECT_TRUE(nuvik->requestStop());  // stays stopping
    EXPECT_EQ(nuvik->state.load(), kNuvikStopping);
    EXPECT_EQ(engines.probe->aborts.load(), 2);
}

TEST_F(NuvikRecord, IsDecisionIsCaseSensitive) {
    nuvik->config.familyType = "decision";
    EXPECT_FALSE(nuvik->isDecision());
    nuvik->config.familyType = "DECISION";
    EXPECT_TRUE(nuvik->isDecision());
}

TEST_F(NuvikRecord, UnloadResetsAnIdleInstanceAndRefusesABusyOne) {
    nuvik->conversationId = "c1";
    nuvik->inTokens = 5;
    nuvik->sessionOutputTokens = 7;
    nuvik->generationIndex = 3;
    nuvik->lastResponseId = "msg-1";
    EXPECT_TRUE(nuvik->unload());  // no engine: still reset
    EXPECT_EQ(nuvik->conversationId, "");
    EXPECT_EQ(nuvik->inTokens.load(), 0);
    EXPECT_EQ(nuvik->sessionOutputTokens.load(), 0);
    EXPECT_EQ(nuvik->generationIndex, 0);
    EXPECT_EQ(nuvik->lastResponseId, "");

    startRun();
    nuvik->totalOutputTokens = 9;
    EXPECT_FALSE(nuvik->unload());
    EXPECT_TRUE(nuvik->engine);
    EXPECT_EQ(nuvik->totalOutputTokens.load(), 9);
    nuvik->markIdle();
    EXPECT_TRUE(nuvik->unload());
    EXPECT_FALSE(nuvik->engine);
    EXPECT_EQ(engines.probe->destroyed.load(), 1);
    EXPECT_EQ(nuvik->startedAt.load(), 0);
    EXPECT_EQ(nuvik->lastActiveAt.load(), 0);
}

TEST_F(NuvikRecord, LoadEngineRefusesALocalInstanceWithoutModelFiles) {
    nuvik->config.type = "local";
    try {
        nuvik->loadEngine();
        FAIL() << "no exception";
    } catch (const NuvikException& e) {
        EXPECT_EQ(e.code, 5);
        EXPECT_STREQ(e.what(), "model not found: cannot find the model files in the model folder");
    }
    EXPECT_EQ(engines.probe->created.load(), 0);

    nuvik->config.type = "fake";
    nuvik->config.familyType = "IMAGE";
    std::unique_ptr<NuvikEngine> engine = nuvik->loadEngine();
    ASSERT_TRUE(engine);
    EXPECT_EQ(engine->fileStore, &nuvik->fileStore);
    EXPECT_EQ(engines.probe->lastFamily, "IMAGE");
    EXPECT_FALSE(nuvik->engine);  // not installed by loading
}

TEST_F(NuvikRecord, LoadEngineDestroysAnEngineThatFailedToLoad) {
    nuvik->config.type = "local";
    nuvik->config.modelPath = nuvik->config.modelLoadConfig.modelPath = "/m/x.gguf";
    engines.probe->failLoad = true;
    EXPECT_THROW(nuvik->loadEngine(), NuvikException);
    EXPECT_EQ(engines.probe->created.load(), 1);
    EXPECT_EQ(engines.probe->destroyed.load(), 1);
    EXPECT_EQ(engines.probe->lastModelPath, "/m/x.gguf");
}

TEST_F(NuvikRecord, StopAndWaitOnAnIdleInstanceReturnsAtOnce) {
    ASSERT_TRUE(nuvik->installEngine(engines.make()));
    EXPECT_TRUE(nuvik->stopAndWait(5000));
    EXPECT_FALSE(nuvik->stopRequested.load());
    EXPECT_EQ(engines.probe->aborts.load(), 0);
}

TEST_F(NuvikRecord, StopAndWaitReturnsSoonAfterTheGenerationEnds) {
    startRun();
    std::thread generation([&] {
        while (!engines.probe->aborted.load()) std::this_thread::sleep_for(1ms);
        std::this_thread::sleep_for(90ms);
        nuvik->markIdle();
    });
    const auto start = Clock::now();
    EXPECT_TRUE(nuvik->stopAndWait(5000));
    const auto waited = Clock::now() - start;
    generation.join();
    EXPECT_GE(waited, 90ms);
    EXPECT_LT(waited, 2000ms);
    EXPECT_EQ(nuvik->state.load(), kNuvikIdle);
}

TEST_F(NuvikRecord, StopAndWaitTimesOutWhenTheGenerationIgnoresTheAbort) {
    engines.probe->ignoreAbort = true;
    startRun();
    auto start = Clock::now();
    EXPECT_FALSE(nuvik->stopAndWait(0));  // one look, no wait
    EXPECT_LT(Clock::now() - start, 1000ms);

    start = Clock::now();
    EXPECT_FALSE(nuvik->stopAndWait(120));
    EXPECT_GE(Clock::now() - start, 120ms);
    // Nothing undone: the owner still ends the run.
    EXPECT_EQ(nuvik->state.load(), kNuvikStopping);
    EXPECT_TRUE(nuvik->stopRequested.load());
    nuvik->markIdle();
    EXPECT_EQ(nuvik->state.load(), kNuvikIdle);
}

TEST_F(NuvikRecord, AfterGenerateKeepsTheEngineUntilTheRunEnds) {
    nuvik->config.familyType = "IMAGE";
    nuvik->config.modelLoadConfig.nuvikProperties = {{"release_policy", "after_generate"}};
    startRun();
    nuvik->conversationId = "c";
    nuvik->releaseAfterGenerate("n1");
    // Never running without an engine.
    EXPECT_EQ(nuvik->state.load(), kNuvikRunning);
    EXPECT_TRUE(nuvik->engine);
    EXPECT_FALSE(nuvik->tryMarkRunning());

    nuvik->markIdle();
    EXPECT_EQ(nuvik->state.load(), kNuvikIdle);
    EXPECT_FALSE(nuvik->engine);
    EXPECT_EQ(engines.probe->destroyed.load(), 1);
    EXPECT_EQ(nuvik->conversationId, "");
    EXPECT_EQ(nuvik->lastActiveAt.load(), 0);

    // The next run keeps its engine after its own end.
    ASSERT_TRUE(nuvik->installEngine(engines.make()));
    ASSERT_TRUE(nuvik->tryMarkRunning());
    nuvik->markIdle();
    EXPECT_TRUE(nuvik->engine);
}

TEST_F(NuvikRecord, OtherPoliciesIgnoreTheAfterGenerateRelease) {
    nuvik->config.familyType = "IMAGE";  // idle:10 by default
    startRun();
    nuvik->releaseAfterGenerate("n1");
    nuvik->markIdle();
    EXPECT_TRUE(nuvik->engine);
}

}  // namespace
}  // namespace ostrel
