// The figures that a running generation publishes: the context in use and the output tokens,
// as the instance lists, the system status, the inference status and the command-line status
// show them while an answer streams, and where they stand once it has ended.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "ChatTestSupport.h"
#include "MgmtTestSupport.h"

namespace ostrel::test::status {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using chat::StreamClient;
using mgmt::bodyOf;
using mgmt::call;

// The scripted answer repeats itself until its length limit: it streams for a long while.
const Json kLongAnswer = {{"n_predict", 8000}, {"n_ctx", 8192}};

// The row of `list` whose `idKey` is `id`, or null.
Json rowOf(const Json& list, const char* idKey, const std::string& id) {
    if (!list.is_array()) return Json();
    for (const Json& row : list) {
        if (row.is_object() && row.value(idKey, "") == id) return row;
    }
    return Json();
}

// One figure of one route, read while the instance generates; nullopt once it no longer does.
struct Figure {
    const char* name;
    std::function<std::optional<int64_t>(int port)> readWhileRunning;
};

std::optional<int64_t> runningMember(const Json& row, const char* statusKey, const char* running,
                                     const char* member) {
    if (!row.is_object() || row.value(statusKey, "") != running || !row[member].is_number_integer()) return std::nullopt;
    return row[member].get<int64_t>();
}

std::vector<Figure> figuresOf(const std::string& id) {
    return {
        {"nuvikList contextUsed",
         [id](int port) {
             const Json row = rowOf(bodyOf(call(port, "GET", "/mgmt-api/nuvikList"))["nuvikList"], "nuvikId", id);
             return runningMember(row, "status", "running", "contextUsed");
         }},
        {"systemStatus contextUsed (the runtime status page)",
         [id](int port) {
             const Json row = rowOf(bodyOf(call(port, "GET", "/mgmt-api/systemStatus"))["nuvikList"], "nuvikId", id);
             return runningMember(row, "status", "running", "contextUsed");
         }},
        {"v1 status context_used",
         [id](int port) {
             return runningMember(bodyOf(call(port, "GET", "/v1/nuvik/" + id + "/status")), "status", "busy",
                                  "context_used");
         }},
        {"v1 status currentOutputTokens",
         [id](int port) {
             return runningMember(bodyOf(call(port, "GET", "/v1/nuvik/" + id + "/status")), "status", "busy",
                                  "currentOutputTokens");
         }},
        {"cli status outTokens",
         [id](int port) {
             const Json rows = bodyOf(call(port, "GET", "/mgmt-api/cli/status"))["inference"]["nuvikes"];
             return runningMember(rowOf(rows, "id", id), "status", "running", "outTokens");
         }},
    };
}

// Reads the figure until it has grown past its first reading; false when the generation
// ended first (or never ran), or at the test's deadline.
bool growsWhileRunning(const Figure& figure, int port) {
    const std::optional<int64_t> first = figure.readWhileRunning(port);
    if (!first) return false;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
        const std::optional<int64_t> now = figure.readWhileRunning(port);
        if (!now) return false;
        if (*now > *first) return true;
    }
    return false;
}

class StatusFigures : public ::testing::Test {
protected:
    void SetUp() override {
        server_.addModel("loop", "qwen3-scripted-loop.gguf");
        server_.addInstance("looper", "loop", kLongAnswer);
        ASSERT_TRUE(server_.start()) << server_.process().log();
    }
    int port() const { return server_.port(); }

    chat::ChatServer server_;
};

TEST_F(StatusFigures, FiguresFollowAStreamingAnswerAndEndAtItsCounts) {
    StreamClient client;
    ASSERT_TRUE(client.connect(port()));
    const Json body = chat::userTurn("c1", "Go round", {{"stream", true}});
    ASSERT_TRUE(client.send(chat::postRequestText(port(), chat::messagesPath("looper"), body.dump())));
    ASSERT_TRUE(client.waitFor("event: message.delta")) << client.received();

    for (const Figure& figure : figuresOf("looper")) {
        EXPECT_TRUE(growsWhileRunning(figure, port())) << figure.name << " stood still while the answer streamed";
    }

    ASSERT_EQ(call(port(), "POST", "/v1/nuvik/looper/stop", "{}").status, 200);
    ASSERT_TRUE(client.readToEnd());
    const HttpReply reply = parseReply(client.received());
    ASSERT_TRUE(reply.ok) << client.received().substr(0, 2000);
    const std::vector<chat::SseEvent> events = chat::parseEvents(reply.body);
    const Json* completed = nullptr;
    for (const chat::SseEvent& e : events) {
        if (e.name == "message.completed") completed = &e.data;
    }
    ASSERT_NE(completed, nullptr) << client.received().substr(0, 2000);
    const Json& usage = (*completed)["message"]["usage"];
    ASSERT_GT(usage["output_tokens"].get<int64_t>(), 0);

    // Idle again: the counters end at the reply's token count, the context at what it holds.
    const Json v1 = bodyOf(call(port(), "GET", "/v1/nuvik/looper/status"));
    EXPECT_EQ(v1["status"], "idle");
    EXPECT_EQ(v1["currentOutputTokens"], usage["output_tokens"]) << v1.dump();
    EXPECT_EQ(v1["sessionOutputTokens"], usage["output_tokens"]);
    EXPECT_EQ(v1["totalOutputTokens"], usage["output_tokens"]);
    EXPECT_EQ(v1["context_used"], usage["ctx_used"]);
    const Json listed = rowOf(bodyOf(call(port(), "GET", "/mgmt-api/nuvikList"))["nuvikList"], "nuvikId", "looper");
    EXPECT_EQ(listed["contextUsed"], usage["ctx_used"]) << listed.dump();
    EXPECT_EQ(listed["contextSize"], 8192);
}

}  // namespace
}  // namespace ostrel::test::status
