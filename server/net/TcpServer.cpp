#include "server/net/TcpServer.h"

#include <cxxabi.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <typeinfo>

#include <sys/resource.h>

#include "platform/Mutex.h"
#include "platform/PosixSocket.h"
#include "server/foundation/Logger.h"
#include "server/net/PeerImpl.h"
#include "server/net/TunnelPorts.h"

namespace ostrel {
namespace sock = platform;
namespace {

// Descriptors kept for everything but connections: the listener, logs, registries, models.
constexpr int kReservedDescriptors = 64;

// The connection cap: the configured one, and never more than the descriptor limit allows.
int connectionCap(int configured) {
    // Under a descriptor limit of 1024, 960 are usable: configured 0 or 2000 gives 960, and 100
    // stays 100. A limit of 50 is raised to 128 first, so the result is 64 and cannot fall to zero
    // or below. Without a known finite limit the configured value stands, and 0 then means no cap.
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return configured;
    const auto usable = static_cast<int>(std::max<rlim_t>(limit.rlim_cur, 2 * kReservedDescriptors) -
                                         kReservedDescriptors);
    return configured > 0 ? std::min(configured, usable) : usable;
}

// Sends the refusal without waiting, drops what the client already sent (so that closing does
// not reset the connection under the reply) and closes.
void refuseConnection(int fd, const std::string& reply) {
    // The result is ignored: the connection is dropped whether or not the reply got out.
    if (!reply.empty()) sock::sendSome(fd, reply.data(), reply.size());
    sock::shutdownSending(fd);
    char sink[4096];
    while (sock::waitReadable(fd, 0) == sock::WaitResult::Ready && sock::receiveSome(fd, sink, sizeof sink) > 0) {
    }
    sock::closeSocket(fd);
}

// Whether the reverse-tunnel client opened the accepted connection. Asked once per accept, in
// accept order, so that each connection takes its own record (TunnelPorts.h).
bool acceptedFromTunnel(int fd) {
    std::string remote;
    std::string local;
    int remotePort = 0;
    int localPort = 0;
    // An endpoint that cannot be read counts as not from the tunnel. The address test comes first,
    // so a connection from elsewhere does not claim a record.
    if (!sock::remoteEndpoint(fd, remote, remotePort) || !sock::localEndpoint(fd, local, localPort)) return false;
    return remote == "127.0.0.1" && tunnelPorts::claim(remotePort, localPort);
}

// Readable name of an exception's dynamic type.
std::string typeName(const std::exception& e) {
    const char* mangled = typeid(e).name();
    int status = 0;
    // The demangled text is allocated with malloc, hence the free below, which also accepts null.
    // When demangling fails, the raw name is used.
    char* plain = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
    std::string name = (status == 0 && plain) ? plain : mangled;
    std::free(plain);
    return name;
}

// What the connection threads share with the server. Each thread holds it, so that the
// server object may be destroyed while detached connection threads are still finishing.
struct ServerState {
    Mutex mutex;
    std::vector<std::shared_ptr<Peer>> peers OSTREL_GUARDED_BY(mutex);
    TcpPeerHandler handler;  // set before the server starts

    void remove(const Peer* peer) {
        MutexLock lock(mutex);
        peers.erase(std::remove_if(peers.begin(), peers.end(),
                                   [peer](const std::shared_ptr<Peer>& p) { return p.get() == peer; }),
                    peers.end());
    }
};

// Both pointers are taken by value, so the state and the peer live until this thread ends and the
// raw pointer given to the handler stays valid. An exception leaving a thread's function would end
// the process, so all are caught here, and the peer is closed and unlisted in either case.
void servePeer(std::shared_ptr<ServerState> state, std::shared_ptr<Peer> peer) {
    try {
        state->handler(peer.get());
    } catch (const std::exception& e) {
        logLine(LogLevel::Warn, "[tcpserv] 피어 처리 중 예외 발생 (%s): %s", typeName(e).c_str(), e.what());
    } catch (...) {
        logLine(LogLevel::Warn, "[tcpserv] 피어 처리 중 알 수 없는(비표준) 예외 발생");
    }
    peer->close();
    state->remove(peer.get());
}

class TcpServerImpl : public TcpServer {
public:
    TcpServerImpl(std::string host, uint16_t port, TcpServerOptions options)
        : host_(std::move(host)), port_(port), options_(options), state_(std::make_shared<ServerState>()) {}

    // Joins the accept thread, which uses this object; destroying a joinable std::thread would
    // also end the process.
    ~TcpServerImpl() override { stop(); }

    void listen() override {
        if (listenFd_ != sock::kNoSocket) throw std::runtime_error("Server already listening");
        sock::ignoreBrokenPipe();
        int fd = sock::openIpv4StreamSocket();
        if (fd == sock::kNoSocket) throw std::runtime_error("socket() failed: " + lastErrorText());
        auto fail = [fd](const char* step) {
            std::string text = lastErrorText();
            sock::closeSocket(fd);
            throw std::runtime_error(std::string(step) + " failed: " + text);
        };
        if (!sock::setReuseAddress(fd)) fail("setsockopt()");
        if (!sock::bindIpv4(fd, host_, port_)) fail("bind()");
        if (!sock::listenOn(fd, 20)) fail("listen()");
        listenFd_ = fd;
    }

    void start() override {
        if (acceptThread_.joinable()) throw std::runtime_error("Server already started");
        if (listenFd_ == sock::kNoSocket) listen();
        cap_ = connectionCap(options_.maxConnections);
        logLine(LogLevel::Info, "[tcpserv] connection cap: %d", cap_);
        stopping_.store(false);
        try {
            acceptThread_ = std::thread([this] { acceptLoop(); });
        } catch (...) {
            sock::closeSocket(listenFd_);
            listenFd_ = sock::kNoSocket;
            throw;
        }
    }

    void stop() override {
        if (listenFd_ == sock::kNoSocket) return;
        stopping_.store(true);
        sock::shutdownSocket(listenFd_);
        if (acceptThread_.joinable()) acceptThread_.join();
        sock::closeSocket(listenFd_);
        listenFd_ = sock::kNoSocket;
        std::vector<std::shared_ptr<Peer>> live;
        {
            MutexLock lock(state_->mutex);
            live.swap(state_->peers);
        }
        for (auto& peer : live) peer->close();
    }

    std::vector<std::shared_ptr<Peer>> peers() override {
        MutexLock lock(state_->mutex);
        return state_->peers;
    }

    void setPeerHandler(TcpPeerHandler handler) override { state_->handler = std::move(handler); }

private:
    size_t liveCount() {
        MutexLock lock(state_->mutex);
        return state_->peers.size();
    }

    static std::string lastErrorText() { return sock::socketErrorText(sock::lastSocketError()); }

    void pauseAfterFailure() {
        std::this_thread::sleep_for(std::chrono::milliseconds(options_.acceptRetryPauseMs));
    }

    void acceptLoop() {
        for (;;) {
            if (stopping_.load()) return;
            sock::WaitResult ready = sock::waitReadable(listenFd_, 500);
            if (stopping_.load()) return;
            if (ready == sock::WaitResult::TimedOut) continue;
            int fd = sock::acceptConnection(listenFd_);
            if (fd == sock::kNoSocket) {
                if (stopping_.load()) return;
                std::fprintf(stderr, "accept() failed: %s\n", lastErrorText().c_str());
                pauseAfterFailure();
                continue;
            }
            const bool viaTunnel = acceptedFromTunnel(fd);
            if (!state_->handler) {
                std::fprintf(stderr, "accept() but close socket. because no tcpPeerHandler\n");
                sock::closeSocket(fd);
                continue;
            }
            if (cap_ > 0 && liveCount() >= static_cast<size_t>(cap_)) {
                logLine(LogLevel::Info, "[tcpserv] connection refused: %d connections are open", cap_);
                refuseConnection(fd, options_.overCapacityReply);
                continue;
            }
            sock::setReceiveTimeout(fd, options_.receiveTimeoutMs);
            sock::setSendTimeout(fd, options_.sendTimeoutMs);
            std::shared_ptr<Peer> peer = std::make_shared<PeerImpl>(fd, viaTunnel);
            {
                MutexLock lock(state_->mutex);
                state_->peers.push_back(peer);
            }
            try {
                std::thread(servePeer, state_, peer).detach();
            } catch (const std::system_error& e) {
                logLine(LogLevel::Error, "[tcpserv] connection refused: cannot start its thread (%s)", e.what());
                state_->remove(peer.get());
                peer->close();
                pauseAfterFailure();
            }
        }
    }

    std::string host_;
    uint16_t port_;
    TcpServerOptions options_;
    int listenFd_ = sock::kNoSocket;
    // Written by start before the accept thread exists, then read by that thread without a lock.
    int cap_ = 0;
    std::atomic<bool> stopping_{false};
    std::thread acceptThread_;
    std::shared_ptr<ServerState> state_;
};

}  // namespace

std::unique_ptr<TcpServer> TcpServer::create(const std::string& host, uint16_t port, TcpServerOptions options) {
    return std::make_unique<TcpServerImpl>(host, port, options);
}

}  // namespace ostrel
