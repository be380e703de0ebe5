// The service control routes against a real server: status, down, reset and shutdown, a
// down whose flag write fails leaving everything as it was, and a shutdown whose client left.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "ChatTestSupport.h"
#include "ImageServerSupport.h"
#include "MgmtTestSupport.h"

namespace ostrel::test::mgmt {
namespace {

using Clock = std::chrono::steady_clock;

// The effect of each service route is read back from cli/status, the properties file and the
// inference API. Down switches the export flag off, unloads the instances and stops the tunnel;
// reset is refused while export is on, so tests go down first. Shutdown does the same work as down
// and then ends the process. When the flag cannot be written, both stop before they touch anything
// else. The last test has its own image server, whose generation keeps a shutdown waiting.
class ServiceControl : public ::testing::Test {
protected:
    void SetUp() override {
        server_.addModel("hello", "qwen3-scripted.gguf");
        server_.addInstance("n1", "hello");
        ASSERT_TRUE(server_.start()) << server_.process().log();
    }
    int port() const { return server_.port(); }
    fs::path propsPath() const { return server_.dir() / "work/.runtime.properties"; }
    std::string props() const { return readFile(propsPath()); }
    Json status() { return bodyOf(call(port(), "GET", "/mgmt-api/cli/status")); }
    HttpReply post(const std::string& route) { return call(port(), "POST", "/mgmt-api/cli/" + route); }
    // True straight after SetUp as well: unlike the properties tests, this fixture leaves export
    // on.
    bool inferenceOn() { return call(port(), "GET", "/v1/nuvikList").status == 200; }

    chat::ChatServer server_;
};

// The answer is the same whether or not anything was loaded, so a repeated down can be compared
// with the same text.
const std::string kDown = R"({"success":{"message":"Ostrel deactivated. RTS tunnel closed."}})";

TEST_F(ServiceControl, StatusListsEveryInstanceLoadedOrNot) {
    Json s = status();
    // Compares the whole object, so an added or missing field fails here too.
    EXPECT_EQ(s["process"], Json({{"port", port()}, {"ostrelId", ""}, {"gatewayConnected", false},
                                  {"gatewayStatus", "unregistered"}}));
    // The count includes an instance that is not loaded, as the row's status below shows.
    ASSERT_EQ(s["inference"]["activeNuvikCount"], 1);
    Json row = s["inference"]["nuvikes"][0];
    EXPECT_EQ(row["id"], "n1");
    EXPECT_EQ(row["name"], "n1");
    EXPECT_EQ(row["status"], "not loaded");
    EXPECT_EQ(row["inTokens"], 0);
    EXPECT_EQ(row["outTokens"], 0);
    EXPECT_TRUE(row["nCtx"].is_number_integer());
    EXPECT_NE(row["modelPath"].get<std::string>().find("qwen3-scripted.gguf"), std::string::npos);

    ASSERT_EQ(call(port(), "POST", "/mgmt-api/nuvik/n1/start").status, 200);
    EXPECT_EQ(status()["inference"]["nuvikes"][0]["status"], "idle");
}

TEST_F(ServiceControl, DownUnloadsStopsTheTunnelAndThenResetForgetsTheBox) {
    ASSERT_EQ(post("reset").body, errorBody("bad_request", "Ostrel is active. Run 'ostrel down' first."));
    // Asked a second time to check the status code; the refusal changed nothing, so the answer is
    // the same.
    EXPECT_EQ(post("reset").status, 409);
    EXPECT_TRUE(inferenceOn());

    ASSERT_EQ(call(port(), "POST", "/mgmt-api/nuvik/n1/start").status, 200);
    HttpReply down = post("down");
    EXPECT_EQ(down.status, 200);
    EXPECT_EQ(down.body, kDown);
    EXPECT_FALSE(inferenceOn());
    EXPECT_NE(props().find("OSTREL_EXPORT       = false\n"), std::string::npos) << props();
    Json s = status();
    // After a down the gateway reads "down", not the "unregistered" of a fresh start. The
    // failed-write test below uses this difference.
    EXPECT_EQ(s["process"]["gatewayStatus"], "down");
    EXPECT_EQ(s["inference"]["nuvikes"][0]["status"], "not loaded");
    EXPECT_EQ(post("down").body, kDown);  // nothing left to unload

    // An id without a token: this box can be reset locally, with no cloud involved.
    ASSERT_EQ(call(port(), "PATCH", "/mgmt-api/runtime_properties", R"({"OSTREL_ID":"box-1","RTS_HOST":"t.example"})")
                  .status,
              200);
    ASSERT_EQ(status()["process"]["ostrelId"], "box-1");
    HttpReply reset = post("reset");
    EXPECT_EQ(reset.status, 200);
    EXPECT_EQ(reset.body, R"({"success":{"message":"Registration info has been reset."}})");
    EXPECT_EQ(status()["process"]["ostrelId"], "");
    // Reset removes the id and the tunnel host but not the whole file: the unrelated "chat-tests"
    // text has to survive.
    const std::string after = props();
    EXPECT_NE(after.find("chat-tests"), std::string::npos);
    EXPECT_EQ(after.find("box-1"), std::string::npos);
    EXPECT_EQ(after.find("t.example"), std::string::npos);
}

TEST_F(ServiceControl, ABoxRegisteredWithTheCloudIsNotResetWithoutIt) {
    ASSERT_EQ(post("down").status, 200);
    // The token makes the difference from the test above: with an id and a token, the cloud has to
    // release the box before the local data may go.
    ASSERT_EQ(call(port(), "PATCH", "/mgmt-api/runtime_properties", R"({"OSTREL_ID":"box-1","OSTREL_TOKEN":"tok-1"})")
                  .status,
              200);
    const std::string before = props();
    // No cloud host is configured here, so the cloud cannot forget the box: nothing changes.
    HttpReply reset = post("reset");
    EXPECT_EQ(reset.status, 409) << reset.raw;
    EXPECT_EQ(bodyOf(reset)["error"]["code"], "internal_error") << reset.raw;
    // Wiping the local id and token first would leave the cloud with a registration that this box
    // could no longer cancel.
    EXPECT_EQ(props(), before);
    EXPECT_EQ(status()["process"]["ostrelId"], "box-1");
}

TEST_F(ServiceControl, ADownWhoseFlagWriteFailsChangesNothing) {
    fs::remove(propsPath());
    // A directory in place of the file makes the flag write fail.
    fs::create_directory(propsPath());
    // Both routes can run against one server because a refused down leaves the state that the next
    // pass expects.
    for (const char* route : {"down", "shutdown"}) {
        SCOPED_TRACE(route);
        HttpReply reply = post(route);
        EXPECT_EQ(reply.status, 500);
        EXPECT_EQ(reply.body, errorBody("internal_error", "Failed to update OSTREL_EXPORT in runtime properties."));
        EXPECT_EQ(status()["process"]["gatewayStatus"], "unregistered");  // the tunnel was not touched
        EXPECT_TRUE(inferenceOn());
    }
    // A shutdown that could not store the flag must not end the process either.
    EXPECT_TRUE(server_.process().running());
}

TEST_F(ServiceControl, ShutdownAnswersThenEndsTheProcessWithTheFlagOff) {
    HttpReply reply = post("shutdown");
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, R"({"success":{"message":"Ostrel is shutting down."}})");
    // The reply comes before the process ends, so the end has to be polled for, with a limit so
    // that a hanging server fails the test instead of blocking it.
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (server_.process().running() && Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_FALSE(server_.process().running());
    // The process is already gone here, so the call serves for its return value: 0 is expected.
    EXPECT_EQ(server_.process().stop(), 0);
    EXPECT_NE(props().find("OSTREL_EXPORT       = false\n"), std::string::npos) << props();
    EXPECT_NE(server_.process().log().find("[mgmt] cli/shutdown: 프로세스 종료"), std::string::npos);
}

// The stand-in image library ignores the cancel, so shutdown waits for the generation while
// its client goes away; the reply then cannot be written, and the process still ends.
TEST(ServiceShutdown, EndsTheProcessAlsoWhenItsClientLeftBeforeTheReply) {
    using namespace std::chrono_literals;
    // Ten steps of 800 ms keep the engine busy for about 8 s, which leaves time to drop the client
    // while the shutdown is waiting.
    image::ImageServer server(true, {{"OSTREL_SD_STANDIN_IGNORE_CANCEL", "1"}, {"OSTREL_SD_STANDIN_STEP_MS", "800"}});
    server.addModel("sd", image::singleFileModel());
    server.addInstance("img", "sd");
    ASSERT_TRUE(server.start()) << server.process().stderrText() << server.process().log();
    const int port = server.port();
    ASSERT_EQ(call(port, "POST", "/mgmt-api/nuvik/img/start").status, 200);
    // The future waits for its task when destroyed and is declared after server, so the reference
    // in the lambda stays valid on an early return.
    std::future<HttpReply> generation = std::async(std::launch::async, [&] {
        return server.generate("img", image::smallRequest({{"steps", 10}}), 120s);
    });
    ASSERT_TRUE(server.waitForCall("generate_image"));

    chat::StreamClient client;
    ASSERT_TRUE(client.connect(port));
    ASSERT_TRUE(client.send(chat::postRequestText(port, "/mgmt-api/cli/shutdown", "")));
    // This log line shows that the shutdown was received and is now waiting for the generation.
    // Dropping the client earlier could lose the request itself.
    ASSERT_TRUE(server.process().waitForLog("[mgmt] deactivateOstrel: Nuvik[img] 추론 중단 (종료 대기)", 20s));
    client.drop();

    // Well above the 8 s of the generation, so a slow machine does not fail the test.
    const auto deadline = Clock::now() + 60s;
    while (server.process().running() && Clock::now() < deadline) std::this_thread::sleep_for(20ms);
    ASSERT_FALSE(server.process().running()) << server.process().log();
    EXPECT_EQ(server.process().stop(), 0);
    // Only waits and does not look at the reply, since the outcome of the image request is not
    // part of this test.
    generation.wait();
}

}  // namespace
}  // namespace ostrel::test::mgmt
