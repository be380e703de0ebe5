// Start, stop, unload, reset and reload of instances over the management API, against the
// real server: the tiny language models, and the stand-in image library for a generation
// that cannot be interrupted and an engine without a context reset.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "ChatTestSupport.h"
#include "ImageServerSupport.h"
#include "MgmtTestSupport.h"

namespace ostrel::test::mgmt {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Each test posts an action for one instance to a real server, then checks the reply against two
// other views of the same change: the event log and the instance list. Many replies are compared
// as whole strings, so their key order and wording are part of what is checked. Tests that need a
// running generation stream from "busy" and go on only after its first delta, so that the next
// request meets an engine at work. The image test builds its own server, because it needs a
// generation that outlasts the unload's wait.
std::string nuvikPath(const std::string& id, const std::string& action) { return "/mgmt-api/nuvik/" + id + "/" + action; }

// The events with this text, newest first.
std::vector<Json> eventsWithText(int port, const std::string& text) {
    // The const matters: on a reply that is not a JSON object, body["events"] throws and the test
    // fails, instead of the bad reply passing as an empty event list.
    const Json body = bodyOf(call(port, "GET", "/mgmt-api/events"));
    std::vector<Json> found;
    for (const Json& event : body["events"]) {
        if (event["text"] == text) found.push_back(event);
    }
    return found;
}

// An id that is not listed gives a null Json. Indexing that directly, as in
// listItem(...)["loaded"], yields another null and the comparison fails; indexing a const copy
// throws. Either way a missing instance cannot pass as an unloaded one.
Json listItem(int port, const std::string& id) {
    const Json body = bodyOf(call(port, "GET", "/mgmt-api/nuvikList"));
    for (const Json& item : body["nuvikList"]) {
        if (item["nuvikId"] == id) return item;
    }
    return Json();
}

// Three instances cover the cases: "n1" gives short scripted answers, "busy" generates for long,
// and "lost" can never load.
class MgmtLifecycle : public ::testing::Test {
protected:
    void SetUp() override {
        server_.addModel("hello", "qwen3-scripted.gguf");
        server_.addModel("noise", "qwen3-random.gguf");
        server_.addInstance("n1", "hello");
        // The high token limit keeps the generation running long enough for a stop, unload, reset
        // or reload to arrive in the middle of it.
        server_.addInstance("busy", "noise", {{"n_predict", 4000}});
        // No addModel call registers this model name. The server still has to start with such an
        // instance present; only starting the instance fails.
        server_.addInstance("lost", "not-registered");
        ASSERT_TRUE(server_.start()) << server_.process().log();
    }
    int port() const { return server_.port(); }
    HttpReply post(const std::string& id, const std::string& action) { return call(port(), "POST", nuvikPath(id, action)); }

    // Starts a long streamed generation on "busy" and waits for its first delta.
    void startLongGeneration(chat::StreamClient& client) {
        // A failed ASSERT leaves only this helper, not the calling test, which then goes on to its
        // own checks.
        ASSERT_TRUE(client.connect(port()));
        const Json body = chat::userTurn("c1", "Tell me a long story", {{"stream", true}});
        ASSERT_TRUE(client.send(chat::postRequestText(port(), chat::messagesPath("busy"), body.dump())));
        // The first delta proves that the engine is generating. Without this wait a stop could
        // arrive too early and be answered as not generating.
        ASSERT_TRUE(client.waitFor("event: message.delta")) << client.received();
    }

    // gtest builds a new fixture for each test, so each test has its own server and event log. The
    // checks for exactly one event rely on this.
    chat::ChatServer server_;
};

TEST_F(MgmtLifecycle, EveryRouteAnswersAnUnknownOrUnusableId) {
    for (const char* action : {"start", "stop", "unload", "reset", "reload"}) {
        // ".." would step out of the folder if it were joined into a path such as
        // nuvik/<id>/properties.json, so it must get the same 404 as a name that does not exist.
        for (const char* id : {"ghost", ".."}) {
            SCOPED_TRACE(std::string(action) + " " + id);
            HttpReply reply = post(id, action);
            EXPECT_EQ(reply.status, 404);
            EXPECT_EQ(reply.body, errorBody("nuvik_not_found", std::string("unknown nuvikId: ") + id));
        }
    }
}

TEST_F(MgmtLifecycle, StartLoadsOnceAndRecordsTheEvent) {
    HttpReply started = post("n1", "start");
    EXPECT_EQ(started.status, 200);
    EXPECT_EQ(started.body, R"({"actionTaken":true,"nuvikId":"n1","status":"started"})");
    const std::vector<Json> events = eventsWithText(port(), "Nuvik started");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["actor"], "n1");
    EXPECT_EQ(events[0]["level"], "info");
    EXPECT_EQ(events[0]["category"], "nuvik");
    // rfind with position 0 can match only at the very beginning, so this is a "starts with"
    // check.
    EXPECT_EQ(events[0]["detail"].get<std::string>().rfind("model=", 0), 0u);
    EXPECT_NE(events[0]["detail"].get<std::string>().find("qwen3-scripted.gguf"), std::string::npos);

    const Json item = listItem(port(), "n1");
    EXPECT_EQ(item["loaded"], true);
    EXPECT_GT(item["startedAt"].get<int64_t>(), 0);

    // Starting a loaded instance is not an error: actionTaken is false and, as the next line
    // shows, no second event is recorded.
    EXPECT_EQ(post("n1", "start").body, R"({"actionTaken":false,"nuvikId":"n1","status":"already_running"})");
    EXPECT_EQ(eventsWithText(port(), "Nuvik started").size(), 1u);
    // The engine loaded here serves the inference API.
    EXPECT_EQ(chat::postJson(port(), "/v1/nuvik/n1/rawPromptStream", R"({"rawPrompt":"hi"})").status, 200);
}

TEST_F(MgmtLifecycle, ConcurrentStartsLoadOneEngine) {
    constexpr int kStarts = 4;
    std::vector<std::future<HttpReply>> replies;
    for (int i = 0; i < kStarts; ++i) {
        // launch::async gives each request its own thread so that they overlap. The default policy
        // may defer the calls until get(), which would run them one after the other.
        replies.push_back(std::async(std::launch::async, [this] { return post("busy", "start"); }));
    }
    int started = 0;
    for (auto& future : replies) {
        const Json body = bodyOf(future.get());
        // An error reply has no "status", so it becomes an empty string here and fails in the else
        // branch below, with the body printed.
        const std::string status = body.value("status", "");
        // Which of the two other answers a request gets depends on timing: already_loading while
        // the winner is still loading, already_running once it has finished.
        if (status == "started") ++started;
        else EXPECT_TRUE(status == "already_loading" || status == "already_running") << body;
    }
    EXPECT_EQ(started, 1);
    EXPECT_EQ(eventsWithText(port(), "Nuvik started").size(), 1u);
}

TEST_F(MgmtLifecycle, AFailedStartIsReportedAndLeavesTheInstanceIdle) {
    HttpReply failed = post("lost", "start");
    EXPECT_EQ(failed.status, 500);
    EXPECT_EQ(failed.body, errorBody("start_failed", "model not found: cannot find the model files in the model folder"));
    const std::vector<Json> events = eventsWithText(port(), "Nuvik start failed");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["level"], "error");
    EXPECT_EQ(events[0]["detail"], "model not found: cannot find the model files in the model folder");
    const Json item = listItem(port(), "lost");
    EXPECT_EQ(item["status"], "idle");
    EXPECT_EQ(item["loaded"], false);
    // A loading mark left behind by the first failure would make this second start answer
    // already_loading instead of failing again with 500.
    EXPECT_EQ(post("lost", "start").status, 500) << "not left loading";
}

TEST_F(MgmtLifecycle, StopAndUnloadOfAGenerationThatEnds) {
    // On an idle instance the two actions differ: stop is an error, while unload succeeds with
    // actionTaken false and records no event.
    EXPECT_EQ(post("n1", "stop").body, errorBody("nuvik_not_running", "not generating: n1"));
    EXPECT_EQ(post("n1", "unload").body, R"({"actionTaken":false,"nuvikId":"n1","status":"unloaded"})");
    EXPECT_TRUE(eventsWithText(port(), "Nuvik unloaded").empty());

    {
        chat::StreamClient client;
        startLongGeneration(client);
        // "stopping" only acknowledges the request. That the generation really ended shows in the
        // stream, which closes with the stop reason "abort".
        EXPECT_EQ(post("busy", "stop").body, R"({"nuvikId":"busy","status":"stopping"})");
        ASSERT_TRUE(client.readToEnd());
        EXPECT_NE(client.received().find(R"("stop_reason":"abort")"), std::string::npos);
    }
    // The stream has ended, so nothing is generating any more and a second stop is refused,
    // although no unload was asked for.
    EXPECT_EQ(post("busy", "stop").status, 409);

    chat::StreamClient client;
    startLongGeneration(client);
    // "unloaded" (not 409) shows that the abort ended the generation within the unload's wait.
    HttpReply unloaded = post("busy", "unload");
    EXPECT_EQ(unloaded.body, R"({"actionTaken":true,"nuvikId":"busy","status":"unloaded"})");
    const std::vector<Json> events = eventsWithText(port(), "Nuvik unloaded");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["detail"], "");
    EXPECT_EQ(listItem(port(), "busy")["loaded"], false);
    ASSERT_TRUE(client.readToEnd());
}

TEST_F(MgmtLifecycle, ResetClearsTheConversationOfAnIdleEngine) {
    EXPECT_EQ(post("n1", "reset").body, errorBody("nuvik_not_running", "no running session: n1"));
    // No start was posted before this: the first message loads the engine itself and ties the
    // instance to the conversation "talk".
    ASSERT_EQ(chat::postMessages(port(), "n1", chat::userTurn("talk", "Hi")).status, 200);
    EXPECT_EQ(listItem(port(), "n1")["conversationId"], "talk");

    EXPECT_EQ(post("n1", "reset").body, R"({"nuvikId":"n1","status":"reset"})");
    // Reset drops the conversation and sets the generation index back to 0 but keeps the engine
    // loaded, unlike reload, after which the instance is unloaded.
    const Json item = listItem(port(), "n1");
    EXPECT_TRUE(item["conversationId"].is_null());
    EXPECT_EQ(item["generationIndex"], 0);
    EXPECT_EQ(item["loaded"], true);
    // Another conversation may use the instance now.
    EXPECT_EQ(chat::postMessages(port(), "n1", chat::userTurn("other", "Hi")).status, 200);

    chat::StreamClient client;
    startLongGeneration(client);
    EXPECT_EQ(post("busy", "reset").body, errorBody("nuvik_occupied", "Nuvik is currently in use and cannot be reset."));
    EXPECT_EQ(post("busy", "reload").body, errorBody("nuvik_occupied", "Nuvik is currently in use."));
    // Ends the generation so that readToEnd does not have to wait for up to 4000 tokens.
    EXPECT_EQ(post("busy", "stop").status, 200);
    ASSERT_TRUE(client.readToEnd());
}

TEST_F(MgmtLifecycle, ReloadAppliesChangedPropertiesOrChangesNothing) {
    ASSERT_EQ(post("n1", "start").status, 200);
    EXPECT_EQ(listItem(port(), "n1")["contextSize"], 4096);
    ASSERT_EQ(call(port(), "PATCH", nuvikPath("n1", "properties"), R"({"n_ctx":1024})").status, 200);
    EXPECT_EQ(listItem(port(), "n1")["contextSize"], 4096) << "nothing changes before the reload";

    EXPECT_EQ(post("n1", "reload").body, R"({"nuvikId":"n1","status":"reloaded"})");
    // Reload only unloads and takes over the new properties. The context of 1024 shows after the
    // next start.
    EXPECT_EQ(listItem(port(), "n1")["loaded"], false);
    ASSERT_EQ(post("n1", "start").status, 200);
    EXPECT_EQ(listItem(port(), "n1")["contextSize"], 1024);

    // Properties that cannot be read: an error, and the loaded engine and configuration stay.
    const fs::path file = server_.dir() / "nuvik/n1/properties.json";
    // Written straight to disk, past the PATCH, so that the reload itself meets text that does not
    // parse.
    writeFile(file, "{broken");
    HttpReply refused = post("n1", "reload");
    EXPECT_EQ(refused.status, 500);
    EXPECT_EQ(bodyOf(refused)["error"]["code"], "internal_error");
    EXPECT_TRUE(server_.process().waitForLog("[mgmt] Nuvik reload: properties 읽기 실패"));
    const Json item = listItem(port(), "n1");
    EXPECT_EQ(item["loaded"], true);
    EXPECT_EQ(item["contextSize"], 1024);
    // The broken file is left as it is, neither repaired nor overwritten with the configuration
    // still in use.
    EXPECT_EQ(readFile(file), "{broken");
}

// The image engine: a generation that ignores the cancel, and an engine without reset.
TEST(MgmtLifecycleImage, UnloadGivesUpOnAGenerationThatIgnoresTheStopAndKeepsTheEngine) {
    // At 800 ms a step, the 10 steps requested below take about 8 s, longer than the unload is
    // prepared to wait.
    image::ImageServer server(true, {{"OSTREL_SD_STANDIN_IGNORE_CANCEL", "1"}, {"OSTREL_SD_STANDIN_STEP_MS", "800"}});
    server.addModel("sd", image::singleFileModel());
    server.addInstance("img", "sd");
    ASSERT_TRUE(server.start()) << server.process().stderrText() << server.process().log();
    const int port = server.port();

    ASSERT_EQ(call(port, "POST", nuvikPath("img", "start")).status, 200);
    // An IMAGE engine has no context reset; the instance stays usable afterwards.
    HttpReply reset = call(port, "POST", nuvikPath("img", "reset"));
    EXPECT_EQ(reset.status, 500);
    EXPECT_EQ(bodyOf(reset)["error"]["code"], "internal_error");
    EXPECT_NE(reset.body.find("this engine does not support resetContext"), std::string::npos) << reset.body;

    // generate blocks until the image is done, so it runs on its own thread. The future is
    // declared after server and its destructor waits for the task, so the captured reference stays
    // valid even when an ASSERT returns early.
    std::future<HttpReply> generation = std::async(std::launch::async, [&] {
        return server.generate("img", image::smallRequest({{"steps", 10}}), 60s);
    });
    // Unloading before the library is at work would find an idle engine and succeed.
    ASSERT_TRUE(server.waitForCall("generate_image"));
    const auto asked = Clock::now();
    HttpReply unload = call(port, "POST", nuvikPath("img", "unload"));
    const auto waited = Clock::now() - asked;
    EXPECT_EQ(unload.status, 409);
    EXPECT_EQ(unload.body, errorBody("nuvik_inferring", "Inference did not stop in time; unload aborted"));
    // The lower bound shows that the 409 came after a real wait and not at once.
    EXPECT_GE(waited, 4900ms);
    EXPECT_FALSE(server.calls("sd_cancel_generation").empty());
    EXPECT_EQ(listItem(port, "img")["loaded"], true);

    // The ignored cancel lets the image finish normally. Only after get() has returned is the
    // engine idle, so that the same unload now succeeds.
    EXPECT_EQ(generation.get().status, 200);
    EXPECT_EQ(call(port, "POST", nuvikPath("img", "unload")).body,
              R"({"actionTaken":true,"nuvikId":"img","status":"unloaded"})");
}

}  // namespace
}  // namespace ostrel::test::mgmt
