// The reverse-tunnel client: one verified TLS control connection to the tunnel server, a
// challenge-response login over HMAC-SHA256, then the server's commands. Every
// NEW_DATA_CONNECTION opens a data channel: a second TLS connection that names the request
// and relays one connection to the local HTTP server, on a thread of its own.
//
// Ownership: the lifecycle (RtcLifecycle) owns the one client and the thread that runs it;
// the client owns its data-channel threads and joins every one before run() returns. stop()
// may be called from any thread, any number of times: it wakes every wait of the client and
// its channels (shutdown of their sockets); only the thread that owns a socket closes it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/Mutex.h"
#include "server/cloud/RtcTls.h"

namespace ostrel::rtc {

enum class RtcState : int32_t { Connecting = 0, Connected = 1, Disconnected = 2 };

struct RtcConfig {
    std::string rtsHost;
    int32_t rtsPort = 9000;
    std::string uuid;
    std::vector<uint8_t> key;  // the SHA-256 digest of the access token; memory only
    int32_t localPort = 80;
    std::string caFile;        // empty: the system's trust store (or SSL_CERT_FILE)
    bool insecure = false;
    int32_t timeoutMs = 5000;  // each connect, handshake and login read
    std::string localAccessToken;
    std::string localHostname;
    std::string deviceSpecs;   // base64; left out of AUTH_HELLO when empty
    std::function<void(RtcState)> onState;  // runs on the client thread; may be empty
    // Replaces the reconnect and back-off waits (tests record them); empty: a wait that
    // stop() ends at once.
    std::function<void(int32_t ms)> sleepHook;
    size_t maxChannels = 64;   // data channels open at once; one more is refused
};

struct RelayStats {
    uint64_t bytesLocalToTls = 0;
    uint64_t bytesTlsToLocal = 0;
    // "local_eof", "tls_eof", "tls_read_error", "tls_write_error", "local_write_error",
    // "select_error".
    std::string reason;
};

// Relays both ways between a local socket and a TLS session (both non-blocking) until the
// local side ends; after the tunnel side ends, the local side's write half is shut and its
// reply still forwarded. Never closes a socket.
RelayStats relayStreams(int localFd, TlsConnection& tls, size_t bufferSize);

// One tunnel log line: "[RTC] yy-mm-dd hh:mm:ss.cc LEVEL event=EVENT msg=MESSAGE", at log
// level 1 for "ERROR", 2 "WARN", 4 "INFO", else 5.
void rtcEvent(const char* level, const char* event, const std::string& message);

class RtcClient {
public:
    explicit RtcClient(RtcConfig config);
    ~RtcClient();
    RtcClient(const RtcClient&) = delete;
    RtcClient& operator=(const RtcClient&) = delete;

    // The client thread's body: reconnects until stop() or the give-up after three refused
    // logins. Every data channel has ended when it returns.
    void run();
    void stop();
    bool running() const { return running_.load(); }
    const RtcConfig& config() const { return config_; }

private:
    struct Channel {
        std::thread thread;
        SocketSlot tunnel;
        SocketSlot local;
        std::atomic<bool> finished{false};
    };
    enum class Login { Ok, Retry, Refused };

    void runControlLoop();
    Login login(TlsConnection& control);
    void commandPhase(TlsConnection& control, const TlsClientContext& context);
    void handleCommand(const std::string& line, TlsConnection& control, const TlsClientContext& context);
    void spawnDataChannel(uint64_t requestId, const TlsClientContext& context);
    void runDataChannel(Channel& channel, uint64_t requestId, const TlsClientContext& context);
    // Joins the channels that have ended (all of them when `all`, waiting for each).
    void joinChannels(bool all);
    // Counts a refused login; false when the client gives up.
    bool countRefusal(int& failures);
    void pause(int32_t ms);
    void notifyState(RtcState state);

    RtcConfig config_;
    std::atomic<bool> running_{true};
    SocketSlot controlSlot_;
    Mutex channelsMu_;
    std::list<std::unique_ptr<Channel>> channels_ OSTREL_GUARDED_BY(channelsMu_);
    Mutex waitMu_;
    CondVar waitCv_;
};

}  // namespace ostrel::rtc
