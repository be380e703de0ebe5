#include "server/cloud/RtcTls.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/PosixSocket.h"
#include "server/foundation/Clock.h"
#include "server/net/TunnelPorts.h"

namespace ostrel::rtc {
namespace {

// The longest a single poll sleeps before it looks at the running flag again.
constexpr int kPollSliceMs = 100;

bool isIpAddress(const std::string& host) {
    unsigned char buffer[sizeof(in6_addr)];
    return inet_pton(AF_INET, host.c_str(), buffer) == 1 || inet_pton(AF_INET6, host.c_str(), buffer) == 1;
}

// Binds the socket to 127.0.0.1 on a port of the system's choice; that port, or 0.
int bindLoopback(int fd) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        return 0;
    return ntohs(addr.sin_port);
}

// The non-blocking connect of `fd` to 127.0.0.1:port, waited for within timeoutMs.
bool connectLoopback(int fd, int32_t port, int32_t timeoutMs, const std::atomic<bool>& running, std::string& error) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return true;
    if (errno != EINPROGRESS && errno != EWOULDBLOCK) {
        error = "connect(local) failed immediately: " + std::to_string(errno) + " (" +
                platform::socketErrorText(errno) + ")";
        return false;
    }
    Wait wait = waitFor(fd, POLLOUT, deadlineAfter(timeoutMs), running);
    if (wait == Wait::TimedOut || wait == Wait::Stopped) {
        error = "connect(local) timeout";
        return false;
    }
    if (wait == Wait::Failed) {
        error = "select() failed";
        return false;
    }
    int failure = 0;
    socklen_t len = sizeof failure;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &failure, &len);
    if (failure != 0) {
        error = "so_error: " + std::to_string(failure) + " (" + platform::socketErrorText(failure) + ")";
        return false;
    }
    return true;
}

bool bindPeerName(SSL* ssl, const std::string& host) {
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    if (isIpAddress(host)) return X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) == 1;
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    return SSL_set1_host(ssl, host.c_str()) == 1 && SSL_set_tlsext_host_name(ssl, host.c_str()) == 1;
}

int remainingMs(int64_t deadline) {
    if (deadline == kNoDeadline) return kPollSliceMs;
    return static_cast<int>(std::clamp<int64_t>(deadline - steadyMs(), 0, kPollSliceMs));
}

// A TLS call that wants to read or write waits for the socket; other results are final.
enum class Step { Retry, Done, Failed, Eof };

Step settle(TlsChannel& channel, int result, int64_t deadline, const std::atomic<bool>& running, std::string& error) {
    const int code = SSL_get_error(channel.ssl(), result);
    if (code == SSL_ERROR_WANT_READ || code == SSL_ERROR_WANT_WRITE) {
        Wait wait = waitFor(channel.fd(), code == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline, running);
        if (wait == Wait::Ready) return Step::Retry;
        error = wait == Wait::TimedOut ? "timed out" : wait == Wait::Stopped ? "stopped" : "poll failed";
        return Step::Failed;
    }
    if (code == SSL_ERROR_ZERO_RETURN) {
        ERR_clear_error();
        return Step::Eof;
    }
    const int systemError = errno;
    if (code == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) {
        error = systemError ? platform::socketErrorText(systemError) : "";
        return systemError ? Step::Failed : Step::Eof;
    }
    error = sslErrorText();
    return Step::Failed;
}

}  // namespace

std::unique_ptr<TlsContext> TlsContext::create(const std::string& caFile, bool insecure) {
    SSL_CTX* context = SSL_CTX_new(TLS_client_method());
    if (!context) return nullptr;
    SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
    SSL_CTX_set_options(context, SSL_OP_IGNORE_UNEXPECTED_EOF);
    SSL_CTX_set_mode(context, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    if (!insecure) {
        SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
        const int loaded = caFile.empty() ? SSL_CTX_set_default_verify_paths(context)
                                          : SSL_CTX_load_verify_locations(context, caFile.c_str(), nullptr);
        if (loaded != 1) {
            ERR_clear_error();
            SSL_CTX_free(context);
            return nullptr;
        }
    } else {
        SSL_CTX_set_verify(context, SSL_VERIFY_NONE, nullptr);
    }
    return std::unique_ptr<TlsContext>(new TlsContext(context, !insecure));
}

TlsContext::~TlsContext() { SSL_CTX_free(context_); }

bool SocketSlot::publish(int fd) {
    MutexLock lock(mu_);
    if (shut_) return false;
    fd_ = fd;
    return true;
}

void SocketSlot::clear() {
    MutexLock lock(mu_);
    fd_ = -1;
}

void SocketSlot::shutdown() {
    MutexLock lock(mu_);
    shut_ = true;
    if (fd_ >= 0) platform::shutdownSocket(fd_);
}

Socket& Socket::operator=(Socket&& other) noexcept {
    if (this != &other) {
        close();
        fd_ = other.release();
    }
    return *this;
}

int Socket::release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
}

void Socket::close() {
    if (fd_ >= 0) platform::closeSocket(fd_);
    fd_ = -1;
}

TlsChannel::~TlsChannel() { SSL_free(ssl_); }

void TlsChannel::shutdownTls() {
    if (!(SSL_get_shutdown(ssl_) & SSL_SENT_SHUTDOWN)) SSL_shutdown(ssl_);
    ERR_clear_error();
}

bool TlsChannel::hasBuffered() const { return SSL_pending(ssl_) > 0; }

int64_t deadlineAfter(int32_t ms) { return steadyMs() + ms; }

Wait waitFor(int fd, short events, int64_t deadline, const std::atomic<bool>& running) {
    for (;;) {
        if (!running.load()) return Wait::Stopped;
        if (deadline != kNoDeadline && steadyMs() >= deadline) return Wait::TimedOut;
        pollfd p{fd, events, 0};
        int rc = ::poll(&p, 1, remainingMs(deadline));
        if (rc > 0) return Wait::Ready;
        if (rc < 0 && errno != EINTR) return Wait::Failed;
    }
}

std::string sslErrorText() {
    unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) return "ssl_error";
    char buffer[256];
    ERR_error_string_n(code, buffer, sizeof buffer);
    return buffer;
}

Socket connectTcpWithTimeout(const std::string& host, int32_t port, int32_t timeoutMs,
                             const std::atomic<bool>& running, std::string& error) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found); rc != 0) {
        error = std::string("getaddrinfo: ") + ::gai_strerror(rc);
        return {};
    }
    const int64_t deadline = deadlineAfter(timeoutMs);
    std::string cause = "no address";
    Socket connected;
    for (addrinfo* a = found; a && !connected; a = a->ai_next) {
        Socket s(::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol));
        if (!s) {
            cause = platform::socketErrorText(errno);
            continue;
        }
        platform::setNoDelay(s.fd());
        if (::connect(s.fd(), a->ai_addr, a->ai_addrlen) == 0) {
            connected = std::move(s);
            break;
        }
        if (errno != EINPROGRESS) {
            cause = platform::socketErrorText(errno);
            continue;
        }
        Wait wait = waitFor(s.fd(), POLLOUT, deadline, running);
        if (wait != Wait::Ready) {
            cause = wait == Wait::TimedOut ? "timed out" : wait == Wait::Stopped ? "stopped" : "poll failed";
            if (wait != Wait::Failed) break;
            continue;
        }
        int failure = 0;
        socklen_t len = sizeof failure;
        ::getsockopt(s.fd(), SOL_SOCKET, SO_ERROR, &failure, &len);
        if (failure == 0) {
            connected = std::move(s);
        } else {
            cause = platform::socketErrorText(failure);
        }
    }
    ::freeaddrinfo(found);
    if (!connected) error = "connect timeout/failure: " + cause;
    return connected;
}

Socket connectLocal(int32_t port, int32_t timeoutMs, const std::atomic<bool>& running, std::string& error) {
    Socket s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!s) {
        error = "socket() failed";
        return {};
    }
    platform::setNoDelay(s.fd());
    int fromPort = bindLoopback(s.fd());
    if (fromPort == 0) {
        error = "bind(local) failed: " + std::to_string(errno) + " (" + platform::socketErrorText(errno) + ")";
        return {};
    }
    tunnelPorts::record(fromPort, port);
    if (!connectLoopback(s.fd(), port, timeoutMs, running, error)) {
        tunnelPorts::withdraw(fromPort, port);
        return {};
    }
    return s;
}

std::unique_ptr<TlsChannel> openTlsChannel(const TlsContext& context, const std::string& host, int32_t port,
                                           int32_t timeoutMs, SocketSlot& slot, const std::atomic<bool>& running,
                                           std::string& error) {
    const int64_t deadline = deadlineAfter(timeoutMs);
    Socket socket = connectTcpWithTimeout(host, port, timeoutMs, running, error);
    if (!socket) return nullptr;
    if (!slot.publish(socket.fd())) {
        error = "stopped";
        return nullptr;
    }
    SSL* ssl = SSL_new(context.get());
    if (!ssl) {
        slot.clear();
        error = "SSL_new failed";
        return nullptr;
    }
    const int fd = socket.fd();
    auto channel = std::make_unique<TlsChannel>(ssl, std::move(socket));
    if (!bindPeerName(ssl, host) || SSL_set_fd(ssl, fd) != 1) {
        slot.clear();
        error = sslErrorText();
        return nullptr;
    }
    for (;;) {
        errno = 0;
        int rc = SSL_connect(ssl);
        if (rc == 1) break;
        Step step = settle(*channel, rc, deadline, running, error);
        if (step == Step::Retry) continue;
        if (error == "timed out") error = "handshake timed out";
        if (step == Step::Eof || error.empty()) error = "connection closed during the handshake";
        long verify = SSL_get_verify_result(ssl);
        if (context.verifies() && verify != X509_V_OK)
            error = std::string("certificate verify failed: ") + X509_verify_cert_error_string(verify);
        slot.clear();
        return nullptr;
    }
    if (context.verifies()) {
        long verify = SSL_get_verify_result(ssl);
        if (verify != X509_V_OK) {
            error = std::string("certificate verify failed: ") + X509_verify_cert_error_string(verify);
            slot.clear();
            return nullptr;
        }
    }
    return channel;
}

bool sslReadLine(TlsChannel& channel, std::string& line, size_t limit, int64_t deadline,
                 const std::atomic<bool>& running, std::string& error) {
    line.clear();
    error.clear();
    while (line.size() < limit) {
        char c = 0;
        size_t got = 0;
        errno = 0;
        int rc = SSL_read_ex(channel.ssl(), &c, 1, &got);
        if (rc == 1) {
            if (c == '\n') return true;
            if (c != '\r') line += c;
            continue;
        }
        Step step = settle(channel, rc, deadline, running, error);
        if (step == Step::Retry) continue;
        return false;
    }
    return true;
}

bool sslWriteAll(TlsChannel& channel, std::string_view bytes, int64_t deadline, const std::atomic<bool>& running,
                 std::string& error) {
    while (!bytes.empty()) {
        size_t written = 0;
        errno = 0;
        int rc = SSL_write_ex(channel.ssl(), bytes.data(), bytes.size(), &written);
        if (rc == 1) {
            bytes.remove_prefix(written);
            continue;
        }
        Step step = settle(channel, rc, deadline, running, error);
        if (step == Step::Retry) continue;
        if (error.empty()) error = "connection closed";
        return false;
    }
    return true;
}

}  // namespace ostrel::rtc
