// Stop, unload, reset and switch-conversation against a scripted engine whose generation the
// test holds open, including a generation that ignores the abort.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "InstanceApiTestSupport.h"
#include "server/api/InstanceControlHandler.h"
#include "server/api/RawPromptHandler.h"
#include "support/NuvikFields.h"

namespace ostrel::test {
namespace {

using Clock = std::chrono::steady_clock;

// Whole milliseconds, rounded down, on a steady clock, so a change of the system time during a
// test cannot distort the measured wait.
long long msSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// Runs one streaming request on a second thread so that the test thread can call the control
// handlers while a generation is in progress. The generation ends when the script is released or
// when the engine obeys an abort.
class InstanceControlTest : public InstanceApiTest {
protected:
    // Starts a raw stream on its own thread and waits until its generation holds.
    void startHeldGeneration(const std::string& id) {
        // One token is sent and then the engine holds, which keeps the instance running for as
        // long as the test needs.
        script_->tokens = {rawToken(1, "a")};
        script_->holdAfterTokens = true;
        // The id is captured by value because the helper returns while the thread still runs. The
        // thread stores its result in streamed_, which may be read only after generation_ has been
        // joined.
        generation_ = std::thread([this, id] { streamed_ = call(handleRawPromptStream, id, R"({"rawPrompt":"go"})"); });
        // Without this wait a control call could arrive before the instance is claimed and find it
        // idle.
        ASSERT_TRUE(script_->waitHolding());
    }
    // The order matters: a held generation has to be released before the join or the join would
    // block, and the thread has to be gone before the base fixture is torn down. Destroying a
    // std::thread that is still joinable would terminate the process. Tests that joined it
    // themselves skip the join here.
    void TearDown() override {
        script_->release();
        if (generation_.joinable()) generation_.join();
        InstanceApiTest::TearDown();
    }

    std::thread generation_;
    // Filled by generation_ when its call returns; joining the thread is what makes it safe to
    // read.
    HandlerCall streamed_;
};

TEST_F(InstanceControlTest, EveryHandlerAnswersAnUnknownId) {
    InstanceApiTest::IdHandler handlers[] = {handleStop, handleUnload, handleReset, handleSwitchConversation};
    for (IdHandler handler : handlers) {
        // The body is valid JSON because stop and switch-conversation answer an empty one with
        // 400, which would hide the 404 looked for here.
        HandlerCall result = call(handler, "ghost", "{}");
        EXPECT_EQ(result.reply.status, 404);
        EXPECT_EQ(errorCode(result), "nuvik_not_found");
        EXPECT_EQ(errorMessage(result), "Nuvik not found: ghost");
    }
}

// Stop is idempotent: with no run to end it reports success, whether or not an engine is loaded,
// and leaves state and stop flag untouched.
TEST_F(InstanceControlTest, StopOfAnIdleOrUnloadedInstanceChangesNothing) {
    auto nuvik = addInstance("n1");
    Json reply = bodyOf(call(handleStop, "n1", "{}"));
    EXPECT_EQ(reply, (Json{{"message", "already stopped"}, {"nuvikId", "n1"}, {"ok", true}}));
    load(*nuvik);
    // A line comment in front of the JSON is accepted by the body parser.
    EXPECT_EQ(bodyOf(call(handleStop, "n1", "// nothing\n{}"))["message"], "already stopped");
    EXPECT_EQ(nuvik->state(), kNuvikIdle);
    EXPECT_FALSE(nuvik->stopRequested());
    // The loaded engine did not even see an abort, so a later run does not start with one pending.
    EXPECT_EQ(script_->aborts.load(), 0);

    // The body is checked although there is nothing to stop; an empty text is not taken as an
    // empty object.
    HandlerCall empty = call(handleStop, "n1", "");
    EXPECT_EQ(empty.reply.status, 400);
    EXPECT_EQ(errorMessage(empty), "Invalid JSON");
}

TEST_F(InstanceControlTest, StopDuringAGenerationAsksOnceAndNeverWaits) {
    auto nuvik = addInstance("n1");
    script_->abortDelayMs = 400;  // the generation takes its time to end
    startHeldGeneration("n1");

    // The abort takes 400 ms to work, so a stop that waited for the generation would exceed the
    // 300 ms limit below. Returning sooner also leaves time to see the stopping state before the
    // run ends.
    const auto start = Clock::now();
    EXPECT_EQ(bodyOf(call(handleStop, "n1", "{}"))["message"], "inference stopped");
    EXPECT_LT(msSince(start), 300);
    EXPECT_EQ(nuvik->state(), kNuvikStopping);
    EXPECT_TRUE(nuvik->stopRequested());
    // A second stop meets a stopping instance.
    EXPECT_EQ(bodyOf(call(handleStop, "n1", "{}"))["message"], "already stopped");
    // The second stop was answered from the state alone and did not reach the engine again.
    EXPECT_EQ(script_->aborts.load(), 1);

    // The run returns the instance to idle on its own thread, so the state is checked after the
    // join, as is streamed_.
    generation_.join();
    EXPECT_EQ(nuvik->state(), kNuvikIdle);
    EXPECT_EQ(sseBlocks(streamed_.reply.body).back().second, "[DONE]");
}

// Unload clears the whole session: conversation, last response, generation index, all token
// counters and the start time. Compare reset, which keeps the conversation and the total.
TEST_F(InstanceControlTest, UnloadOfAnIdleInstanceResetsItAtOnce) {
    auto nuvik = addInstance("n1");
    EXPECT_EQ(bodyOf(call(handleUnload, "n1", "")),
              (Json{{"message", "already unloaded"}, {"nuvikId", "n1"}, {"ok", true}}));
    load(*nuvik);  // startedAt: now
    nuvik->switchConversation("c1");
    // Gives the fields something to lose, so that the zeros and empty strings below are the work
    // of the unload.
    for (int i = 0; i < 3; ++i) nuvik->finishResponse("msg-1");
    nuvik->addOutputTokens(12);

    // Text that is not JSON is accepted, since unload takes nothing from its body.
    EXPECT_EQ(bodyOf(call(handleUnload, "n1", "ignored")),
              (Json{{"message", "unloaded"}, {"nuvikId", "n1"}, {"ok", true}}));
    EXPECT_FALSE(nuvik->status().loaded);
    EXPECT_EQ(nuvik->status().conversationId, "");
    EXPECT_EQ(nuvik->status().lastResponseId, "");
    EXPECT_EQ(nuvik->status().generationIndex, 0);
    EXPECT_EQ(nuvik->status().totalOutputTokens, 0);
    EXPECT_EQ(nuvik->status().sessionOutputTokens, 0);
    EXPECT_EQ(nuvik->status().startedAt, 0);
}

// Unload during a run first asks for a stop and then waits for the run to end before it removes
// the engine, so the generation does not lose the engine while using it.
TEST_F(InstanceControlTest, UnloadWaitsForTheGenerationToEndThenRemovesTheEngine) {
    auto nuvik = addInstance("n1");
    script_->abortDelayMs = 300;
    startHeldGeneration("n1");

    const auto start = Clock::now();
    HandlerCall result = call(handleUnload, "n1", "");
    const long long waited = msSince(start);
    EXPECT_EQ(bodyOf(result)["message"], "unloaded");
    // The lower bound proves the wait: the abort needs 300 ms to take effect. The upper bound
    // shows that the reply follows the end of the run instead of using up a long timeout.
    EXPECT_GE(waited, 300);
    EXPECT_LT(waited, 2000);
    EXPECT_FALSE(nuvik->status().loaded);
    EXPECT_EQ(nuvik->state(), kNuvikIdle);
    // The stop request must not outlive the run, or it would still be set for the next one.
    EXPECT_FALSE(nuvik->stopRequested());

    generation_.join();
    auto blocks = sseBlocks(streamed_.reply.body);
    // Guards the index below: with fewer than two blocks, size() - 2 would wrap around. The last
    // block is the [DONE] marker, so the done event is the one before it.
    ASSERT_GE(blocks.size(), 2u);
    EXPECT_EQ(blocks[blocks.size() - 2].first, "done");
}

TEST_F(InstanceControlTest, UnloadGivesUpAfterFiveSecondsWhenTheGenerationIgnoresTheAbort) {
    auto nuvik = addInstance("n1");
    // The hold now ends only through release(), so the unload has to run into its time limit.
    script_->ignoreAbort = true;
    startHeldGeneration("n1");

    const auto start = Clock::now();
    HandlerCall result = call(handleUnload, "n1", "");
    const long long waited = msSince(start);
    EXPECT_EQ(result.reply.status, 409);
    EXPECT_EQ(errorCode(result), "nuvik_inferring");
    EXPECT_EQ(errorMessage(result), "Inference did not stop in time; unload aborted");
    // At least the full limit is waited. The 1500 ms on top leave room for a slow machine.
    EXPECT_GE(waited, Nuvik::kStopWaitMs);
    EXPECT_LT(waited, Nuvik::kStopWaitMs + 1500);
    // Nothing was removed: the generation still owns the instance.
    EXPECT_EQ(nuvik->state(), kNuvikStopping);
    // The stop request stays in force after the refusal; only the unload itself was abandoned.
    EXPECT_TRUE(nuvik->stopRequested());
    EXPECT_TRUE(nuvik->status().loaded);

    // Once the generation ends by itself, the instance is idle with its engine, and a later
    // unload succeeds.
    script_->release();
    // After the join the run has given its claim back, so the state below is final.
    generation_.join();
    EXPECT_EQ(nuvik->state(), kNuvikIdle);
    // The unload that gave up is not carried out afterwards; removing the engine takes a new
    // request.
    EXPECT_TRUE(nuvik->status().loaded);
    EXPECT_EQ(bodyOf(call(handleUnload, "n1", ""))["message"], "unloaded");
}

TEST_F(InstanceControlTest, ResetClearsTheContextOfAnIdleLoadedChatInstanceOnly) {
    auto nuvik = addInstance("n1");
    addInstance("d1", "DECISION");

    HandlerCall unloaded = call(handleReset, "n1", "");
    EXPECT_EQ(unloaded.reply.status, 409);
    EXPECT_EQ(errorCode(unloaded), "nuvik_not_running");
    EXPECT_EQ(errorMessage(unloaded), "Nuvik is not loaded: n1");

    // The decision instance is not loaded either, yet the answer is 400 and not 409, so the family
    // type is checked before the engine.
    HandlerCall decision = call(handleReset, "d1", "");
    EXPECT_EQ(decision.reply.status, 400);
    EXPECT_EQ(errorCode(decision), "unsupported_nuvik_type");
    EXPECT_EQ(errorMessage(decision), "reset is not supported by Nuvik 'd1' (familyType=DECISION, supported: LLM)");

    load(*nuvik);
    // Claims the run without starting a generation, which makes the instance busy for as long as
    // the claim is held.
    RunClaim run = claimWithoutLoad(*nuvik);
    HandlerCall busy = call(handleReset, "n1", "");
    EXPECT_EQ(busy.reply.status, 409);
    EXPECT_EQ(errorCode(busy), "nuvik_inferring");
    EXPECT_EQ(script_->contextResets.load(), 0);

    // Gives the claim back; the instance is idle again and the reset below is accepted.
    run.release();
    nuvik->switchConversation("c1");
    for (int i = 0; i < 4; ++i) nuvik->finishResponse("msg");
    nuvik->addOutputTokens(9);
    EXPECT_EQ(bodyOf(call(handleReset, "n1", "")),
              (Json{{"message", "context reset"}, {"nuvikId", "n1"}, {"ok", true}}));
    EXPECT_EQ(script_->contextResets.load(), 1);
    // The engine gets the context size of the instance's configuration, 2048, and not the 4096
    // that the scripted engine reports as its status.
    EXPECT_EQ(script_->lastResetConfig.nCtx, 2048);
    EXPECT_EQ(nuvik->status().generationIndex, 0);
    EXPECT_EQ(nuvik->status().sessionOutputTokens, 0);
    // Reset ends the session but not the life of the loaded instance: the 9 tokens leave the
    // session count and stay in the total, and the owner c1 is kept.
    EXPECT_EQ(nuvik->status().totalOutputTokens, 9);
    EXPECT_EQ(nuvik->status().conversationId, "c1");
}

TEST_F(InstanceControlTest, SwitchConversationReplacesTheOwnerOfAnIdleInstance) {
    auto nuvik = addInstance("n1");
    addInstance("i1", "IMAGE");

    // Without an engine only the fields change.
    EXPECT_EQ(bodyOf(call(handleSwitchConversation, "n1", R"({"conversationId":"c1"})")),
              (Json{{"message", "conversationId changed to c1"}, {"ok", true}}));
    EXPECT_EQ(nuvik->status().conversationId, "c1");

    load(*nuvik);
    nuvik->finishResponse("msg-1");
    // A missing conversationId counts as the empty one, which leaves the instance without an
    // owner; hence the message that ends after "to ".
    EXPECT_EQ(bodyOf(call(handleSwitchConversation, "n1", "{}"))["message"], "conversationId changed to ");
    EXPECT_EQ(nuvik->status().conversationId, "");
    EXPECT_EQ(nuvik->status().lastResponseId, "");
    // One reset for two switches: the first took place without an engine. A new owner starts with
    // fresh sampling state.
    EXPECT_EQ(script_->samplingResets.load(), 1);
    EXPECT_EQ(script_->contextResets.load(), 0);  // the KV cache is kept

    RunClaim run = claimWithoutLoad(*nuvik);
    // Puts the claimed instance into the stopping state, which refuses a switch just as a running
    // one does.
    ASSERT_TRUE(nuvik->requestStop());
    HandlerCall busy = call(handleSwitchConversation, "n1", R"({"conversationId":"c2"})");
    EXPECT_EQ(busy.reply.status, 409);
    EXPECT_EQ(errorCode(busy), "nuvik_inferring");
    EXPECT_EQ(nuvik->status().conversationId, "");
    run.release();

    HandlerCall bad = call(handleSwitchConversation, "n1", "");
    EXPECT_EQ(bad.reply.status, 400);
    EXPECT_EQ(errorMessage(bad), "Invalid JSON");
    EXPECT_EQ(errorCode(call(handleSwitchConversation, "i1", "{}")), "unsupported_nuvik_type");
    // A value of the wrong type is not turned into an error reply by the handler; the JSON
    // library's exception leaves the call.
    EXPECT_THROW(call(handleSwitchConversation, "n1", R"({"conversationId":7})"), nlohmann::json::type_error);
}

}  // namespace
}  // namespace ostrel::test
