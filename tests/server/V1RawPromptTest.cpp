// The raw prompt stream and tokenize through the real server and the tiny models: exact token
// events of the scripted models, a character split over three tokens, a stream cut inside a
// character, tokenize with and without loading, and tokenize beside a running generation.
#include <gtest/gtest.h>

#include "V1TestSupport.h"

namespace ostrel::test {
namespace {

class V1RawPromptTest : public ::testing::Test {
protected:
    void SetUp() override { server_.start(); }
    V1Server server_;
};

TEST_F(V1RawPromptTest, ScriptedModelStreamsItsTokensThenTheEndToken) {
    server_.create("s1", "scripted");
    HttpReply reply = server_.rawStream("s1", kChatPrompt);
    ASSERT_TRUE(reply.ok) << reply.raw;
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.header("content-type"), "text/event-stream");
    EXPECT_EQ(reply.header("transfer-encoding"), "chunked");

    const std::vector<std::pair<std::string, std::string>> expected = {
        {"token", R"({"hasEog":false,"hasSpecial":false,"text":"Hello","tokenIds":[9707]})"},
        {"token", R"({"hasEog":false,"hasSpecial":false,"text":" from","tokenIds":[504]})"},
        {"token", R"({"hasEog":false,"hasSpecial":false,"text":" the","tokenIds":[279]})"},
        {"token", R"({"hasEog":false,"hasSpecial":false,"text":" scripted","tokenIds":[85025]})"},
        {"token", R"({"hasEog":false,"hasSpecial":false,"text":" model","tokenIds":[1614]})"},
        {"token", R"({"hasEog":false,"hasSpecial":false,"text":".","tokenIds":[13]})"},
        {"token", R"({"hasEog":true,"hasSpecial":true,"text":"<|im_end|>","tokenIds":[151645]})"},
    };
    auto blocks = eventBlocks(reply.body);
    ASSERT_EQ(blocks.size(), expected.size() + 2) << reply.body;
    for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(blocks[i], expected[i]) << i;
    EXPECT_EQ(blocks[7].first, "done");
    Json done = Json::parse(blocks[7].second);
    EXPECT_EQ(done["tokenCount"], 7);
    EXPECT_GE(done["elapsed_ms"].get<int>(), 0);
    EXPECT_EQ(blocks[8], (std::pair<std::string, std::string>{"", "[DONE]"}));
    EXPECT_EQ(reply.raw.substr(reply.raw.size() - 5), "0\r\n\r\n");

    // The instance loaded its engine on the way and is idle again; the prompt and the answer
    // stay in the context; the conversation and the counters are untouched.
    Json status = server_.status("s1");
    EXPECT_EQ(status["status"], "idle");
    EXPECT_EQ(status["context_size"], 4096);
    EXPECT_EQ(status["context_used"], 9 + 7);
    EXPECT_TRUE(status["conversationId"].is_null());
    EXPECT_EQ(status["totalOutputTokens"], 0);
    EXPECT_TRUE(server_.process().waitForLog("[POST /v1/s1/rawPromptStream] 모델 로드 완료"));
    EXPECT_TRUE(server_.process().waitForLog("[POST /v1/s1/rawPromptStream] rawPrompt 토크나이즈 완료: 9 토큰"));
    EXPECT_TRUE(server_.process().waitForLog("[POST /v1/s1/rawPromptStream] generation end. tokens=7"));
}

TEST_F(V1RawPromptTest, ACharacterSplitOverThreeTokensIsOneEvent) {
    server_.create("u1", "utf8");
    auto blocks = eventBlocks(server_.rawStream("u1", "hello").body);
    ASSERT_EQ(blocks.size(), 7u);
    EXPECT_EQ(blocks[0].second, R"({"hasEog":false,"hasSpecial":false,"text":"C","tokenIds":[34]})");
    EXPECT_EQ(blocks[1].second, R"({"hasEog":false,"hasSpecial":false,"text":"lef","tokenIds":[59238]})");
    EXPECT_EQ(blocks[2].second, R"({"hasEog":false,"hasSpecial":false,"text":" 𝄞","tokenIds":[81250,226,252]})");
    EXPECT_EQ(blocks[3].second, R"({"hasEog":false,"hasSpecial":false,"text":" ok","tokenIds":[5394]})");
    EXPECT_EQ(blocks[4].second, R"({"hasEog":true,"hasSpecial":true,"text":"<|im_end|>","tokenIds":[151645]})");
    EXPECT_EQ(Json::parse(blocks[5].second)["tokenCount"], 5);
}

TEST_F(V1RawPromptTest, AStreamCutInsideACharacterEndsWithItsBytesInHex) {
    // n_predict 4 stops after the second of the three tokens of the character.
    server_.create("u2", "utf8", {{"n_predict", 4}});
    auto blocks = eventBlocks(server_.rawStream("u2", "hello").body);
    ASSERT_EQ(blocks.size(), 5u);
    Json last = Json::parse(blocks[2].second);
    EXPECT_EQ(last["incomplete"], true);
    EXPECT_EQ(last["text"], "");
    EXPECT_EQ(last["tokenIds"], Json::array({81250, 226}));
    EXPECT_EQ(last["textHex"], "20f09d84");  // " " and three of the four bytes of U+1D11E
    EXPECT_EQ(last["hasEog"], false);
    EXPECT_EQ(Json::parse(blocks[3].second)["tokenCount"], 3);
    EXPECT_EQ(blocks[4].second, "[DONE]");
}

TEST_F(V1RawPromptTest, RefusalsBeforeTheStream) {
    server_.create("s1", "scripted");
    server_.create("d1", "decision");
    HttpReply bad = server_.post("/v1/nuvik/s1/rawPromptStream", "{oops");
    EXPECT_EQ(bad.status, 400);
    EXPECT_EQ(Json::parse(bad.body)["error"]["message"], "Invalid JSON");
    HttpReply empty = server_.post("/v1/nuvik/s1/rawPromptStream", R"({"rawPrompt":""})");
    EXPECT_EQ(Json::parse(empty.body)["error"]["message"], "rawPrompt is required");
    HttpReply missing = server_.rawStream("ghost", "x");
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(Json::parse(missing.body)["error"]["code"], "nuvik_not_found");
    HttpReply decision = server_.rawStream("d1", "x");
    EXPECT_EQ(decision.status, 400);
    EXPECT_EQ(Json::parse(decision.body)["error"]["code"], "unsupported_nuvik_type");
}

TEST_F(V1RawPromptTest, TokenizeLoadsOnlyWhenAskedAndServesEveryTextFamily) {
    server_.create("s1", "scripted");
    server_.create("d1", "decision");
    server_.create("p1", "picture");

    HttpReply unloaded = server_.post("/v1/nuvik/s1/tokenize", R"({"text":"hi"})");
    EXPECT_EQ(unloaded.status, 409);
    EXPECT_EQ(Json::parse(unloaded.body)["error"],
              (Json{{"code", "nuvik_not_running"},
                    {"httpStatus", 409},
                    {"message", "Nuvik is not loaded: s1 (pass options.autoLoad=true to load automatically)"}}));
    EXPECT_EQ(server_.status("s1")["context_size"], 0);

    HttpReply loaded = server_.post("/v1/nuvik/s1/tokenize",
                                    Json{{"text", kChatPrompt}, {"options", {{"autoLoad", true}}}}.dump());
    ASSERT_EQ(loaded.status, 200) << loaded.raw;
    EXPECT_EQ(loaded.header("content-type"), "application/json");
    EXPECT_EQ(loaded.body, (Json{{"count", 9},
                                 {"nuvikId", "s1"},
                                 {"tokens", {151644, 872, 198, 6023, 151645, 198, 151644, 77091, 198}}})
                               .dump(2));
    Json status = server_.status("s1");
    EXPECT_EQ(status["status"], "idle");
    EXPECT_EQ(status["context_size"], 4096);
    EXPECT_EQ(status["context_used"], 0);  // tokenizing decodes nothing
    EXPECT_TRUE(server_.process().waitForLog("[POST /v1/s1/tokenize] autoLoad로 모델 로드 완료"));

    HttpReply decision = server_.post("/v1/nuvik/d1/tokenize", R"({"text":"hi","options":{"autoLoad":true}})");
    EXPECT_EQ(decision.status, 200) << decision.raw;
    HttpReply picture = server_.post("/v1/nuvik/p1/tokenize", R"({"text":"hi","options":{"autoLoad":true}})");
    EXPECT_EQ(picture.status, 400);
    EXPECT_EQ(Json::parse(picture.body)["error"]["message"],
              "tokenize is not supported by Nuvik 'p1' (familyType=IMAGE, supported: LLM/DECISION)");
    HttpReply noText = server_.post("/v1/nuvik/s1/tokenize", R"({"options":{}})");
    EXPECT_EQ(Json::parse(noText.body)["error"]["message"], "Missing required field: text");
}

TEST_F(V1RawPromptTest, TokenizeIsAnsweredWhileAGenerationRuns) {
    server_.create("r1", "random", {{"n_predict", 2048}});
    StreamClient stream(server_.port(), "POST", "/v1/nuvik/r1/rawPromptStream", R"({"rawPrompt":"Once upon"})");
    ASSERT_TRUE(stream.readUntil("event: token")) << stream.received();

    HttpReply tokenized = server_.post("/v1/nuvik/r1/tokenize", R"({"text":"hi"})");
    EXPECT_EQ(tokenized.status, 200) << tokenized.raw;
    EXPECT_EQ(Json::parse(tokenized.body)["tokens"], Json::array({6023}));
    // The generation was still running after the answer; the list and status show it busy.
    EXPECT_EQ(server_.status("r1")["status"], "busy");
    Json list = Json::parse(server_.get("/v1/nuvikes").body);
    EXPECT_EQ(list["nuvikes"][0]["status"], "busy");
    HttpReply second = server_.rawStream("r1", "again");
    EXPECT_EQ(second.status, 409);
    EXPECT_EQ(Json::parse(second.body)["error"]["code"], "nuvik_inferring");

    server_.post("/v1/nuvik/r1/stop", "{}");
    HttpReply rest = stream.readToEnd();
    EXPECT_EQ(eventBlocks(rest.body).back().second, "[DONE]");
}

}  // namespace
}  // namespace ostrel::test
