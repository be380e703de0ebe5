// The raw prompt stream with a scripted engine: grouping of token pieces into whole UTF-8,
// the events and their end, failures before and after the stream began, the claim, and a
// client that goes away mid-stream.
#include <gtest/gtest.h>

#include <cstdio>
#include <thread>

#include "InstanceApiTestSupport.h"
#include "server/api/InstanceControlHandler.h"
#include "server/api/RawPromptHandler.h"
#include "server/foundation/Text.h"
#include "server/foundation/Utf8.h"
#include "server/net/IOException.h"
#include "support/NuvikFields.h"

namespace ostrel::test {
namespace {

// The question is whether more bytes could still complete the text. Whole text passes as well, and
// an open character is allowed at the end only. The answer turns to false as soon as no
// continuation can help, which tells the stream to stop waiting.
TEST(RawTokenText, MayBecomeUtf8OnlyWhileTheBytesEndInsideACharacter) {
    struct Case {
        const char* text;
        bool expected;
    } cases[] = {
        {"", true},
        {"plain", true},
        {"\xF0\x9D", true},          // first half of U+1D11E
        {"ab\xE2\x82", true},        // two of the three bytes of the euro sign
        {"\xE0", true},              // E0 needs A0..BF next; some continuation exists
        {"\xFF", false},             // never a lead byte
        {"\x80", false},             // a stray continuation byte
        {"\xE2\x82 ", false},        // the character was cut off by a space
        {"\xC0", false},             // only overlong forms follow C0
        {"\xED\xA0", false},         // a surrogate
        {"\xF4\x90", false},         // above U+10FFFF
        {"\xE2\x82\xAC\xF0", true},  // a whole euro sign, then the lead of a four-byte character
    };
    // The bytes are printed in hex on failure because many of them are not readable text.
    for (const Case& c : cases) EXPECT_EQ(mayBecomeUtf8(c.text), c.expected) << hexBytes(c.text);
}

// Keeps a log entry on one line. A piece that is not valid UTF-8 by itself, such as the first two
// bytes of the euro sign, is written as hex as a whole.
TEST(RawTokenText, LogFormEscapesLineBreaksOrFallsBackToHex) {
    EXPECT_EQ(tokenPieceForLog("a\nb\tc\r"), "a\\nb\\tc\\r");
    EXPECT_EQ(tokenPieceForLog("한"), "한");
    EXPECT_EQ(tokenPieceForLog("\xE2\x82"), "hex:e282");
    EXPECT_EQ(tokenPieceForLog(""), "");
}

// A run collects consecutive tokens whose bytes belong together. F0 9D is neither complete nor
// broken, so it waits; 84 and 9E finish U+1D11E and the three tokens become one event. Each flag
// is set on a different piece, and the event carries both: one token with a flag is enough to set
// it for the run.
TEST(RawTokenText, RunGroupsPiecesUntilTheTextIsWholeUtf8) {
    RawTokenRun run;
    run.add(rawToken(1, "\xF0\x9D"));
    EXPECT_FALSE(run.complete());
    EXPECT_FALSE(run.broken());
    run.add(rawToken(2, "\x84", true));
    run.add(rawToken(3, "\x9E", false, true));
    ASSERT_TRUE(run.complete());
    EXPECT_EQ(run.event().dump(),
              R"({"hasEog":true,"hasSpecial":true,"text":"𝄞","tokenIds":[1,2,3]})");
    // Clearing also drops the ids and flags, as the next event shows: it lists token 9 alone, with
    // both flags false.
    run.clear();
    EXPECT_TRUE(run.empty());
    run.add(rawToken(9, "\xE2\x82"));
    // Text that is not whole cannot be put in a JSON string, so "text" stays empty and the bytes
    // travel as hex.
    EXPECT_EQ(run.incompleteEvent().dump(),
              R"({"hasEog":false,"hasSpecial":false,"incomplete":true,"text":"","textHex":"e282","tokenIds":[9]})");
}

// The stream runs on the calling thread, so stream() returns after the reply has ended, with all
// of it in the result.
class RawPromptStreamTest : public InstanceApiTest {
protected:
    HandlerCall stream(const std::string& id, const std::string& body = R"({"rawPrompt":"hi"})") {
        return call(handleRawPromptStream, id, body);
    }
};

TEST_F(RawPromptStreamTest, StreamsWholeCharactersThenDoneAndTheEndMarker) {
    auto nuvik = addInstance("n1");
    // Five tokens in three groups: "A" alone, the three pieces of one four-byte character, and the
    // end token.
    script_->tokens = {rawToken(40, "A"), rawToken(41, "\xF0\x9D"), rawToken(42, "\x84"), rawToken(43, "\x9E"),
                       rawToken(151645, "<|im_end|>", true, true)};
    HandlerCall result = stream("n1");

    ASSERT_TRUE(result.reply.ok) << result.bytes;
    EXPECT_EQ(result.reply.status, 200);
    EXPECT_EQ(result.reply.header("content-type"), "text/event-stream");
    EXPECT_EQ(result.reply.header("cache-control"), "no-cache");
    EXPECT_EQ(result.reply.header("x-accel-buffering"), "no");
    EXPECT_EQ(result.reply.header("transfer-encoding"), "chunked");
    auto blocks = sseBlocks(result.reply.body);
    // Three token events, the done event and the end marker.
    ASSERT_EQ(blocks.size(), 5u) << result.reply.body;
    EXPECT_EQ(blocks[0].first, "token");
    EXPECT_EQ(blocks[0].second, R"({"hasEog":false,"hasSpecial":false,"text":"A","tokenIds":[40]})");
    EXPECT_EQ(blocks[1].second, R"({"hasEog":false,"hasSpecial":false,"text":"𝄞","tokenIds":[41,42,43]})");
    EXPECT_EQ(blocks[2].second, R"({"hasEog":true,"hasSpecial":true,"text":"<|im_end|>","tokenIds":[151645]})");
    EXPECT_EQ(blocks[3].first, "done");
    Json done = Json::parse(blocks[3].second);
    // Counts the token events, not the tokens: five tokens were generated, but three of them share
    // an event.
    EXPECT_EQ(done["tokenCount"], 3);
    EXPECT_TRUE(done["elapsed_ms"].is_number_integer());
    // The end marker is a data line without an event name, hence the empty first member.
    EXPECT_EQ(blocks[4], (std::pair<std::string, std::string>{"", "[DONE]"}));
    // Each event is one chunk; the zero-length chunk ends the reply.
    const std::string first = "event: token\ndata: " + blocks[0].second + "\n\n";
    // A chunk is its length in hex, a line break, the data and another line break. The length
    // covers the blank line that ends the event.
    char size[16];
    std::snprintf(size, sizeof size, "%zx\r\n", first.size());
    EXPECT_NE(result.bytes.find(size + first + "\r\n"), std::string::npos);
    // The marker "data: [DONE]" with its two line breaks has 6 + 6 + 2 = 14 bytes, which is e in
    // hex.
    EXPECT_NE(result.bytes.find("e\r\ndata: [DONE]\n\n\r\n"), std::string::npos);
    EXPECT_EQ(result.bytes.substr(result.bytes.size() - 5), "0\r\n\r\n");

    // The prompt is tokenized unchanged; the run leaves the instance idle with its engine and
    // its conversation and counters alone.
    EXPECT_EQ(script_->lastPrompt, (std::vector<int32_t>{'h', 'i'}));
    EXPECT_EQ(nuvik->state(), kNuvikIdle);
    EXPECT_TRUE(nuvik->status().loaded);
    // The test did not load the instance, so the one engine was created by the request itself, and
    // startedAt below was set by that load.
    EXPECT_EQ(script_->created.load(), 1);
    EXPECT_EQ(nuvik->status().conversationId, "");
    EXPECT_EQ(nuvik->status().generationIndex, 0);
    EXPECT_GT(nuvik->status().startedAt, 0);
}

// E2 82 may still become a character, so nothing is sent for it while tokens arrive. When they
// end, the rest is flushed as an incomplete event instead of being lost.
TEST_F(RawPromptStreamTest, AStreamEndingInsideACharacterEndsWithItsBytesInHex) {
    addInstance("n1");
    script_->tokens = {rawToken(1, "ok"), rawToken(2, "\xE2"), rawToken(3, "\x82")};
    auto blocks = sseBlocks(stream("n1").reply.body);
    ASSERT_EQ(blocks.size(), 4u);
    EXPECT_EQ(blocks[1].second,
              R"({"hasEog":false,"hasSpecial":false,"incomplete":true,"text":"","textHex":"e282","tokenIds":[2,3]})");
    // The flushed rest counts as an event: "ok" and the hex one make 2.
    EXPECT_EQ(Json::parse(blocks[2].second)["tokenCount"], 2);
}

TEST_F(RawPromptStreamTest, BytesThatCanNeverBecomeUtf8AreSentAtOnceAndTheStreamGoesOn) {
    addInstance("n1");
    // FF cannot begin a character and goes out alone. E2 82 is held back until " c" arrives and
    // rules out completion; then the whole group is sent in hex, the readable " c" included, as e2
    // 82 20 63.
    script_->tokens = {rawToken(1, "\xFF"), rawToken(2, "b"), rawToken(3, "\xE2\x82"), rawToken(4, " c")};
    auto blocks = sseBlocks(stream("n1").reply.body);
    ASSERT_EQ(blocks.size(), 5u);
    EXPECT_EQ(Json::parse(blocks[0].second)["textHex"], "ff");
    EXPECT_EQ(Json::parse(blocks[1].second)["text"], "b");
    EXPECT_EQ(Json::parse(blocks[2].second)["textHex"], "e2822063");
    EXPECT_EQ(Json::parse(blocks[2].second)["tokenIds"], Json::array({3, 4}));
    EXPECT_EQ(Json::parse(blocks[3].second)["tokenCount"], 3);
}

TEST_F(RawPromptStreamTest, EngineFailureAfterTheStreamBeganIsAnErrorEvent) {
    auto nuvik = addInstance("n1");
    script_->tokens = {rawToken(1, "a"), rawToken(2, "b")};
    // The engine throws after the first token. The head with status 200 is already sent by then,
    // so the failure can only be reported inside the stream.
    script_->throwAfterTokens = 1;
    HandlerCall result = stream("n1");
    auto blocks = sseBlocks(result.reply.body);
    ASSERT_EQ(blocks.size(), 3u) << result.reply.body;
    EXPECT_EQ(blocks[0].first, "token");
    EXPECT_EQ(blocks[1].first, "error");
    EXPECT_EQ(blocks[1].second, R"({"message":"decode failed in the test"})");
    // The error event takes the place of done, but the end marker and the closing chunk still
    // follow, so a client sees a complete reply.
    EXPECT_EQ(blocks[2].second, "[DONE]");
    EXPECT_EQ(result.bytes.substr(result.bytes.size() - 5), "0\r\n\r\n");
    EXPECT_EQ(nuvik->state(), kNuvikIdle);
}

TEST_F(RawPromptStreamTest, EngineFailureBeforeTheStreamIsA500) {
    auto nuvik = addInstance("n1");
    // The engine fails before anything is written, so a normal error reply with its own status is
    // still possible.
    script_->failStart = true;
    HandlerCall result = stream("n1");
    EXPECT_EQ(result.reply.status, 500);
    EXPECT_EQ(errorCode(result), "internal_error");
    EXPECT_EQ(errorMessage(result), "prompt too long for the test");
    // The claim is given back on this path too; otherwise the instance would stay busy for good.
    EXPECT_EQ(nuvik->state(), kNuvikIdle);
}

TEST_F(RawPromptStreamTest, AClientThatGoesAwayStopsTheGeneration) {
    auto nuvik = addInstance("n1");
    for (int i = 0; i < 50; ++i) script_->tokens.push_back(rawToken(i, "word "));
    // The hold makes the test meaningful: the generation would not end by itself, so the call can
    // return only if the failed write leads to an abort.
    script_->holdAfterTokens = true;
    // The head and a few events fit; then every write fails as on a closed socket.
    EXPECT_THROW(call(handleRawPromptStream, "n1", R"({"rawPrompt":"hi"})", 400), IOException);
    EXPECT_GE(script_->aborts.load(), 1);
    EXPECT_EQ(nuvik->state(), kNuvikIdle);
    EXPECT_TRUE(nuvik->status().loaded);
    // The call threw and returned no result, so the bytes written before the failure are read from
    // the fixture. They show that the stream had begun.
    EXPECT_NE(lastBytes_.find("event: token"), std::string::npos);
}

TEST_F(RawPromptStreamTest, StopEndsTheTokensAndTheStreamStillCloses) {
    auto nuvik = addInstance("n1");
    script_->tokens = {rawToken(1, "a")};
    script_->holdAfterTokens = true;
    HandlerCall streamed;
    // The stream blocks its caller until the generation ends, so it needs a thread of its own
    // while this one sends the stop.
    std::thread generation([&] { streamed = stream("n1"); });
    ASSERT_TRUE(script_->waitHolding());
    EXPECT_EQ(nuvik->state(), kNuvikRunning);

    EXPECT_EQ(bodyOf(call(handleStop, "n1", "{}"))["message"], "inference stopped");
    // Only after the join may the reply be read and the state be taken as final.
    generation.join();
    auto blocks = sseBlocks(streamed.reply.body);
    ASSERT_EQ(blocks.size(), 3u);
    // A requested stop is a normal end: the token already sent is counted and done follows, not
    // error.
    EXPECT_EQ(blocks[1].first, "done");
    EXPECT_EQ(Json::parse(blocks[1].second)["tokenCount"], 1);
    EXPECT_EQ(nuvik->state(), kNuvikIdle);
    EXPECT_TRUE(nuvik->status().loaded);
}

TEST_F(RawPromptStreamTest, ABusyInstanceIsRefusedAndKeepsItsRun) {
    auto nuvik = addInstance("n1");
    load(*nuvik);
    // The claim stands for another request's run and stays held until the test ends.
    RunClaim run = claimWithoutLoad(*nuvik);
    HandlerCall result = stream("n1");
    EXPECT_EQ(result.reply.status, 409);
    EXPECT_EQ(errorCode(result), "nuvik_inferring");
    EXPECT_EQ(errorMessage(result), "Inference in progress");
    // The refused request must not release a claim it did not get, or two generations could meet
    // on one engine.
    EXPECT_EQ(nuvik->state(), kNuvikRunning);
}

// An empty rawPrompt is refused like a missing one. The rows for the unknown id and the wrong
// family carry valid bodies, so the lookup and the type check are what refuses them.
TEST_F(RawPromptStreamTest, RequestChecks) {
    addInstance("n1");
    addInstance("d1", "DECISION");
    struct Case {
        const char* id;
        const char* body;
        int status;
        const char* code;
        const char* message;
    } cases[] = {
        {"n1", "", 400, "bad_request", "Invalid JSON"},
        {"n1", "{\"rawPrompt\":", 400, "bad_request", "Invalid JSON"},
        {"n1", "{}", 400, "bad_request", "rawPrompt is required"},
        {"n1", R"({"rawPrompt":""})", 400, "bad_request", "rawPrompt is required"},
        // Comments are allowed around and inside the body.
        {"nope", "/* c */ {\"rawPrompt\": // line\n \"x\"}", 404, "nuvik_not_found", "Nuvik not found: nope"},
        {"d1", R"({"rawPrompt":"x"})", 400, "unsupported_nuvik_type",
         "rawPromptStream is not supported by Nuvik 'd1' (familyType=DECISION, supported: LLM)"},
    };
    for (const Case& c : cases) {
        HandlerCall result = stream(c.id, c.body);
        EXPECT_EQ(result.reply.status, c.status) << c.body;
        EXPECT_EQ(errorCode(result), c.code) << c.body;
        EXPECT_EQ(errorMessage(result), c.message) << c.body;
    }
    // All these refusals come before the engine is loaded, so a bad request does not cost a model
    // load.
    EXPECT_EQ(script_->created.load(), 0);
    // A body that is JSON but not an object ends in the JSON library's type error.
    EXPECT_THROW(stream("n1", "[1]"), nlohmann::json::type_error);
}

}  // namespace
}  // namespace ostrel::test
