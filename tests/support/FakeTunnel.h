// A fake tunnel server for tests: TLS on 127.0.0.1 with the test CA (FakeCloud.h), speaking
// the tunnel's control protocol and accepting the data connections that follow.
//
//   FakeTunnel tunnel;                        // free port, certificate for "localhost"
//   config.rtsHost = "localhost"; config.rtsPort = tunnel.port(); config.caFile = testCa().caFile;
//   ASSERT_TRUE(tunnel.waitForLogins(1));     // a client proved the token (HMAC checked)
//   tunnel.sendControl("NEW_DATA_CONNECTION request_id=0x1F\n");
//   auto data = tunnel.acceptData();          // the channel that named the request
//   data->initLine;                           // "DATA_CHANNEL_INIT request_id=31"
//   data->send(bytes); data->readAll();       // raw bytes through the relay
//   data->sendRaw("junk"); data->reset();     // a hostile end: no TLS record, a TCP reset
//
// A control connection is one whose first line is AUTH_HELLO: it is challenged with
// `nonce` and `ts`, and the response is checked against HMAC-SHA256 under the SHA-256 of the
// hello's local_access_token (or answered as `Behaviour` says). Lines the client sends after
// its login are kept (controlLines). A connection whose first line is DATA_CHANNEL_INIT is
// queued for acceptData.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_st SSL;

namespace ostrel::test {

enum class TunnelCert { Localhost, WrongHost, SelfSigned, Expired, None };

struct TunnelBehaviour {
    TunnelCert cert = TunnelCert::Localhost;
    bool stallBeforeHandshake = false;  // accept the TCP connection, never answer
    bool stallBeforeChallenge = false;  // read the hello, never challenge
    std::string nonce = "abc";
    std::string ts = "0x10";
    std::string challengeLine;          // when not empty, sent instead of the challenge
    int refusals = 0;                   // the first N logins are refused with "AUTH_FAIL denied"
    std::string okLine = "AUTH_OK";
};

// One data connection: read and written by one test thread.
class TunnelData {
public:
    TunnelData(SSL* ssl, int fd, std::string initLine, std::string early);
    ~TunnelData();
    TunnelData(const TunnelData&) = delete;
    TunnelData& operator=(const TunnelData&) = delete;

    std::string initLine;  // the first line, without "\n"
    bool send(const std::string& bytes);
    // Reads until `text` arrived (true) or the time-out / end of stream (false).
    bool readUntil(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(30));
    // Reads until the relay ends the stream; false on time-out.
    bool readToEnd(std::chrono::milliseconds timeout = std::chrono::seconds(60));
    // Reads exactly `size` bytes; false on time-out or end of stream.
    bool readBytes(size_t size, std::chrono::milliseconds timeout = std::chrono::seconds(60));
    // Sends close_notify: the tunnel side of the relayed connection has ended.
    void halfClose();
    // Breaks the channel under its TLS layer: `bytes` written raw on the socket, as no record.
    bool sendRaw(const std::string& bytes);
    // Breaks the channel with a TCP reset, once every byte sent so far has left the socket.
    void reset();
    const std::string& received() const { return received_; }
    bool ended() const { return ended_; }

private:
    bool readSome(std::chrono::steady_clock::time_point deadline);
    SSL* ssl_;
    int fd_;
    std::string received_;
    bool ended_ = false;
};

class FakeTunnel {
public:
    explicit FakeTunnel(TunnelBehaviour behaviour = {});
    ~FakeTunnel();
    FakeTunnel(const FakeTunnel&) = delete;
    FakeTunnel& operator=(const FakeTunnel&) = delete;

    int port() const { return port_; }
    // "localhost:PORT", the form of the RTS_HOST setting.
    std::string hostSetting() const;
    void setBehaviour(const TunnelBehaviour& behaviour);

    int connections() const { return connections_; }
    int handshakeFailures() const { return handshakeFailures_; }
    // Application bytes received on all connections (0 when no handshake completed).
    size_t bytesReceived() const { return bytesReceived_; }
    std::vector<std::string> hellos() const;     // AUTH_HELLO lines, in order
    std::vector<std::string> responses() const;  // AUTH_RESPONSE lines, in order
    int logins() const;                          // accepted logins so far
    bool waitForLogins(int count, std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
    // Waits until no logged-in control session is open (the client ended its connection).
    bool waitForNoControl(std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
    bool waitForHellos(int count, std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;

    // Writes raw bytes on the current logged-in control connection.
    bool sendControl(const std::string& bytes);
    // Lines the client sent on control connections after its login.
    std::vector<std::string> controlLines() const;
    bool waitForControlLine(const std::string& line, std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
    // Ends the current control connection (the client sees the stream end).
    void dropControl();

    // The next data connection, or null after the time-out.
    std::unique_ptr<TunnelData> acceptData(std::chrono::milliseconds timeout = std::chrono::seconds(20));

private:
    void acceptLoop();
    void serve(int fd);
    void serveControl(SSL* ssl, int fd, const std::string& hello);
    SSL_CTX* contextFor(TunnelCert cert);

    int listenFd_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<int> connections_{0};
    std::atomic<int> handshakeFailures_{0};
    std::atomic<size_t> bytesReceived_{0};
    std::thread acceptThread_;

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    TunnelBehaviour behaviour_;
    int refusalsLeft_ = 0;
    std::vector<std::string> hellos_;
    std::vector<std::string> responses_;
    std::vector<std::string> controlLines_;
    int logins_ = 0;
    SSL* control_ = nullptr;  // the logged-in control session; guarded by mutex_ with its I/O
    int controlFd_ = -1;
    std::deque<std::unique_ptr<TunnelData>> data_;
    std::vector<std::thread> workers_;
    std::vector<int> openFds_;
};

}  // namespace ostrel::test
