// The real server behind the fake tunnel server: it logs in with its stored identity, a chat
// turn relayed through a data channel streams as it does locally, and the management API
// stays closed to tunnel connections.
#include <gtest/gtest.h>

#include "ChatTestSupport.h"
#include "support/ServerPeers.h"

namespace ostrel::test::chat {
namespace {

class TunnelServer : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        trust_ = new EnvOverride("SSL_CERT_FILE", testCa().caFile.string());
        tunnel_ = new FakeTunnel();
        server_ = new ChatServer();
        server_->addModel("hello", "qwen3-scripted.gguf");
        server_->addInstance("plain", "hello");
        server_->addInstance("near", "hello");
        writeFile(server_->dir() / "work/.runtime.properties", registeredBoxProperties("tunnel-tests", *tunnel_));
        ASSERT_TRUE(server_->start()) << server_->process().log();
        ASSERT_TRUE(tunnel_->waitForLogins(1, 60s)) << server_->process().log();
    }
    static void TearDownTestSuite() {
        delete server_;
        delete tunnel_;
        delete trust_;
    }

    // One relayed exchange: the request in, everything until the server ends the connection.
    static std::string throughTunnel(const std::string& request, int id) {
        if (!tunnel_->sendControl("NEW_DATA_CONNECTION request_id=" + std::to_string(id) + "\n")) return "";
        std::unique_ptr<TunnelData> data = tunnel_->acceptData();
        if (!data || !data->send(request)) return "";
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
    EXPECT_NE(hello.find(" local_access_token=tok device_specs="), std::string::npos) << hello;
    const std::string status = httpRequest(server_->port(), "GET", "/mgmt-api/systemStatus").body;
    EXPECT_NE(status.find(R"("gatewayStatus":"connected")"), std::string::npos) << status;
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
    for (size_t i = 0; i + 2 < chunks.size(); ++i) EXPECT_EQ(chunks[i].rfind("event: ", 0), 0u) << chunks[i];
    EXPECT_TRUE(server_->process().waitForLog("msg=rid=11 bytes_local_to_tls=" + std::to_string(relayed.raw.size()) +
                                              " bytes_tls_to_local=" + std::to_string(request.size())));
}

TEST_F(TunnelServer, ManagementIsForbiddenThroughTheTunnelOnly) {
    const int port = server_->port();
    int id = 20;
    for (const char* target : {"/mgmt-api/cli/status", "/mgmt-api/systemStatus", "/mgmt-api/nuvikList"}) {
        SCOPED_TRACE(target);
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

}  // namespace
}  // namespace ostrel::test::chat
