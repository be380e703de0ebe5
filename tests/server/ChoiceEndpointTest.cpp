// The choice route through the real server: a chat instance on the random model and a decision
// instance on the decision model, registered in the run folder's registries before start.
#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "support/TestEnv.h"

namespace ostrel::test {
namespace {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// Runs the choice route against a real server process and checks both the JSON replies and the
// server log. The fixture writes the models, the two instances and their registries into the run
// folder, then starts the server, so the order inside its set-up matters. GoogleTest builds a new
// fixture per test, which gives each test its own server, folder and log. The tests post a query
// with its choices and compare key order, pass counts, token counts and error texts.
const char* kRunning = "[main] running... (Ctrl+C to stop)";

// Joins the words with single spaces and no trailing one, so words(3) gives "rain rain rain". A
// count below 1 still yields one word.
std::string words(int count) {
    std::string text = "rain";
    for (int i = 1; i < count; ++i) text += " rain";
    return text;
}

// Key order can be checked here because ordered_json keeps the order of the reply text; a plain
// json object would sort its keys by name.
std::string keysOf(const OrderedJson& object) {
    std::string keys;
    for (auto it = object.begin(); it != object.end(); ++it) keys += (keys.empty() ? "" : ",") + it.key();
    return keys;
}

// A server with the instances "chat" (LLM) and "judge" (DECISION), both with a batch of 64.
class ChoiceEndpoint : public ::testing::Test {
protected:
    // Static, because it supplies the initializer of server_ while the fixture is still being
    // constructed.
    static ServerProcess::Options verbose() {
        ServerProcess::Options options;
        options.args = {"--verbose"};
        return options;
    }

    void SetUp() override {
        const fs::path dir = server_.dir();
        writeFile(dir / "work/.runtime.properties",
                  "APP_ID = choice-test\nAPP_VERSION = 1.0.11\nOSTREL_EXPORT = true\nRTS_HOST = \n");
        addModel("llm", "qwen3-random.gguf", R"({"assembler":"qwen3","familyType":"LLM"})");
        addModel("decider", "qwen3-decision.gguf", R"({"assembler":"zelto","familyType":"DECISION"})");
        // Written after both addModel calls, because models_ gathers one entry per call and the
        // registry has to list the two models.
        writeFile(dir / "models/models.json", Json{{"models", models_}}.dump(2));
        writeFile(dir / "nuvik/nuvik.json", R"({"nuvikList":[{"nuvikId":"chat"},{"nuvikId":"judge"}]})");
        // This tail closes the JSON object that the two instance strings below leave open, so it
        // starts with a comma. With n_ctx at 256 and the batch at 64, a prompt of 65 tokens breaks
        // the batch limit while still fitting the context.
        const std::string context = R"(,"type":"local","n_ctx":256,"n_batch":64,"n_ubatch":64,"n_gpu_layers":0})";
        writeFile(dir / "nuvik/chat/properties.json", R"({"name":"Chat","modelId":"llm")" + context);
        writeFile(dir / "nuvik/judge/properties.json", R"({"name":"Judge","modelId":"decider")" + context);
        ASSERT_TRUE(server_.start()) << server_.stderrText() << server_.log();
        ASSERT_TRUE(server_.waitForLog(kRunning));
    }

    void addModel(const std::string& id, const std::string& file, const std::string& properties) {
        const fs::path folder = server_.dir() / "models" / id;
        fs::create_directories(folder);
        fs::create_symlink(testModel(file), folder / file);
        writeFile(folder / "properties.json", properties);
        models_.push_back({{"modelId", id}, {"name", id}, {"filename", file}, {"downloadedAt", "2024-01-01T00:00:00Z"}});
    }

    HttpReply choose(const std::string& id, const std::string& body) {
        return httpRequest(server_.port(), "POST", "/v1/nuvik/" + id + "/choice", body,
                           {{"Content-Type", "application/json"}}, std::chrono::seconds(120));
    }

    static std::string question(const std::string& context, const std::string& extra = "") {
        // The context is pasted in without JSON escaping, so it must not hold quotes or
        // backslashes. The extra text has to bring its own leading comma, as in ,"debias":true.
        return "{\"query\":\"" + context + "\",\"choices\":[\"yes\",\"no\"]" + extra + "}";
    }

    ServerProcess server_{verbose()};
    Json models_ = Json::array();
};

TEST_F(ChoiceEndpoint, AChatModelPicksALetter) {
    HttpReply reply = choose("chat", R"({"query":"Is the sky blue?","choices":["yes","no","maybe"]})");
    ASSERT_TRUE(reply.ok);
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(reply.header("content-type"), "application/json");
    OrderedJson body = OrderedJson::parse(reply.body);
    EXPECT_EQ(keysOf(body), "nuvikId,method,best_choice,confidence,probabilities,usage");
    EXPECT_EQ(keysOf(body["probabilities"]), "yes,no,maybe");
    EXPECT_EQ(keysOf(body["usage"]), "input_tokens,elapsed_ms,passes");
    EXPECT_EQ(body["nuvikId"], "chat");
    EXPECT_EQ(body["method"], "llm_label");
    EXPECT_EQ(body["usage"]["passes"], 1);
    // Kept as the baseline: with debias the same query reports two passes, and its token count
    // must exceed this one.
    const int single = body["usage"]["input_tokens"];
    EXPECT_GT(single, 0);
    double sum = 0;
    for (const auto& p : body["probabilities"]) sum += p.get<double>();
    EXPECT_NEAR(sum, 1.0, 1e-9);
    EXPECT_TRUE(server_.waitForLog("[POST /v1/chat/choice] 모델 로드 완료"));

    reply = choose("chat", R"({"query":"Is the sky blue?","choices":["yes","no","maybe"],"debias":true})");
    ASSERT_EQ(reply.status, 200) << reply.body;
    body = OrderedJson::parse(reply.body);
    EXPECT_EQ(body["usage"]["passes"], 2);
    EXPECT_GT(body["usage"]["input_tokens"].get<int>(), single);
}

TEST_F(ChoiceEndpoint, ADecisionModelAnswersInOnePassWithinTheBatch) {
    // debias is requested here too, yet the decision model must still report a single pass.
    HttpReply reply = choose("judge", question("Is it raining?", ",\"debias\":true"));
    ASSERT_EQ(reply.status, 200) << reply.body;
    OrderedJson body = OrderedJson::parse(reply.body);
    EXPECT_EQ(keysOf(body), "nuvikId,method,best_choice,confidence,probabilities,truncated,usage");
    EXPECT_EQ(body["method"], "zelto");
    EXPECT_EQ(body["truncated"], false);
    EXPECT_EQ(body["usage"]["passes"], 1);
    EXPECT_TRUE(server_.waitForLog(" T=0.5000 truncated=false"));

    // The refusal names the laid-out length, which grows by one token per context word.
    auto tooLong = [&](int count) {
        // The checks in this lambda are EXPECTs because it returns a value, and a GoogleTest
        // ASSERT can be used only where the function returns void.
        HttpReply refused = choose("judge", question(words(count)));
        EXPECT_EQ(refused.status, 400) << refused.body;
        const std::string message = Json::parse(refused.body)["error"]["message"];
        const std::string head = "prompt is too long: ";
        EXPECT_EQ(message.rfind(head, 0), 0u) << message;
        EXPECT_NE(message.find(" tokens > n_ubatch 64"), std::string::npos) << message;
        // stoi stops at the space after the number, so cutting off the head is enough to read the
        // token count.
        return std::stoi(message.substr(head.size()));
    };
    const int at100 = tooLong(100);
    // Confirms that one more word costs exactly one token. The subtraction below and the two
    // boundary requests depend on that.
    ASSERT_EQ(tooLong(101), at100 + 1);
    // The tokens of the prompt apart from the counted words. If 100 words were refused at 120
    // tokens, base would be 20, so 44 words would make exactly 64 tokens and 45 words would make
    // 65.
    const int base = at100 - 100;

    // The largest prompt that fits: a length equal to n_ubatch is accepted, and one token more is
    // refused below.
    reply = choose("judge", question(words(64 - base)));
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(OrderedJson::parse(reply.body)["usage"]["input_tokens"], 64);
    reply = choose("judge", question(words(65 - base)));
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(Json::parse(reply.body)["error"]["message"], "prompt is too long: 65 tokens > n_ubatch 64");
}

TEST_F(ChoiceEndpoint, RefusalsOnTheWire) {
    HttpReply reply = choose("chat", R"({"query":"q","choices":["same","same"]})");
    EXPECT_EQ(reply.status, 400);
    // Compares the raw text rather than parsed JSON, so key order and spacing are part of the
    // check.
    EXPECT_EQ(reply.body, R"({"error":{"code":"bad_request","httpStatus":400,"message":"duplicate choice: same"}})");
    reply = choose("chat", "{not json");
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(Json::parse(reply.body)["error"]["message"], "Invalid JSON");
    reply = choose("nobody", question("q"));
    EXPECT_EQ(reply.status, 404);
    EXPECT_EQ(Json::parse(reply.body)["error"]["message"], "Nuvik not found: nobody");
    // The route takes POST only.
    reply = httpRequest(server_.port(), "GET", "/v1/nuvik/chat/choice");
    EXPECT_EQ(reply.status, 404);
    // Nothing was loaded for the refused requests.
    EXPECT_EQ(server_.log().find("모델 로드 완료"), std::string::npos);
}

}  // namespace
}  // namespace ostrel::test
