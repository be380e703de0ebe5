// Instance list, creation and status through the real server.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <regex>

#include "V1TestSupport.h"

namespace ostrel::test {
namespace {

class V1InstancesTest : public ::testing::Test {
protected:
    void SetUp() override { server_.start(); }
    V1Server server_;
};

TEST_F(V1InstancesTest, ListOfAnEmptyRegistryAndOfCreatedInstances) {
    HttpReply empty = server_.get("/v1/nuvikes");
    EXPECT_EQ(empty.status, 200);
    EXPECT_EQ(empty.header("content-type"), "application/json");
    EXPECT_EQ(Json::parse(empty.body), (Json{{"nuvikes", Json::array()}}));

    server_.create("b-chat", "scripted", {{"description", "the chat one"}, {"n_ctx", 2048}});
    server_.create("a-dec", "decision");
    const Json list = Json::parse(server_.get("/v1/nuvikList").body);
    ASSERT_EQ(list["nuvikes"].size(), 2u);
    EXPECT_EQ(list["nuvikes"][0]["nuvikId"], "a-dec");
    EXPECT_EQ(list["nuvikes"][0]["capabilities"]["api"], "choice");
    EXPECT_EQ(list["nuvikes"][1],
              (Json{{"capabilities", {{"api", "messages"}, {"inputs", Json::array()}, {"outputs", {"text"}}}},
                    {"contextSize", 2048},
                    {"description", "the chat one"},
                    {"modelName", "scripted model"},
                    {"modelSizeBytes", fs::file_size(testModel("qwen3-scripted.gguf"))},
                    {"name", "b-chat instance"},
                    {"nuvikId", "b-chat"},
                    {"status", "ready"}}));
    EXPECT_EQ(server_.get("/v1/nuvikes").body, server_.get("/v1/nuvikList").body);
}

TEST_F(V1InstancesTest, CreateGeneratesAnIdWhenNoneIsGiven) {
    const std::regex form("nuvik-[0-9a-f]{12}");
    for (const char* body : {R"({"name":"N","modelId":"scripted"})", R"({"nuvikId":"","name":"N","modelId":"scripted"})"}) {
        HttpReply reply = server_.post("/v1/nuvik", body);
        ASSERT_EQ(reply.status, 201) << reply.raw;
        EXPECT_EQ(reply.header("content-type"), "application/json");
        Json created = Json::parse(reply.body);
        const std::string id = created["nuvikId"];
        EXPECT_TRUE(std::regex_match(id, form)) << id;
        EXPECT_EQ(created, (Json{{"description", ""}, {"name", "N"}, {"nuvikId", id}, {"status", "idle"}}));
        EXPECT_EQ(server_.status(id)["nuvikId"], id);
        EXPECT_TRUE(fs::exists(server_.dir() / "nuvik" / id / "properties.json"));
    }
    const Json registry = Json::parse(readFile(server_.dir() / "nuvik/nuvik.json"));
    EXPECT_EQ(registry["nuvikList"].size(), 2u);
}

TEST_F(V1InstancesTest, CreateRefusals) {
    HttpReply given = server_.post("/v1/nuvik", R"({"nuvikId":"mine","name":"Mine","modelId":"scripted","description":"d"})");
    ASSERT_EQ(given.status, 201) << given.raw;
    EXPECT_EQ(Json::parse(given.body), (Json{{"description", "d"}, {"name", "Mine"}, {"nuvikId", "mine"}, {"status", "idle"}}));

    struct Case {
        const char* body;
        int status;
        const char* code;
        const char* message;
    } cases[] = {
        {"{", 400, "bad_request", "invalid JSON"},
        {"", 400, "bad_request", "invalid JSON"},
        {"// no comments here\n{}", 400, "bad_request", "invalid JSON"},
        {"{}", 400, "bad_request", "nuvikId / name / modelId 는 필수 항목입니다."},
        {"null", 400, "bad_request", "nuvikId / name / modelId 는 필수 항목입니다."},
        {R"({"name":"N"})", 400, "bad_request", "nuvikId / name / modelId 는 필수 항목입니다."},
        {R"({"nuvikId":"mine","name":"N","modelId":"scripted"})", 409, "nuvik_already_exists", "이미 존재하는 nuvikId: mine"},
        {R"({"nuvikId":"x","name":"N","modelId":"nope"})", 404, "model_not_found", "등록되지 않은 modelId: nope"},
        {R"({"nuvikId":"y","name":"N","modelId":"scripted","multimodal":"yes"})", 400, "bad_request",
         "\"multimodal\" must be a boolean"},
    };
    for (const Case& c : cases) {
        HttpReply reply = server_.post("/v1/nuvik", c.body);
        EXPECT_EQ(reply.status, c.status) << c.body;
        Json error = Json::parse(reply.body, nullptr, false)["error"];
        EXPECT_EQ(error["code"], c.code) << c.body;
        EXPECT_EQ(error["message"], c.message) << c.body;
    }
    // A body of the wrong JSON type ends in the generic 500.
    EXPECT_EQ(server_.post("/v1/nuvik", R"({"nuvikId":5,"name":"N","modelId":"scripted"})").status, 500);
    EXPECT_EQ(server_.post("/v1/nuvik", "[1,2]").status, 500);
    EXPECT_EQ(Json::parse(server_.get("/v1/nuvikes").body)["nuvikes"].size(), 1u);
}

TEST_F(V1InstancesTest, StatusOfAnUnloadedAndOfALoadedInstance) {
    server_.create("s1", "scripted");
    HttpReply unloaded = server_.get("/v1/nuvik/s1/status");
    ASSERT_EQ(unloaded.status, 200);
    const Json expected = {
        {"capabilities", {{"api", "messages"}, {"inputs", Json::array()}, {"outputs", {"text"}}}},
        {"context_remain", 0},
        {"context_size", 0},
        {"context_used", 0},
        {"context_used_pct", 0},
        {"conversationId", nullptr},
        {"currentOutputTokens", 0},
        {"kv_cache_bytes", 0},
        {"lastOutputTokens", 0},
        {"last_response_id", nullptr},
        {"nuvikId", "s1"},
        {"sessionOutputTokens", 0},
        {"status", "idle"},
        {"totalOutputTokens", 0},
    };
    EXPECT_EQ(unloaded.body, expected.dump(2));

    ASSERT_EQ(server_.rawStream("s1", kChatPrompt).status, 200);
    HttpReply loaded = server_.get("/v1/nuvik/s1/status");
    const Json status = Json::parse(loaded.body);
    // Sorted keys, indent 2, as the sorted JSON kind writes them.
    EXPECT_EQ(loaded.body, status.dump(2));
    EXPECT_EQ(status["context_size"], 4096);
    EXPECT_EQ(status["context_used"], 16);
    EXPECT_EQ(status["context_remain"], 4096 - 16);
    EXPECT_EQ(status["context_used_pct"], 0);
    EXPECT_GT(status["kv_cache_bytes"].get<int64_t>(), 0);
    EXPECT_EQ(status["sampling"]["max_tokens"], 2048);
    EXPECT_EQ(status["sampling"]["top_p"], 0.95);
    EXPECT_EQ(status["status"], "idle");

    HttpReply missing = server_.get("/v1/nuvik/none/status");
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(Json::parse(missing.body)["error"]["message"], "Nuvik not found: none");
}

// The model file is a FIFO: the load blocks in opening it until the test opens the other end,
// so the load is under way for as long as the test needs. Status and list answer meanwhile.
TEST_F(V1InstancesTest, StatusAndListAnswerWhileTheModelLoads) {
    server_.create("s1", "scripted");
    const fs::path model = server_.dir() / "models/scripted/qwen3-scripted.gguf";
    fs::remove(model);
    ASSERT_EQ(::mkfifo(model.c_str(), 0600), 0);

    StreamClient loading(server_.port(), "POST", "/v1/nuvik/s1/rawPromptStream",
                         Json{{"rawPrompt", kChatPrompt}}.dump());
    ASSERT_TRUE(server_.process().waitForLog("[NuvikEngine] 모델 로드 시작: models/scripted/qwen3-scripted.gguf"))
        << server_.process().log();

    // The load cannot end before the test opens the pipe: a reader that waited for it would
    // get no reply at all.
    for (const auto& [path, member] : {std::pair{"/v1/nuvik/s1/status", "nuvikId"}, {"/v1/nuvikList", "nuvikes"}}) {
        HttpReply reply = httpRequest(server_.port(), "GET", path, "", {}, std::chrono::seconds(10));
        EXPECT_EQ(reply.status, 200) << path << reply.raw;
        EXPECT_TRUE(Json::parse(reply.body, nullptr, false).contains(member)) << reply.body;
    }
    EXPECT_EQ(loading.received(), "");  // still loading

    // An empty model: the load fails and the request gets its error.
    const int writer = ::open(model.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    ::close(writer);
    HttpReply failed = loading.readToEnd();
    EXPECT_EQ(failed.status, 500) << failed.raw;
    EXPECT_EQ(server_.status("s1")["status"], "idle");
}

}  // namespace
}  // namespace ostrel::test
