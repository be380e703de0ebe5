// Stop, unload, reset and switch-conversation through the real server: on idle instances and
// while a raw prompt stream of the random model runs.
#include <gtest/gtest.h>

#include "V1TestSupport.h"

namespace ostrel::test {
namespace {

// The server is started anew for each test, so instance names can be reused and each log begins
// empty.
class V1ControlTest : public ::testing::Test {
protected:
    void SetUp() override { server_.start(); }

    // Checks the status and hands back the parsed body. A body that is not JSON gives a discarded
    // value instead of a parse exception. The default body is "{}" because stop and
    // switch-conversation refuse an empty one.
    Json control(const std::string& nuvikId, const std::string& action, const std::string& body = "{}",
                 int expectedStatus = 200) {
        HttpReply reply = server_.post("/v1/nuvik/" + nuvikId + "/" + action, body);
        EXPECT_EQ(reply.status, expectedStatus) << reply.raw;
        return Json::parse(reply.body, nullptr, false);
    }
    // Tokenizing with autoLoad brings the engine into memory without generating an answer. A
    // failed ASSERT here leaves this helper but not the test that called it.
    void load(const std::string& nuvikId) {
        HttpReply reply = server_.post("/v1/nuvik/" + nuvikId + "/tokenize", R"({"text":"x","options":{"autoLoad":true}})");
        ASSERT_EQ(reply.status, 200) << reply.raw;
    }

    V1Server server_;
};

TEST_F(V1ControlTest, StopOfAnIdleInstanceAnswersAlreadyStopped) {
    server_.create("s1", "scripted");
    const Json already = {{"message", "already stopped"}, {"nuvikId", "s1"}, {"ok", true}};
    EXPECT_EQ(control("s1", "stop"), already);
    // The same answer is expected with and without an engine, since in neither case is anything
    // running.
    load("s1");
    EXPECT_EQ(control("s1", "stop"), already);
    EXPECT_EQ(control("s1", "stop", "", 400)["error"]["message"], "Invalid JSON");
    EXPECT_EQ(control("ghost", "stop", "{}", 404)["error"]["message"], "Nuvik not found: ghost");
}

TEST_F(V1ControlTest, StopDuringAStreamEndsItEarlyWithDone) {
    // The high limit makes the answer long enough that the stop arrives while it is still being
    // written.
    server_.create("r1", "random", {{"n_predict", 2048}});
    StreamClient stream(server_.port(), "POST", "/v1/nuvik/r1/rawPromptStream", R"({"rawPrompt":"Once upon"})");
    // The first token proves that the generation is running; a stop sent earlier could find the
    // instance idle.
    ASSERT_TRUE(stream.readUntil("event: token")) << stream.received();

    EXPECT_EQ(control("r1", "stop"), (Json{{"message", "inference stopped"}, {"nuvikId", "r1"}, {"ok", true}}));
    HttpReply rest = stream.readToEnd();
    ASSERT_TRUE(rest.ok) << rest.raw;
    auto blocks = eventBlocks(rest.body);
    // At least one token, the done event and the closing [DONE], which is why done is looked up as
    // the last block but one.
    ASSERT_GE(blocks.size(), 3u);
    EXPECT_EQ(blocks[blocks.size() - 2].first, "done");
    // Fewer tokens than n_predict shows that the stop ended the answer and not its length limit.
    EXPECT_LT(Json::parse(blocks[blocks.size() - 2].second)["tokenCount"].get<int>(), 2048);
    EXPECT_EQ(blocks.back().second, "[DONE]");
    // The five bytes of the empty last chunk: the response was finished properly and not cut off.
    EXPECT_EQ(rest.raw.substr(rest.raw.size() - 5), "0\r\n\r\n");

    EXPECT_EQ(server_.status("r1")["status"], "idle");
    EXPECT_EQ(control("r1", "stop")["message"], "already stopped");
    EXPECT_TRUE(server_.process().waitForLog("[POST /v1/r1/stop] 누빅 중지"));
}

TEST_F(V1ControlTest, UnloadDuringAGenerationWaitsForItThenUnloads) {
    server_.create("r1", "random", {{"n_predict", 2048}});
    StreamClient stream(server_.port(), "POST", "/v1/nuvik/r1/rawPromptStream", R"({"rawPrompt":"Once upon"})");
    ASSERT_TRUE(stream.readUntil("event: token")) << stream.received();

    // The reply comes once the engine is gone, and the client's stream still gets its done event
    // below instead of breaking off.
    EXPECT_EQ(control("r1", "unload", ""), (Json{{"message", "unloaded"}, {"nuvikId", "r1"}, {"ok", true}}));
    HttpReply rest = stream.readToEnd();
    auto blocks = eventBlocks(rest.body);
    ASSERT_GE(blocks.size(), 2u);
    EXPECT_EQ(blocks[blocks.size() - 2].first, "done");

    Json status = server_.status("r1");
    EXPECT_EQ(status["status"], "idle");
    // A context size of 0 and no sampling entry mark an instance without an engine; the idle
    // status alone would not tell.
    EXPECT_EQ(status["context_size"], 0);
    EXPECT_FALSE(status.contains("sampling"));
    EXPECT_TRUE(server_.process().waitForLog("[POST /v1/r1/unload] 추론 중단 후 언로드 (종료 대기)"));
    EXPECT_TRUE(server_.process().waitForLog("[POST /v1/r1/unload] 언로드 완료"));
    EXPECT_EQ(control("r1", "unload", "")["message"], "already unloaded");
}

TEST_F(V1ControlTest, UnloadOfAnIdleInstanceClearsItsConversationAndCounters) {
    server_.create("s1", "scripted");
    // The conversation is set before the engine is loaded, so the check after load also shows that
    // loading keeps it.
    control("s1", "switch-conversation", R"({"conversationId":"c1"})");
    load("s1");
    EXPECT_EQ(server_.status("s1")["conversationId"], "c1");
    EXPECT_EQ(control("s1", "unload", "")["message"], "unloaded");
    Json status = server_.status("s1");
    EXPECT_TRUE(status["conversationId"].is_null());
    EXPECT_EQ(status["context_used"], 0);
    EXPECT_EQ(status["totalOutputTokens"], 0);
}

TEST_F(V1ControlTest, ResetClearsTheContextOfALoadedChatInstanceOnly) {
    server_.create("s1", "scripted");
    server_.create("d1", "decision");
    // d1 is not loaded either, yet the answer names its type: the type is checked before the
    // running state.
    EXPECT_EQ(control("d1", "reset", "", 400)["error"],
              (Json{{"code", "unsupported_nuvik_type"},
                    {"httpStatus", 400},
                    {"message", "reset is not supported by Nuvik 'd1' (familyType=DECISION, supported: LLM)"}}));
    EXPECT_EQ(control("s1", "reset", "", 409)["error"]["code"], "nuvik_not_running");

    // The stream loads the instance by itself and leaves tokens in the context, so the reset has
    // something to clear.
    ASSERT_EQ(server_.rawStream("s1", kChatPrompt).status, 200);
    EXPECT_GT(server_.status("s1")["context_used"].get<int>(), 0);
    EXPECT_EQ(control("s1", "reset", ""), (Json{{"message", "context reset"}, {"nuvikId", "s1"}, {"ok", true}}));
    EXPECT_EQ(server_.status("s1")["context_used"], 0);
    // The next stream decodes from an empty context and answers the same.
    auto blocks = eventBlocks(server_.rawStream("s1", kChatPrompt).body);
    EXPECT_EQ(Json::parse(blocks[0].second)["text"], "Hello");
}

TEST_F(V1ControlTest, SwitchConversationSetsTheOwnerAndKeepsTheContext) {
    server_.create("s1", "scripted");
    server_.create("p1", "picture");
    ASSERT_EQ(server_.rawStream("s1", kChatPrompt).status, 200);
    // Kept to show that a new owner leaves the context as it was.
    const Json used = server_.status("s1")["context_used"];

    EXPECT_EQ(control("s1", "switch-conversation", R"({"conversationId":"c9"})"),
              (Json{{"message", "conversationId changed to c9"}, {"ok", true}}));
    Json status = server_.status("s1");
    EXPECT_EQ(status["conversationId"], "c9");
    EXPECT_EQ(status["context_used"], used);

    // A missing conversationId is accepted and clears the owner: the message ends after "to " and
    // the status shows null.
    EXPECT_EQ(control("s1", "switch-conversation", "{}")["message"], "conversationId changed to ");
    EXPECT_TRUE(server_.status("s1")["conversationId"].is_null());
    EXPECT_EQ(control("s1", "switch-conversation", "", 400)["error"]["message"], "Invalid JSON");
    EXPECT_EQ(control("p1", "switch-conversation", "{}", 400)["error"]["code"], "unsupported_nuvik_type");
    EXPECT_TRUE(server_.process().waitForLog("[POST /v1/s1/switch-conversation] conversationId=c9 (loaded=yes)"));
}

}  // namespace
}  // namespace ostrel::test
