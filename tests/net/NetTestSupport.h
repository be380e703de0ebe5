// In-process HTTP servers on loopback ports and raw clients that speak to them.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "server/foundation/ServerSettings.h"
#include "server/net/TcpServer.h"
#include "support/TestEnv.h"

namespace ostrel::nettest {

namespace fs = std::filesystem;

// A raw TCP client on 127.0.0.1.
class TestClient {
public:
    // `asTunnel`: bound to 127.0.0.1 and recorded as the tunnel client records its channels
    // (tunnelPorts::record) before it connects.
    explicit TestClient(int port, bool asTunnel = false);
    ~TestClient();
    TestClient(const TestClient&) = delete;
    TestClient& operator=(const TestClient&) = delete;

    bool connected() const { return fd_ >= 0; }
    int localPort() const;
    void send(const std::string& bytes);
    // Stops sending (the server reads end of stream).
    void shutdownSending();
    // Everything until the server closes, or until the time-out.
    std::string readUntilClose(int timeoutMs = 5000);
    // One whole reply (bytes after it are kept for the next call); ok=false on time-out.
    test::HttpReply readReply(int timeoutMs = 5000);
    // The raw bytes of the next whole reply.
    std::string readReplyBytes(int timeoutMs = 5000);
    // True once at least `count` bytes have arrived within the time-out (they stay for the
    // next read).
    bool received(size_t count, int timeoutMs = 5000);
    // True when the server closed the connection within the time-out (no bytes pending).
    bool closedByServer(int timeoutMs = 5000);
    // Closes with a reset instead of an orderly end.
    void resetConnection();

private:
    // Reads what arrives within the time-out; false when the server closed or failed.
    bool receiveMore(int timeoutMs);
    int fd_ = -1;
    std::string pending_;
    bool eof_ = false;
};

// A TcpServer on a free loopback port with the given peer handler (by default HttpServ with a
// site that routes nothing, so every request gets the JSON 404).
class LiveServer {
public:
    explicit LiveServer(TcpPeerHandler handler = {}, TcpServerOptions options = {});
    ~LiveServer();
    int port() const { return port_; }
    TcpServer& server() { return *server_; }

private:
    std::unique_ptr<TcpServer> server_;
    int port_ = 0;
};

// Settings for the in-process server: a web app in a temporary folder, SERV_IP 127.0.0.1,
// the export flag off. The previous settings are restored afterwards.
class WebAppTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    fs::path webRoot() const { return dir_.path() / "webapp"; }
    void writeWeb(const std::string& rel, const std::string& bytes);
    static void setExport(bool on);

    test::TempDir dir_;
    ServerSettings saved_;
};

// Captures the process log at the given threshold for the lifetime of the object.
class LogCapture {
public:
    explicit LogCapture(int level = 9);
    ~LogCapture();
    std::string text() const;

private:
    FILE* file_ = nullptr;
    int savedLevel_;
};

// "HTTP/1.1 <status line>" head and body written the way sendResponse writes them.
std::string wireReply(const std::string& statusLine, const std::string& contentType, const std::string& body);

}  // namespace ostrel::nettest
