// The real server behind the fake tunnel server: it logs in with its stored identity, a chat
// turn relayed through a data channel streams as it does locally, and the management API
// stays closed to tunnel connections.
#include <gtest/gtest.h>

#include "ChatTestSupport.h"
#include "support/ServerPeers.h"
#include "support/WaitUntil.h"

namespace ostrel::test::chat {
namespace {

// Puts one server behind one fake tunnel and compares what a request gets through the tunnel with
// what it gets on the local port. The tunnel, the server and the environment override are created
// once and shared by all tests of the suite, so the log, the request ids and the instances'
// conversations carry over from one test to the next. A relayed request starts with a control
// line, to which the server answers by opening a data channel with that id; the test then writes
// the request there and reads the reply.
class TunnelServer : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // SSL_CERT_FILE is where OpenSSL looks for its default authorities. It has to be set
        // before the start, since a process receives its environment when it is created.
        trust_ = new EnvOverride("SSL_CERT_FILE", testCa().caFile.string());
        tunnel_ = new FakeTunnel();
        server_ = new ChatServer();
        server_->addModel("hello", "qwen3-scripted.gguf");
        // Two instances of the same model, so that the relayed and the local turn each begin with
        // an empty conversation and can be compared.
        server_->addInstance("plain", "hello");
        server_->addInstance("near", "hello");
        // The properties are built from the tunnel object, so it must exist by now, and the file
        // must be written before the server reads it at start-up.
        writeFile(server_->dir() / "work/.runtime.properties", registeredBoxProperties("tunnel-tests", *tunnel_));
        ASSERT_TRUE(server_->start()) << server_->process().log();
        // Without this wait a test could send a control line before there is a login to carry it.
        ASSERT_TRUE(tunnel_->waitForLogins(1, 60s)) << server_->process().log();
    }
    // The reverse of the set-up order: the server ends while its tunnel still exists, and the
    // environment is restored last.
    static void TearDownTestSuite() {
        delete server_;
        delete tunnel_;
        delete trust_;
    }

    // One relayed exchange: the request in, everything until the server ends the connection.
    static std::string throughTunnel(const std::string& request, int id) {
        // An empty result means that some step failed: the control line, the channel or the
        // sending.
        if (!tunnel_->sendControl("NEW_DATA_CONNECTION request_id=" + std::to_string(id) + "\n")) return "";
        std::unique_ptr<TunnelData> data = tunnel_->acceptData();
        if (!data || !data->send(request)) return "";
        // Returns when the server closes the channel, so a request has to lead to a close; the GET
        // requests below ask for it with "Connection: close".
        data->readToEnd();
        return data->received();
    }

    static EnvOverride* trust_;
    static FakeTunnel* tunnel_;
    static ChatServer* server_;
};

EnvOverride* TunnelServer::trust_ = nullptr;
FakeTunnel* TunnelServer::tunnel_ = nullptr;
ChatServer* TunnelServer::server_ = nullptr;

TEST_F(TunnelServer, LogsInWithTheStoredIdentity) {
    const std::string hello = tunnel_->hellos().at(0);
    EXPECT_EQ(hello.rfind("AUTH_HELLO uuid=box-1 local_port=" + std::to_string(server_->port()) + " local_hostname=", 0),
              0u)
        << hello;
    // The name that follows is part of the search, so the token must be exactly "tok" and not
    // merely begin that way.
    EXPECT_NE(hello.find(" local_access_token=tok device_specs="), std::string::npos) << hello;
    // The fake counts the login once it has sent its acceptance; the server takes it a moment later.
    std::string status;
    EXPECT_TRUE(waitUntil([&] {
        status = httpRequest(server_->port(), "GET", "/mgmt-api/systemStatus").body;
        return status.find(R"("gatewayStatus":"connected")") != std::string::npos;
    })) << status;
    // The blank matters: "tok" alone would also be found in words such as "token".
    EXPECT_EQ(server_->process().log().find("tok "), std::string::npos);
}

TEST_F(TunnelServer, StreamedChatArrivesEventByEventAsItDoesLocally) {
    const int port = server_->port();
    const std::string body = userTurn("via-tunnel", "Hi", {{"stream", true}}).dump();
    std::string request = postRequestText(port, messagesPath("plain"), body);
    // The cloud's own Host header: tunnel connections are not held to the local names.
    request.replace(request.find("Host: 127.0.0.1:" + std::to_string(port)),
                    std::string("Host: 127.0.0.1:" + std::to_string(port)).size(), "Host: box-1.cloud.example");
    const HttpReply relayed = parseReply(throughTunnel(request, 11));
    ASSERT_TRUE(relayed.ok) << relayed.raw;
    EXPECT_EQ(relayed.status, 200);
    EXPECT_EQ(relayed.header("content-type"), "text/event-stream");

    const HttpReply local = postMessages(port, "near", userTurn("local", "Hi", {{"stream", true}}));
    ASSERT_TRUE(local.ok);
    const std::vector<std::string> chunks = chunksOf(relayed.raw);
    ASSERT_EQ(local.status, 200) << local.raw;
    EXPECT_EQ(chunks.size(), chunksOf(local.raw).size());
    EXPECT_EQ(eventNames(parseEvents(relayed.body)), eventNames(parseEvents(local.body)));
    // The last two chunks are left out. Written as i + 2 < size, the condition also holds up with
    // fewer than two chunks, where size - 2 would wrap around.
    for (size_t i = 0; i + 2 < chunks.size(); ++i) EXPECT_EQ(chunks[i].rfind("event: ", 0), 0u) << chunks[i];
    // The counts cover the raw bytes, with headers and chunk framing, not just the bodies. The
    // line is waited for because the relay may log it after the client has seen the end.
    EXPECT_TRUE(server_->process().waitForLog("msg=rid=11 bytes_local_to_tls=" + std::to_string(relayed.raw.size()) +
                                              " bytes_tls_to_local=" + std::to_string(request.size())));
}

TEST_F(TunnelServer, ManagementIsForbiddenThroughTheTunnelOnly) {
    const int port = server_->port();
    int id = 20;
    for (const char* target : {"/mgmt-api/cli/status", "/mgmt-api/systemStatus", "/mgmt-api/nuvikList"}) {
        SCOPED_TRACE(target);
        // The Host header is the local one, so the refusal must come from the connection's origin
        // and not from the name.
        const std::string request = std::string("GET ") + target + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                                    std::to_string(port) + "\r\nConnection: close\r\n\r\n";
        const HttpReply relayed = parseReply(throughTunnel(request, ++id));
        ASSERT_TRUE(relayed.ok) << relayed.raw;
        EXPECT_EQ(relayed.status, 403);
        EXPECT_NE(relayed.body.find("\"forbidden\""), std::string::npos) << relayed.body;
    }
    for (const char* target : {"/mgmt-api/systemStatus", "/mgmt-api/nuvikList"})
        EXPECT_EQ(httpRequest(port, "GET", target).status, 200) << target;
}

// A hostile tunnel server sends a whole management request on a data channel and breaks the
// channel at once (bytes that are no TLS record, or a TCP reset), so that the relay ends
// while the server is still reading the request. The connection stays a tunnel connection
// until it closes: every request is refused, nothing changes, the server goes on.
TEST_F(TunnelServer, ManagementSentJustBeforeTheChannelBreaksIsStillRefused) {
    const int port = server_->port();
    const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
    // If this were applied, RTS_HOST in the properties file would change and the comparison at the
    // end would show it.
    const std::string patch = R"({"RTS_HOST":"evil.example"})";
    const struct {
        const char* name;
        std::string request;
    } requests[] = {
        {"runtime properties", "PATCH /mgmt-api/runtime_properties HTTP/1.1\r\n" + host +
                                   "Content-Type: application/json\r\nContent-Length: " +
                                   std::to_string(patch.size()) + "\r\n\r\n" + patch},
        {"shutdown", "POST /mgmt-api/cli/shutdown HTTP/1.1\r\n" + host + "Content-Length: 0\r\n\r\n"},
    };
    const fs::path dir = server_->dir();
    const std::vector<fs::path> files = {dir / "work/.runtime.properties", dir / "nuvik/nuvik.json",
                                         dir / "models/models.json"};
    std::vector<std::string> before;
    for (const fs::path& file : files) before.push_back(readFile(file));
    const std::string refused = "403 forbidden: Only the inference API is reachable through the tunnel";
    // The log is shared with the other tests and may already hold refusals, so counting starts
    // from what is there.
    size_t expected = countOf(server_->process().log(), refused);
    int id = 100;
    // Where the break falls in the server's reading varies from run to run, hence the repetition:
    // 25 rounds of 2 requests and 2 kinds of break make 100 requests, with ids 101 to 200.
    for (int round = 0; round < 25; ++round) {
        for (const auto& r : requests) {
            for (bool reset : {false, true}) {
                SCOPED_TRACE(std::string(r.name) + (reset ? ", reset" : ", no TLS record") + ", round " +
                             std::to_string(round));
                const std::string rid = std::to_string(++id);
                ASSERT_TRUE(tunnel_->sendControl("NEW_DATA_CONNECTION request_id=" + rid + "\n"));
                std::unique_ptr<TunnelData> data = tunnel_->acceptData();
                ASSERT_TRUE(data);
                ASSERT_TRUE(data->send(r.request));
                if (reset) {
                    data->reset();
                } else {
                    ASSERT_TRUE(data->sendRaw("not a TLS record\r\n\r\n"));
                }
                // First the relay's closing line, then the refusal. Waiting for both within the
                // round ties a missing refusal to the request that caused it.
                ASSERT_TRUE(server_->process().waitForLog("msg=rid=" + rid + " bytes_local_to_tls="))
                    << server_->process().log();
                ASSERT_TRUE(server_->process().waitForLogCount(refused, ++expected)) << server_->process().log();
                // An accepted shutdown request would end the process.
                ASSERT_TRUE(server_->process().running());
            }
        }
    }
    for (size_t i = 0; i < files.size(); ++i) EXPECT_EQ(readFile(files[i]), before[i]) << files[i];
    const HttpReply status = httpRequest(port, "GET", "/mgmt-api/cli/status");
    EXPECT_EQ(status.status, 200);
    // The broken data channels must not have cost the server its login.
    EXPECT_NE(status.body.find(R"("gatewayConnected":true)"), std::string::npos) << status.body;
    // A new channel still works and the inference API is still open through it, so the refusals
    // above did not simply close the tunnel to everything.
    const HttpReply relayed = parseReply(throughTunnel(
        "GET /v1/nuvikList HTTP/1.1\r\nHost: box-1.cloud.example\r\nConnection: close\r\n\r\n", ++id));
    EXPECT_EQ(relayed.status, 200) << relayed.raw;
}

}  // namespace
}  // namespace ostrel::test::chat
