/*
 * Follows one instance record through its life: an engine is loaded, then installed, a RunClaim
 * holds the record for a run, and releasing the claim returns it to idle, with stop, unload and
 * release-after-generate as side paths. Scripted engines share a probe that counts creations,
 * destructions and aborts and lets a test hold or fail a load. Where the public calls do not give
 * a wanted state, tests write it through fields(). Tests of waiting first watch a probe or record
 * value until the other thread has reached the right point, since acting earlier would check
 * nothing.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "InstancesTestSupport.h"
#include "server/engines/NuvikException.h"
#include "server/foundation/Clock.h"
#include "server/instances/Nuvik.h"
#include "support/NuvikFields.h"
#include "support/WaitUntil.h"

namespace ostrel {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The engine installed now; null without one.
NuvikEngine* installedEngine(Nuvik& nuvik) {
    // The callback does not run without an engine, which leaves found null. The pointer outlives
    // the callback, so it serves to compare identity and holds good just until the engine is
    // destroyed.
    NuvikEngine* found = nullptr;
    nuvik.withEngine(LoadWait::Skip, false, [&](NuvikEngine& engine, bool) { found = &engine; });
    return found;
}

class NuvikRecord : public ::testing::Test {
protected:
    NuvikRecord() : nuvik(Nuvik::create()) {
        editConfig(nuvik, [](NuvikConfig& c) { c.nuvikId = "n1"; });
    }

    // Loads a scripted engine through createEngine, installs it and begins a run.
    void startRun() {
        // A failed ASSERT in here ends this helper, not the test that called it. The claim is kept
        // in the fixture's run, because a claim that goes out of scope ends its run.
        ASSERT_TRUE(nuvik->installEngine(nuvik->loadEngine()));
        ASSERT_TRUE(run = claimLoaded());
    }
    RunClaim claimLoaded() { return claimWithoutLoad(*nuvik); }

    // Members are destroyed in reverse order: run ends first, while the instance is still there,
    // then the instance goes, and the source of the scripted engines last.
    test::ScriptedEngines engines;
    std::shared_ptr<Nuvik> nuvik;
    RunClaim run;
};

TEST_F(NuvikRecord, NewRecordIsIdleWithoutEngine) {
    EXPECT_EQ(nuvik->state(), kNuvikIdle);
    EXPECT_FALSE(nuvik->status().loaded);
    // This default type is what lets these tests load without model files; a "local" instance
    // without them is refused.
    EXPECT_EQ(nuvik->config()->type, "fake");
    EXPECT_EQ(nuvik->config()->familyType, "LLM");
    EXPECT_TRUE(nuvik->config()->modelLoadConfig.modelProperties.is_object());
    EXPECT_EQ(nuvik->config()->contextConfig.maxTokens, 256);
}

TEST_F(NuvikRecord, ClaimNeedsAnEngineAndAnIdleState) {
    EXPECT_FALSE(claimLoaded());
    EXPECT_EQ(nuvik->state(), kNuvikIdle);

    ASSERT_TRUE(nuvik->installEngine(engines.make()));
    {
        RunClaim stopped = claimLoaded();  // a run asked to stop leaves the flag set
        ASSERT_TRUE(nuvik->requestStop());
    }
    EXPECT_TRUE(nuvik->stopRequested());
    // The stopped claim has gone out of scope and ended its run, but the flag is still set. The
    // new claim has to clear it, or the new run would look stopped from its start.
    EXPECT_TRUE(run = claimLoaded());
    EXPECT_EQ(nuvik->state(), kNuvikRunning);
    EXPECT_FALSE(nuvik->stopRequested());
    EXPECT_FALSE(claimLoaded());  // already running

    // Loading is written straight into the record, as no load is in progress. A claim that may not
    // load is refused in this state instead of waiting.
    fields(nuvik).state = kNuvikLoading;
    EXPECT_FALSE(claimLoaded());
    EXPECT_EQ(nuvik->state(), kNuvikLoading);
}

TEST_F(NuvikRecord, ExactlyOneOfTwoThreadsWinsEachRound) {
    ASSERT_TRUE(nuvik->installEngine(engines.make()));
    for (int round = 0; round < 300; ++round) {
        std::atomic<bool> go{false};
        std::atomic<int> wins{0};
        // The claims live outside the threads. A claim local to a thread would end its run when
        // that thread finishes, and the slower thread could then win the same round too, giving 2
        // wins.
        RunClaim claims[2];
        auto contender = [&](RunClaim& mine) {
            while (!go.load()) {
            }
            if ((mine = claimLoaded())) ++wins;
        };
        std::thread a(contender, std::ref(claims[0]));
        std::thread b(contender, std::ref(claims[1]));
        go = true;
        a.join();
        b.join();
        ASSERT_EQ(wins.load(), 1) << "round " << round;
        claims[0].release();
        claims[1].release();
    }
}

TEST_F(NuvikRecord, InstallEngineRefusalsDestroyTheGivenEngineAndKeepTheInstalledOne) {
    ASSERT_TRUE(nuvik->installEngine(engines.make()));
    NuvikEngine* installed = installedEngine(*nuvik);
    EXPECT_GT(nuvik->status().startedAt, 0);

    EXPECT_FALSE(nuvik->installEngine(engines.make()));  // one is installed already
    // installEngine owns what it is given even when it refuses: the second engine is destroyed,
    // the first is untouched.
    EXPECT_EQ(engines.probe->destroyed.load(), 1);
    EXPECT_EQ(installedEngine(*nuvik), installed);

    ASSERT_TRUE(run = claimLoaded());
    ASSERT_TRUE(nuvik->unload() == false);
    // With the engine taken out, the refusal can come from the running state alone. unload has
    // just refused to do this, so the field is cleared directly.
    fields(nuvik).engine.reset();  // a busy instance without engine: install is still refused
    EXPECT_FALSE(nuvik->installEngine(engines.make()));
    EXPECT_EQ(nuvik->state(), kNuvikRunning);
    EXPECT_FALSE(nuvik->status().loaded);
}

TEST_F(NuvikRecord, InstallEngineEndsTheLoadingState) {
    fields(nuvik).state = kNuvikLoading;
    ASSERT_TRUE(nuvik->installEngine(engines.make()));
    EXPECT_EQ(nuvik->state(), kNuvikIdle);
    EXPECT_EQ(nuvik->status().startedAt, nuvik->status().lastActiveAt);
}

TEST_F(NuvikRecord, MarkIdleSetsTheWallClockTime) {
    startRun();
    // The claim has just set this time itself. Without a low value planted here, a release that
    // failed to set it could still pass when before falls in the same millisecond.
    fields(nuvik).lastActiveAt = 1;
    const int64_t before = nowMs();
    run.release();
    EXPECT_EQ(nuvik->state(), kNuvikIdle);
    EXPECT_GE(nuvik->status().lastActiveAt, before);
    EXPECT_LE(nuvik->status().lastActiveAt, nowMs());

    // An empty claim releases nothing.
    RunClaim().release();
    ASSERT_TRUE(run = claimLoaded());
    RunClaim moved = std::move(run);
    // After the move run is empty, so this release must not end the run that moved now owns.
    run.release();
    EXPECT_EQ(nuvik->state(), kNuvikRunning);
    moved.release();
    EXPECT_EQ(nuvik->state(), kNuvikIdle);
}

TEST_F(NuvikRecord, RequestStopActsOnlyOnABusyInstance) {
    ASSERT_TRUE(nuvik->installEngine(engines.make()));
    EXPECT_FALSE(nuvik->requestStop());
    EXPECT_EQ(nuvik->state(), kNuvikIdle);
    EXPECT_FALSE(nuvik->stopRequested());
    EXPECT_EQ(engines.probe->aborts.load(), 0);

    ASSERT_TRUE(run = claimLoaded());
    EXPECT_TRUE(nuvik->requestStop());
    EXPECT_EQ(nuvik->state(), kNuvikStopping);
    EXPECT_TRUE(nuvik->stopRequested());
    // A repeated request is not swallowed: it reaches the engine again, hence 2 aborts in total
    // below.
    EXPECT_TRUE(nuvik->requestStop());  // stays stopping
    EXPECT_EQ(nuvik->state(), kNuvikStopping);
    EXPECT_EQ(engines.probe->aborts.load(), 2);
}

TEST_F(NuvikRecord, IsDecisionIsCaseSensitive) {
    editConfig(nuvik, [&](NuvikConfig& c) { c.familyType = "decision"; });
    EXPECT_FALSE(nuvik->isDecision());
    editConfig(nuvik, [&](NuvikConfig& c) { c.familyType = "DECISION"; });
    EXPECT_TRUE(nuvik->isDecision());
}

TEST_F(NuvikRecord, UnloadResetsAnIdleInstanceAndRefusesABusyOne) {
    nuvik->switchConversation("c1");
    fields(nuvik).inTokens = 5;  // no operation counts input tokens
    nuvik->addOutputTokens(7);
    for (int i = 0; i < 3; ++i) nuvik->finishResponse("msg-1");
    // True tells that the record was reset, not that an engine was removed. False is the answer of
    // a busy instance, whose engine and counts stay.
    EXPECT_TRUE(nuvik->unload());  // no engine: still reset
    EXPECT_EQ(nuvik->status().conversationId, "");
    EXPECT_EQ(nuvik->status().inTokens, 0);
    EXPECT_EQ(nuvik->status().sessionOutputTokens, 0);
    EXPECT_EQ(nuvik->status().generationIndex, 0);
    EXPECT_EQ(nuvik->status().lastResponseId, "");

    startRun();
    nuvik->addOutputTokens(9);
    EXPECT_FALSE(nuvik->unload());
    EXPECT_TRUE(nuvik->status().loaded);
    EXPECT_EQ(nuvik->status().totalOutputTokens, 9);
    run.release();
    EXPECT_TRUE(nuvik->unload());
    EXPECT_FALSE(nuvik->status().loaded);
    EXPECT_EQ(engines.probe->destroyed.load(), 1);
    EXPECT_EQ(nuvik->status().startedAt, 0);
    EXPECT_EQ(nuvik->status().lastActiveAt, 0);
}

TEST_F(NuvikRecord, LoadEngineRefusesALocalInstanceWithoutModelFiles) {
    editConfig(nuvik, [&](NuvikConfig& c) { c.type = "local"; });
    try {
        nuvik->loadEngine();
        FAIL() << "no exception";
    } catch (const NuvikException& e) {
        EXPECT_EQ(e.code, 5);
        EXPECT_STREQ(e.what(), "model not found: cannot find the model files in the model folder");
    }
    // The model files are checked before an engine is built, so there is none to destroy.
    EXPECT_EQ(engines.probe->created.load(), 0);

    editConfig(nuvik, [&](NuvikConfig& c) {
        c.type = "fake";
        c.familyType = "IMAGE";
    });
    std::unique_ptr<NuvikEngine> engine = nuvik->loadEngine();
    ASSERT_TRUE(engine);
    EXPECT_EQ(engine->fileStore, &nuvik->fileStore());
    EXPECT_EQ(engines.probe->lastFamily, "IMAGE");
    EXPECT_FALSE(nuvik->status().loaded);  // not installed by loading
}

TEST_F(NuvikRecord, LoadEngineDestroysAnEngineThatFailedToLoad) {
    editConfig(nuvik, [&](NuvikConfig& c) {
        c.type = "local";
        c.modelPath = c.modelLoadConfig.modelPath = "/m/x.gguf";
    });
    engines.probe->failLoad = true;
    EXPECT_THROW(nuvik->loadEngine(), NuvikException);
    // Here a path is given, so an engine is built and fails in its load. Equal counts show that it
    // is destroyed when the exception leaves loadEngine.
    EXPECT_EQ(engines.probe->created.load(), 1);
    EXPECT_EQ(engines.probe->destroyed.load(), 1);
    EXPECT_EQ(engines.probe->lastModelPath, "/m/x.gguf");
}

TEST_F(NuvikRecord, StopAndWaitOnAnIdleInstanceReturnsAtOnce) {
    ASSERT_TRUE(nuvik->installEngine(engines.make()));
    EXPECT_TRUE(nuvik->stopAndWait(5000));
    EXPECT_FALSE(nuvik->stopRequested());
    EXPECT_EQ(engines.probe->aborts.load(), 0);
}

TEST_F(NuvikRecord, StopAndWaitReturnsSoonAfterTheGenerationEnds) {
    startRun();
    std::atomic<bool> released{false};
    std::jthread generation([&] {
        test::waitUntil([&] { return engines.probe->aborted.load(); });
        // A window in which nothing may happen: stopAndWait does not return while the run is held.
        std::this_thread::sleep_for(90ms);
        // Set before the release, because stopAndWait may return the moment the run ends; in the
        // other order the check below could fail although the wait was correct.
        released = true;
        run.release();
    });
    EXPECT_TRUE(nuvik->stopAndWait(5000));
    EXPECT_TRUE(released.load()) << "stopAndWait returned while the generation still ran";
    generation.join();
    EXPECT_EQ(nuvik->state(), kNuvikIdle);
}

// The end of the run wakes stopAndWait, however the run ends, long before its limit: the
// waiter is asked for a limit of two minutes and has to be back within one.
TEST_F(NuvikRecord, StopAndWaitWakesWhenTheRunEnds) {
    for (const bool releaseAtEnd : {false, true}) {
        SCOPED_TRACE(releaseAtEnd ? "the end unloads" : "a plain end");
        if (releaseAtEnd) {
            editConfig(nuvik, [&](NuvikConfig& c) {
                c.familyType = "IMAGE";
                c.modelLoadConfig.nuvikProperties = {{"release_policy", "after_generate"}};
            });
        }
        // The plain end leaves its engine installed, so the second round uses it again and then
        // unloads it.
        if (!nuvik->status().loaded) ASSERT_TRUE(nuvik->installEngine(engines.make()));
        ASSERT_TRUE(run = claimLoaded());
        if (releaseAtEnd) nuvik->releaseAfterGenerate("n1");
        auto waiter = std::async(std::launch::async, [&] { return nuvik->stopAndWait(120000); });
        // The flag is set from inside stopAndWait, so the run ends after the waiter has begun.
        // Releasing earlier could let it find an idle instance and return without any wake-up.
        ASSERT_TRUE(test::waitUntil([&] { return nuvik->stopRequested(); }));
        run.release();
        ASSERT_EQ(waiter.wait_for(60s), std::future_status::ready);
        EXPECT_TRUE(waiter.get());
        EXPECT_EQ(nuvik->state(), kNuvikIdle);
        EXPECT_EQ(nuvik->status().loaded, !releaseAtEnd);
    }
}

TEST_F(NuvikRecord, StopAndWaitTimesOutWhenTheGenerationIgnoresTheAbort) {
    engines.probe->ignoreAbort = true;
    startRun();
    auto start = Clock::now();
    EXPECT_FALSE(nuvik->stopAndWait(0));  // one look, no wait
    EXPECT_LT(Clock::now() - start, 1000ms);

    start = Clock::now();
    // The test holds the run itself, so the wait can end only by its limit, and false must not
    // come before the 120 ms asked for.
    EXPECT_FALSE(nuvik->stopAndWait(120));
    EXPECT_GE(Clock::now() - start, 120ms);
    // Nothing undone: the owner still ends the run.
    EXPECT_EQ(nuvik->state(), kNuvikStopping);
    EXPECT_TRUE(nuvik->stopRequested());
    run.release();
    EXPECT_EQ(nuvik->state(), kNuvikIdle);
}

TEST_F(NuvikRecord, AfterGenerateKeepsTheEngineUntilTheRunEnds) {
    editConfig(nuvik, [&](NuvikConfig& c) {
        c.familyType = "IMAGE";
        c.modelLoadConfig.nuvikProperties = {{"release_policy", "after_generate"}};
    });
    nuvik->switchConversation("c");
    startRun();
    // This call just marks the run. The engine is not touched until the claim is released, so code
    // still using it inside the run keeps a live engine.
    nuvik->releaseAfterGenerate("n1");
    // Never running without an engine.
    EXPECT_EQ(nuvik->state(), kNuvikRunning);
    EXPECT_TRUE(nuvik->status().loaded);
    EXPECT_FALSE(claimLoaded());

    run.release();
    EXPECT_EQ(nuvik->state(), kNuvikIdle);
    EXPECT_FALSE(nuvik->status().loaded);
    EXPECT_EQ(engines.probe->destroyed.load(), 1);
    // The release does a full unload, which resets the record, so lastActiveAt ends at 0 and not
    // at the time the run ended.
    EXPECT_EQ(nuvik->status().conversationId, "");
    EXPECT_EQ(nuvik->status().lastActiveAt, 0);

    // The next run keeps its engine after its own end.
    ASSERT_TRUE(nuvik->installEngine(engines.make()));
    ASSERT_TRUE(run = claimLoaded());
    // The policy is still after_generate, but releaseAfterGenerate was not called for this run:
    // the mark belongs to one run and is gone with it.
    run.release();
    EXPECT_TRUE(nuvik->status().loaded);
}

TEST_F(NuvikRecord, OtherPoliciesIgnoreTheAfterGenerateRelease) {
    editConfig(nuvik, [](NuvikConfig& c) { c.familyType = "IMAGE"; });  // idle:10 by default
    startRun();
    nuvik->releaseAfterGenerate("n1");
    run.release();
    EXPECT_TRUE(nuvik->status().loaded);
}

// One row per way a claim can go: what the instance holds, what the request asks, what the
// loader does, and what the claim and the instance look like afterwards.
TEST(RunClaimTable, EveryOutcome) {
    struct Row {
        const char* name;
        bool engineInstalled;
        int32_t state;
        const char* heldConversation;
        bool loadEngine;
        // No value means that the request sets no conversation rule, so an instance holding c1 can
        // be claimed and keeps c1.
        std::optional<std::string> conversation;
        bool takeOver;
        bool loadFails;
        // expected
        ClaimOutcome outcome;
        bool loaded;
        // True when an installed engine changes conversation. One given along with a load does not
        // count: going from "old" to c1 by loading leaves this false.
        bool switched;
        // The conversation that stood in the way, reported when the claim is refused as occupied
        // or takes over; empty otherwise, also for a busy instance.
        const char* other;
        int32_t stateAfter;
        const char* conversationAfter;
        bool engineAfter;
    };
    // The rows pin the order of the checks. Without an engine the held conversation does not
    // matter, and the load decides. With one, a different held conversation gives Occupied unless
    // takeOver is set, and after that a running or stopping state gives Busy. So c1 held, c2 asked
    // and running is Occupied, while the same with takeOver is Busy and keeps c1.
    const Row rows[] = {
        {"loads when absent", false, kNuvikIdle, "", true, std::nullopt, false, false,
         ClaimOutcome::Claimed, true, false, "", kNuvikRunning, "", true},
        {"load gives the conversation", false, kNuvikIdle, "old", true, "c1", false, false,
         ClaimOutcome::Claimed, true, false, "", kNuvikRunning, "c1", true},
        {"no load asked", false, kNuvikIdle, "", false, std::nullopt, false, false,
         ClaimOutcome::NotLoaded, false, false, "", kNuvikIdle, "", false},
        {"installed, same conversation", true, kNuvikIdle, "c1", true, "c1", false, false,
         ClaimOutcome::Claimed, false, false, "", kNuvikRunning, "c1", true},
        {"installed, no conversation rule", true, kNuvikIdle, "c1", false, std::nullopt, false, false,
         ClaimOutcome::Claimed, false, false, "", kNuvikRunning, "c1", true},
        {"free instance switches", true, kNuvikIdle, "", true, "c2", false, false,
         ClaimOutcome::Claimed, false, true, "", kNuvikRunning, "c2", true},
        {"occupied", true, kNuvikIdle, "c1", true, "c2", false, false,
         ClaimOutcome::Occupied, false, false, "c1", kNuvikIdle, "c1", true},
        {"take-over switches", true, kNuvikIdle, "c1", true, "c2", true, false,
         ClaimOutcome::Claimed, false, true, "c1", kNuvikRunning, "c2", true},
        {"occupied before busy", true, kNuvikRunning, "c1", true, "c2", false, false,
         ClaimOutcome::Occupied, false, false, "c1", kNuvikRunning, "c1", true},
        {"running", true, kNuvikRunning, "c1", true, "c1", false, false,
         ClaimOutcome::Busy, false, false, "", kNuvikRunning, "c1", true},
        {"stopping", true, kNuvikStopping, "", true, std::nullopt, false, false,
         ClaimOutcome::Busy, false, false, "", kNuvikStopping, "", true},
        {"take-over of a running instance", true, kNuvikRunning, "c1", true, "c2", true, false,
         ClaimOutcome::Busy, false, false, "", kNuvikRunning, "c1", true},
        {"loader fails", false, kNuvikIdle, "c0", true, "c1", false, true,
         ClaimOutcome::NotLoaded, false, false, "", kNuvikIdle, "c0", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        test::ScriptedEngines engines;
        std::shared_ptr<Nuvik> nuvik = Nuvik::create();
        editConfig(nuvik, [&](NuvikConfig& c) { c.nuvikId = "n1"; });
        if (row.engineInstalled) {
            ASSERT_TRUE(nuvik->installEngine(engines.make()));
        }
        nuvik->switchConversation(row.heldConversation);
        RunClaim holder;  // another request's run, for the busy rows
        if (row.state != kNuvikIdle) ASSERT_TRUE(holder = claimWithoutLoad(*nuvik));
        if (row.state == kNuvikStopping) ASSERT_TRUE(nuvik->requestStop());
        engines.probe->failLoad = row.loadFails;
        // Taken after the setup, so that the difference counts engines built by the claim: a row
        // with an installed engine gives 1 - 1 = 0, one that loads or fails to load 1 - 0 = 1.
        const int created = engines.probe->created.load();

        RunRequest request;
        request.loadEngine = row.loadEngine;
        request.conversationId = row.conversation;
        request.takeOver = row.takeOver;
        RunClaim claim;
        if (row.loadFails) {
            // The assignment does not happen when claimRun throws, so claim stays default-built,
            // and that state also reports NotLoaded. The held c0 stays as well, since a failed
            // load must not change the conversation.
            EXPECT_THROW(claim = nuvik->claimRun(request), NuvikException);
            EXPECT_EQ(engines.probe->destroyed.load(), engines.probe->created.load());
        } else {
            claim = nuvik->claimRun(request);
        }
        EXPECT_EQ(claim.outcome(), row.outcome);
        EXPECT_EQ(static_cast<bool>(claim), row.outcome == ClaimOutcome::Claimed);
        EXPECT_EQ(claim.loadedEngine(), row.loaded);
        EXPECT_EQ(engines.probe->created.load() - created, row.loaded || row.loadFails ? 1 : 0);
        EXPECT_EQ(claim.switchedConversation(), row.switched);
        EXPECT_EQ(claim.otherConversation(), row.other);
        EXPECT_EQ(nuvik->state(), row.stateAfter);
        EXPECT_EQ(nuvik->status().conversationId, row.conversationAfter);
        EXPECT_EQ(nuvik->status().loaded, row.engineAfter);
        if (claim) {
            EXPECT_EQ(&claim.engine(), installedEngine(*nuvik));
            EXPECT_GT(nuvik->status().lastActiveAt, 0);
            claim.release();
            EXPECT_EQ(nuvik->state(), kNuvikIdle);
            EXPECT_TRUE(nuvik->status().loaded);
        }
    }
}

// The load runs without the instance mutex: readers get the mutex at once, a second claim
// waits for the one load and then meets the ordinary rules, and the start route does not
// wait at all.
TEST_F(NuvikRecord, ALoadHoldsNoLockAndASecondClaimWaitsForIt) {
    engines.probe->holdLoad = true;
    RunClaim first;
    std::jthread loader([&] { first = nuvik->claimRun(); });
    ASSERT_TRUE(test::waitUntil([&] { return engines.probe->loading.load() == 1; }));
    EXPECT_EQ(nuvik->state(), kNuvikLoading);

    std::atomic<bool> secondDone{false};
    RunClaim second;
    std::jthread waiter([&] {
        second = nuvik->claimRun();
        secondDone = true;
    });
    EXPECT_FALSE(nuvik->status().loaded);  // a status read takes the mutex at once
    EXPECT_EQ(nuvik->startEngine(), StartOutcome::AlreadyLoading);
    EXPECT_FALSE(nuvik->isBusy());
    // The load is held until the second claim is counted as a waiter. Letting it go earlier could
    // make that claim arrive after the load, and the waiting would go untested.
    EXPECT_TRUE(test::waitUntil([&] { return fields(nuvik).loadWaiters.load() == 1; }));
    EXPECT_FALSE(secondDone.load());

    engines.probe->holdLoad = false;
    loader.join();
    waiter.join();
    ASSERT_TRUE(first);
    EXPECT_TRUE(first.loadedEngine());
    // The waiter wakes to an instance that the loading claim already holds. It gets Busy at once,
    // neither loading a second engine nor waiting for the first run to end.
    EXPECT_EQ(second.outcome(), ClaimOutcome::Busy);
    EXPECT_EQ(engines.probe->created.load(), 1);
    // The answer refers to the installed engine, not to a run: an idle instance with an engine
    // gives it too.
    EXPECT_EQ(nuvik->startEngine(), StartOutcome::AlreadyRunning);
    first.release();
    EXPECT_EQ(nuvik->state(), kNuvikIdle);
}

TEST_F(NuvikRecord, AFailedLoadWakesTheWaiterWhichTriesItsOwnLoad) {
    engines.probe->holdLoad = true;
    engines.probe->failLoad = true;
    std::jthread loader([&] { EXPECT_THROW(nuvik->claimRun(), NuvikException); });
    ASSERT_TRUE(test::waitUntil([&] { return engines.probe->loading.load() == 1; }));
    std::atomic<bool> waiterDone{false};
    std::jthread waiter([&] {
        // The waiter does not inherit the first failure. It wakes, finds no engine and loads for
        // itself, failing in its own turn, which gives the 2 engines created and destroyed below.
        EXPECT_THROW(nuvik->claimRun(), NuvikException);
        waiterDone = true;
    });
    EXPECT_TRUE(test::waitUntil([&] { return fields(nuvik).loadWaiters.load() == 1; }));
    engines.probe->holdLoad = false;
    loader.join();
    EXPECT_TRUE(test::waitUntil([&] { return waiterDone.load(); })) << "the failed load did not wake the waiter";
    if (!waiterDone) fields(nuvik).loadEnded.notify_all();  // lets the thread end after the failure
    waiter.join();
    EXPECT_EQ(engines.probe->created.load(), 2);
    EXPECT_EQ(engines.probe->destroyed.load(), 2);
    EXPECT_EQ(nuvik->state(), kNuvikIdle);
    EXPECT_FALSE(nuvik->status().loaded);
}

TEST_F(NuvikRecord, StartEngineLoadsOnceAndRestoresIdleOnFailure) {
    engines.probe->failLoad = true;
    EXPECT_THROW(nuvik->startEngine(), NuvikException);
    // The failed load has to take the state back from loading, since a record left there would
    // answer later starts with AlreadyLoading.
    EXPECT_EQ(nuvik->state(), kNuvikIdle);
    EXPECT_FALSE(nuvik->status().loaded);

    engines.probe->failLoad = false;
    EXPECT_EQ(nuvik->startEngine(), StartOutcome::Started);
    EXPECT_TRUE(nuvik->status().loaded);
    // Starting loads the engine without claiming a run, so the instance is idle and open to a
    // claim.
    EXPECT_EQ(nuvik->state(), kNuvikIdle);
    EXPECT_GT(nuvik->status().startedAt, 0);
    EXPECT_EQ(nuvik->startEngine(), StartOutcome::AlreadyRunning);
    // One engine comes from the failed start and one from the successful one; the last call built
    // none.
    EXPECT_EQ(engines.probe->created.load(), 2);
}

}  // namespace
}  // namespace ostrel
