// Tokenize with a scripted engine: request checks, the family gate, loading on demand, and
// being served beside a running generation.
#include <gtest/gtest.h>

#include <thread>

#include "InstanceApiTestSupport.h"
#include "server/api/InstanceControlHandler.h"
#include "server/api/RawPromptHandler.h"
#include "server/api/TokenizeHandler.h"

namespace ostrel::test {
namespace {

using TokenizeTest = InstanceApiTest;

// The img instance is no more loaded than n1, yet its row expects unsupported_nuvik_type where n1
// gets 409, so the family gate has to answer before the load check. The array body is valid JSON
// but no object, and it counts as a missing field, not as a parse error.
TEST_F(TokenizeTest, RequestChecksAndFamilyGate) {
    addInstance("n1");
    addInstance("img", "IMAGE");
    struct Case {
        const char* id;
        const char* body;
        int status;
        const char* code;
        const char* message;
    } cases[] = {
        {"n1", "", 400, "bad_request", "Invalid JSON"},
        {"n1", "[\"text\"]", 400, "bad_request", "Missing required field: text"},
        {"n1", "{}", 400, "bad_request", "Missing required field: text"},
        {"n1", R"({"text":5})", 400, "bad_request", "Missing required field: text"},
        {"nope", R"({"text":"a"} // trailing comment)", 404, "nuvik_not_found", "Nuvik not found: nope"},
        {"img", R"({"text":"a"})", 400, "unsupported_nuvik_type",
         "tokenize is not supported by Nuvik 'img' (familyType=IMAGE, supported: LLM/DECISION)"},
        {"n1", R"({"text":"a"})", 409, "nuvik_not_running",
         "Nuvik is not loaded: n1 (pass options.autoLoad=true to load automatically)"},
        {"n1", R"({"text":"a","options":{"autoLoad":false}})", 409, "nuvik_not_running",
         "Nuvik is not loaded: n1 (pass options.autoLoad=true to load automatically)"},
    };
    for (const Case& c : cases) {
        HandlerCall result = call(handleTokenize, c.id, c.body);
        EXPECT_EQ(result.reply.status, c.status) << c.body;
        EXPECT_EQ(errorCode(result), c.code) << c.body;
        EXPECT_EQ(errorMessage(result), c.message) << c.body;
    }
    // No refused request may build an engine, and autoLoad:false has to act just like an absent
    // option.
    EXPECT_EQ(script_->created.load(), 0);
}

TEST_F(TokenizeTest, AutoLoadLoadsTheEngineAndLeavesTheInstanceIdle) {
    auto nuvik = addInstance("d1", "DECISION");
    HandlerCall result = call(handleTokenize, "d1", R"({"text":"ab","options":{"autoLoad":true}})");
    EXPECT_EQ(result.reply.status, 200);
    // The exact text is compared, so the two-space indent counts too. The char literals become
    // JSON integers: "ab" gives the tokens 97 and 98 with count 2.
    EXPECT_EQ(result.reply.body, (Json{{"count", 2}, {"nuvikId", "d1"}, {"tokens", {'a', 'b'}}}).dump(2));
    EXPECT_TRUE(nuvik->status().loaded);
    EXPECT_EQ(nuvik->state(), kNuvikIdle);
    EXPECT_GT(nuvik->status().startedAt, 0);

    // Loaded now: no option needed; an empty text gives no tokens.
    EXPECT_EQ(bodyOf(call(handleTokenize, "d1", R"({"text":""})")), (Json{{"count", 0}, {"nuvikId", "d1"}, {"tokens", Json::array()}}));
    // Still one engine: the second call used the one that autoLoad had made.
    EXPECT_EQ(script_->created.load(), 1);
}

TEST_F(TokenizeTest, ServedWhileAGenerationRunsWithoutTouchingIt) {
    auto nuvik = addInstance("n1");
    script_->tokens = {rawToken(1, "a")};
    script_->holdAfterTokens = true;
    HandlerCall streamed;
    std::thread generation([&] { streamed = call(handleRawPromptStream, "n1", R"({"rawPrompt":"go"})"); });
    // Wait until the generation is held, so that the lastActiveAt read next belongs to a
    // generation in progress and a later change could only come from the tokenize call.
    ASSERT_TRUE(script_->waitHolding());
    const int64_t activeAt = nuvik->status().lastActiveAt;

    HandlerCall result = call(handleTokenize, "n1", R"({"text":"xyz"})");
    EXPECT_EQ(result.reply.status, 200);
    EXPECT_EQ(bodyOf(result)["count"], 3);
    EXPECT_EQ(nuvik->state(), kNuvikRunning);
    EXPECT_EQ(nuvik->status().lastActiveAt, activeAt);
    // Still held, so the tokenize reply came during the generation and not after it.
    EXPECT_TRUE(script_->holding.load());

    // Release comes before join, since join waits for the held generation to end; the idle state
    // is read only after that.
    script_->release();
    generation.join();
    EXPECT_EQ(nuvik->state(), kNuvikIdle);
}

}  // namespace
}  // namespace ostrel::test
