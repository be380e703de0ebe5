// Pieces of the tunnel client tests: a client on its own thread against the fake tunnel
// server, a local peer that stands for the local HTTP server, and waiting for log text.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "server/foundation/Logger.h"
#include "support/TestEnv.h"
#include "server/cloud/RtcClient.h"
#include "server/cloud/RtcText.h"
#include "support/FakeCloud.h"
#include "support/FakeTunnel.h"

namespace ostrel::test {

using namespace std::chrono_literals;

// The logger pointed at a file opened for appending, read back through a reader of its own:
// lines that threads write while a test reads always land at the end of the file.
class TunnelLog {
public:
    explicit TunnelLog(int threshold = 9) : saved_(logThreshold()), dir_() {
        path_ = dir_.path() / "log.txt";
        file_ = std::fopen(path_.c_str(), "a");
        setLogOutput(file_);
        setLogEnabled(true);
        setLogLevel(threshold);
    }
    ~TunnelLog() {
        setLogOutput(stdout);
        setLogLevel(saved_);
        if (file_) std::fclose(file_);
    }
    TunnelLog(const TunnelLog&) = delete;
    TunnelLog& operator=(const TunnelLog&) = delete;
    std::string text() const { return readFile(path_); }

private:
    int32_t saved_;
    TempDir dir_;
    fs::path path_;
    FILE* file_ = nullptr;
};

inline bool waitForText(const TunnelLog& log, const std::string& text, std::chrono::milliseconds timeout = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (log.text().find(text) == std::string::npos) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// The fake tunnel's default behaviour with one change.
inline TunnelBehaviour tunnelWith(const std::function<void(TunnelBehaviour&)>& change) {
    TunnelBehaviour behaviour;
    change(behaviour);
    return behaviour;
}

// A config for the fake tunnel: uuid "box-1", token "tok", the test CA, short time-outs, and
// the reconnect waits recorded instead of slept.
struct TunnelSetup {
    rtc::RtcConfig config;
    std::shared_ptr<std::mutex> waitsMu = std::make_shared<std::mutex>();
    std::shared_ptr<std::vector<int32_t>> waits = std::make_shared<std::vector<int32_t>>();

    TunnelSetup(const FakeTunnel& tunnel, int localPort) {
        config.rtsHost = "localhost";
        config.rtsPort = tunnel.port();
        config.uuid = "box-1";
        config.key = rtc::sha256Bytes("tok");
        config.localAccessToken = "tok";
        config.localHostname = "host-a";
        config.localPort = localPort;
        config.caFile = testCa().caFile.string();
        config.timeoutMs = 2000;
        auto mu = waitsMu;
        auto list = waits;
        config.sleepHook = [mu, list](int32_t ms) {
            std::lock_guard<std::mutex> guard(*mu);
            list->push_back(ms);
        };
    }
    std::vector<int32_t> recordedWaits() const {
        std::lock_guard<std::mutex> guard(*waitsMu);
        return *waits;
    }
};

// A client running on its own thread; stopped and joined when destroyed.
class RunningClient {
public:
    explicit RunningClient(rtc::RtcConfig config) : client_(std::move(config)), thread_([this] { client_.run(); }) {}
    ~RunningClient() { stopAndJoin(); }
    void stopAndJoin() {
        client_.stop();
        if (thread_.joinable()) thread_.join();
    }
    // True when the client stopped by itself within the time-out (its thread is joined).
    bool waitForEnd(std::chrono::milliseconds timeout = 20s) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (client_.running()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(10ms);
        }
        if (thread_.joinable()) thread_.join();
        return true;
    }
    rtc::RtcClient& client() { return client_; }

private:
    rtc::RtcClient client_;
    std::thread thread_;
};

// A TCP listener on 127.0.0.1 that runs `serve` on a thread for every connection and closes
// the connection afterwards. endConnections() and the destructor shut down the connections
// still served, so that a `serve` blocked on its connection returns.
class LocalPeer {
public:
    explicit LocalPeer(std::function<void(int fd)> serve) : serve_(std::move(serve)) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(fd_, 64);
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] {
            while (!stopping_) {
                pollfd p{fd_, POLLIN, 0};
                if (::poll(&p, 1, 50) <= 0) continue;
                int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
                if (c < 0) continue;
                std::lock_guard<std::mutex> guard(mu_);
                served_.push_back(c);
                workers_.emplace_back([this, c] {
                    serve_(c);
                    {
                        std::lock_guard<std::mutex> served(mu_);
                        served_.erase(std::find(served_.begin(), served_.end(), c));
                    }
                    ::close(c);
                });
            }
        });
    }
    ~LocalPeer() {
        stopping_ = true;
        thread_.join();
        endConnections();
        for (auto& w : workers_) w.join();
        ::close(fd_);
    }
    int port() const { return port_; }
    void endConnections() {
        std::lock_guard<std::mutex> guard(mu_);
        for (int c : served_) ::shutdown(c, SHUT_RDWR);
    }

    // Reads exactly `size` bytes (false at the end of the stream first).
    static bool readExactly(int fd, std::string& into, size_t size) {
        char buffer[65536];
        while (into.size() < size) {
            ssize_t n = ::recv(fd, buffer, std::min(sizeof buffer, size - into.size()), 0);
            if (n <= 0) return false;
            into.append(buffer, static_cast<size_t>(n));
        }
        return true;
    }
    static bool sendAll(int fd, const std::string& bytes) {
        size_t at = 0;
        while (at < bytes.size()) {
            ssize_t n = ::send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
            if (n <= 0) return false;
            at += static_cast<size_t>(n);
        }
        return true;
    }

private:
    std::function<void(int)> serve_;
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
    std::mutex mu_;
    std::vector<int> served_;  // connections whose `serve` still runs
    std::vector<std::thread> workers_;
};

// A loopback port with nothing listening on it.
inline int closedLocalPort() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

}  // namespace ostrel::test
