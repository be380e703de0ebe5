// Bringing the service up and down against the fake cloud and the fake tunnel server: up
// registers and starts the tunnel, down ends the tunnel session and closes the inference API,
// up brings both back; a pending approval changes nothing; a tunnel that gives up is not shown
// as running; a down that cannot stop a generation switches the service off first and names
// the instance.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "ChatTestSupport.h"
#include "ImageServerSupport.h"
#include "MgmtTestSupport.h"
#include "support/ServerPeers.h"

namespace ostrel::test::mgmt {
namespace {

using namespace std::chrono_literals;

// The export flag's line as the server rewrites it.
const std::string kExportOn = "OSTREL_EXPORT       = true\n";
// The padded spacing matters: SetUp writes "OSTREL_EXPORT = false" with single spaces, which does
// not match, so finding this line shows that the server itself rewrote the flag.
const std::string kExportOff = "OSTREL_EXPORT       = false\n";
const std::string kInferenceDown =
    R"({"error":{"code":"inference_service_down","message":"Inference service is not active. Run 'ostrel up' to activate."}})";

// Gives each test its own cloud, tunnel and running server. The server begins unregistered and
// with the export flag off, so a test has to script the cloud's answer before it posts "up".
class ServiceTunnel : public ::testing::Test {
protected:
    ServiceTunnel() : server_(cloudServerOptions(cloud_, {"--verbose"})) {}
    void SetUp() override {
        server_.addModel("hello", "qwen3-scripted.gguf");
        server_.addInstance("n1", "hello");
        // Has to be on disk before start(): it sets the export flag off and holds no registration,
        // so no tunnel runs until "up".
        writeFile(propsPath(), "APP_ID = service-tests\nOSTREL_EXPORT = false\n");
        ASSERT_TRUE(server_.start()) << server_.process().log();
    }
    int port() const { return server_.port(); }
    fs::path propsPath() const { return server_.dir() / "work/.runtime.properties"; }
    std::string props() const { return readFile(propsPath()); }
    Json process() { return bodyOf(call(port(), "GET", "/mgmt-api/cli/status"))["process"]; }
    HttpReply post(const std::string& route) { return call(port(), "POST", "/mgmt-api/cli/" + route); }
    HttpReply inference() { return call(port(), "GET", "/v1/nuvikList"); }

    // Polls cli/status until "process" satisfies `done`; its last value.
    template <typename Done>
    Json processOnce(Done done, std::chrono::milliseconds timeout = 30s) {
        // Measured on the steady clock, so a change of the system time cannot stretch or cut the
        // wait.
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        Json last = process();
        // The condition is looked at before the deadline, so a value that already fits returns
        // without a sleep. A timeout is not a failure here: the last value comes back as it is,
        // and callers have to assert on it themselves.
        while (!done(last) && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(20ms);
            last = process();
        }
        return last;
    }
    Json processConnected() {
        return processOnce([](const Json& p) { return p["gatewayStatus"] == "connected"; });
    }

    // Declared before server_, whose options are built from cloud_. Members are destroyed in
    // reverse order, so both fakes also outlive the server that talks to them.
    FakeCloud cloud_;
    FakeTunnel tunnel_;
    chat::ChatServer server_;
};

const std::string kUp = R"({"success":{"message":"Ostrel is registered and started."}})";
const std::string kDown = R"({"success":{"message":"Ostrel deactivated. RTS tunnel closed."}})";

TEST_F(ServiceTunnel, UpThenDownThenUpAgain) {
    // The approval carries the fake tunnel's host setting, which is how the server learns where to
    // log in; the properties file names no host yet.
    cloud_.approveRegistration(kBoxId, kBoxToken, tunnel_.hostSetting());
    EXPECT_EQ(inference().body, kInferenceDown);
    EXPECT_EQ(process()["gatewayConnected"], false);

    HttpReply up = post("up");
    ASSERT_EQ(up.status, 200) << up.raw << server_.process().log();
    EXPECT_EQ(up.body, kUp);
    EXPECT_EQ(cloud_.count("/ostrel/api/registerOstrel"), 1);
    ASSERT_TRUE(tunnel_.waitForLogins(1, 60s)) << server_.process().log();
    // rfind with position 0 can match only at the start, so a result of 0 means "begins with". The
    // space after the port keeps a longer number with the same leading digits from matching.
    EXPECT_EQ(tunnel_.hellos().at(0).rfind(std::string("AUTH_HELLO uuid=") + kBoxId +
                                               " local_port=" + std::to_string(port()) + " ",
                                           0),
              0u)
        << tunnel_.hellos().at(0);
    // The fake tunnel may see the login before the server reports it, so the status is polled
    // instead of read once.
    Json p = processConnected();
    EXPECT_EQ(p["gatewayStatus"], "connected");
    EXPECT_EQ(p["gatewayConnected"], true);
    EXPECT_EQ(p["ostrelId"], kBoxId);
    EXPECT_EQ(inference().status, 200);
    EXPECT_NE(props().find(kExportOn), std::string::npos) << props();

    // Loads an engine so that "down" has something to unload; the "not loaded" check below would
    // otherwise prove nothing.
    ASSERT_EQ(call(port(), "POST", "/mgmt-api/nuvik/n1/start").status, 200);
    HttpReply down = post("down");
    EXPECT_EQ(down.status, 200) << down.raw;
    EXPECT_EQ(down.body, kDown);
    EXPECT_TRUE(tunnel_.waitForNoControl()) << "the tunnel session ended";
    EXPECT_NE(props().find(kExportOff), std::string::npos) << props();
    HttpReply closed = inference();
    EXPECT_EQ(closed.status, 503);
    EXPECT_EQ(closed.reason, "Service Unavailable");
    EXPECT_EQ(closed.body, kInferenceDown);
    // Read once, without polling: the status has to be "down" by the time the reply to "down" has
    // arrived.
    p = process();
    EXPECT_EQ(p["gatewayConnected"], false);
    EXPECT_EQ(p["gatewayStatus"], "down");
    EXPECT_EQ(p["ostrelId"], kBoxId) << "down keeps the registration";
    EXPECT_EQ(bodyOf(call(port(), "GET", "/mgmt-api/cli/status"))["inference"]["nuvikes"][0]["status"], "not loaded");

    ASSERT_EQ(post("up").body, kUp);
    // A second "up" registers again even though the box id was kept, so the count goes from 1 to
    // 2.
    EXPECT_EQ(cloud_.count("/ostrel/api/registerOstrel"), 2);
    ASSERT_TRUE(tunnel_.waitForLogins(2, 60s)) << "a second tunnel session" << server_.process().log();
    EXPECT_EQ(processConnected()["gatewayConnected"], true);
    EXPECT_EQ(inference().status, 200);
    EXPECT_NE(props().find(kExportOn), std::string::npos) << props();
}

TEST_F(ServiceTunnel, UpWhileApprovalIsPendingShowsTheAddressAndChangesNothing) {
    cloud_.holdRegistration("Approve this box first.", "https://cloud.example/approve?box=1");
    // The whole file is compared afterwards, so a stray id, token or flag written during the
    // pending approval would show.
    const std::string before = props();
    HttpReply up = post("up");
    EXPECT_EQ(up.statusLine, "HTTP/1.1 403 Forbidden");
    EXPECT_EQ(up.header("content-type"), "application/json");
    EXPECT_EQ(up.body,
              R"({"error":{"auth":{"type":"web","url":"https://cloud.example/approve?box=1"},"code":"pending_approval",)"
              R"("message":"Approve this box first."}})");
    EXPECT_EQ(props(), before);
    EXPECT_EQ(tunnel_.connections(), 0);
    EXPECT_EQ(inference().status, 503);
    // "unregistered" differs from the "down" of a box that was registered and then switched off.
    EXPECT_EQ(process()["gatewayStatus"], "unregistered");
}

// The token reaches the tunnel login whole: from the registration, and from the file after a
// restart.
TEST_F(ServiceTunnel, ATokenHoldingHashLogsInAlsoAfterARestart) {
    // The properties file uses '#' for comments and '=' between key and value. A reader cutting at
    // the first '#' would send "t", and one splitting at the last '=' would send "#1".
    const std::string token = "t#k=#1";
    cloud_.approveRegistration(kBoxId, token, tunnel_.hostSetting());
    ASSERT_EQ(post("up").body, kUp);
    ASSERT_TRUE(tunnel_.waitForLogins(1, 60s)) << server_.process().log();
    // The spaces on both sides pin the token's full length, so a shortened or extended token does
    // not match.
    EXPECT_NE(tunnel_.hellos().at(0).find(" local_access_token=" + token + " "), std::string::npos)
        << tunnel_.hellos().at(0);

    // The new process has only the file to go by. No second "up" is posted, so the next login
    // comes from the stored export flag, host and token.
    server_.process().stop();
    ASSERT_TRUE(server_.start()) << server_.process().log();
    ASSERT_TRUE(tunnel_.waitForLogins(2, 60s)) << server_.process().log();
    EXPECT_NE(tunnel_.hellos().back().find(" local_access_token=" + token + " "), std::string::npos)
        << tunnel_.hellos().back();
    EXPECT_EQ(processConnected()["gatewayStatus"], "connected");
}

TEST_F(ServiceTunnel, ATunnelThatGaveUpIsNotRunning) {
    // The lambda is called on the spot; it changes one field and leaves the rest of the behaviour
    // at its defaults.
    tunnel_.setBehaviour([] {
        TunnelBehaviour refusing;
        refusing.refusals = 3;
        return refusing;
    }());
    cloud_.approveRegistration(kBoxId, kBoxToken, tunnel_.hostSetting());
    ASSERT_EQ(post("up").body, kUp);
    // gatewayConnected says that the tunnel client runs, not that it has logged in. It is true
    // here although every login so far is refused, and turns false once the client gives up.
    EXPECT_EQ(process()["gatewayConnected"], true) << "running from the start, before any login";
    const Json p = processOnce([](const Json& s) { return s["gatewayConnected"] == false; });
    EXPECT_EQ(p["gatewayConnected"], false) << server_.process().log();
    EXPECT_EQ(p["gatewayStatus"], "disconnected");
    // One response for each of the three refusals: the client made no fourth attempt before it was
    // reported as disconnected.
    EXPECT_EQ(tunnel_.responses().size(), 3u);
}

// The stand-in image library ignores the cancel, so its generation outlasts the down's wait.
TEST(ServiceDown, AGenerationThatOutlastsTheWaitIsNamedWithTheServiceAlreadyOff) {
    FakeTunnel tunnel;
    // Ten steps of 800 ms make a generation of about 8 s. With the cancel ignored it runs to its
    // end, well past the moment when "down" stops waiting.
    image::ImageServer server(true, {{"OSTREL_SD_STANDIN_IGNORE_CANCEL", "1"},
                                     {"OSTREL_SD_STANDIN_STEP_MS", "800"},
                                     {"SSL_CERT_FILE", testCa().caFile.string()}});
    server.addModel("sd", image::singleFileModel());
    server.addInstance("img", "sd");
    const fs::path props = server.dir() / "work/.runtime.properties";
    // The box is registered in the file beforehand, so the tunnel logs in at start-up and the test
    // needs neither a cloud nor an "up".
    writeFile(props, registeredBoxProperties("busy-tests", tunnel));
    ASSERT_TRUE(server.start()) << server.process().stderrText() << server.process().log();
    ASSERT_TRUE(tunnel.waitForLogins(1, 60s)) << server.process().log();
    const int port = server.port();
    ASSERT_EQ(call(port, "POST", "/mgmt-api/nuvik/img/start").status, 200);

    // Runs on its own thread because generate() blocks until the image is done. A future from
    // std::async waits in its destructor, so even an early ASSERT return joins the thread before
    // the server it refers to is destroyed.
    std::future<HttpReply> generation = std::async(std::launch::async, [&] {
        return server.generate("img", image::smallRequest({{"steps", 10}}), 120s);
    });
    // Without this wait "down" could arrive before the generation has begun and would find nothing
    // to wait for.
    ASSERT_TRUE(server.waitForCall("generate_image"));
    std::future<HttpReply> down = std::async(std::launch::async, [&] { return call(port, "POST", "/mgmt-api/cli/down"); });
    // Once down waits for the generation, the box is no longer reachable.
    ASSERT_TRUE(server.process().waitForLog("[mgmt] deactivateOstrel: Nuvik[img] 추론 중단 (종료 대기)", 20s));
    EXPECT_NE(readFile(props).find(kExportOff), std::string::npos) << readFile(props);
    EXPECT_EQ(call(port, "GET", "/v1/nuvikList").body, kInferenceDown);
    const Json waiting = bodyOf(call(port, "GET", "/mgmt-api/cli/status"))["process"];
    EXPECT_EQ(waiting["gatewayConnected"], false);
    EXPECT_EQ(waiting["gatewayStatus"], "down");
    EXPECT_TRUE(tunnel.waitForNoControl()) << "the tunnel session ended";
    // A zero wait only asks whether the reply is there. It stands after the other checks because a
    // "down" still unfinished now was unfinished during all of them.
    EXPECT_EQ(down.wait_for(0s), std::future_status::timeout) << "all this while down still waits";

    // Blocks until "down" gives up. The 409 concerns the engine alone: the export flag, the
    // inference API and the tunnel were already switched off.
    const HttpReply refused = down.get();
    EXPECT_EQ(refused.status, 409);
    EXPECT_EQ(refused.body, errorBody("nuvik_inferring",
                                      "Ostrel deactivated and the RTS tunnel closed, but inference did not stop in "
                                      "time; still loaded: img"));
    const Json status = bodyOf(call(port, "GET", "/mgmt-api/cli/status"));
    EXPECT_EQ(status["process"]["gatewayConnected"], false);
    EXPECT_EQ(status["process"]["gatewayStatus"], "down");
    EXPECT_NE(status["inference"]["nuvikes"][0]["status"], "not loaded") << "the engine stays while it generates";

    // The generation has to end first; only then can the second "down" unload the engine and
    // answer with the ordinary success body, though the service is already off.
    EXPECT_EQ(generation.get().status, 200);
    HttpReply again = call(port, "POST", "/mgmt-api/cli/down");
    EXPECT_EQ(again.status, 200) << again.body;
    EXPECT_EQ(again.body, kDown);
    EXPECT_EQ(bodyOf(call(port, "GET", "/mgmt-api/cli/status"))["inference"]["nuvikes"][0]["status"], "not loaded");
    EXPECT_EQ(tunnel.logins(), 1) << "the tunnel stays down";
}

}  // namespace
}  // namespace ostrel::test::mgmt
