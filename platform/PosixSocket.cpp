#include "platform/PosixSocket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>

namespace ostrel::platform {
namespace {

bool setIntOption(int fd, int level, int option, int value) {
    return ::setsockopt(fd, level, option, &value, sizeof value) == 0;
}

bool endpointText(const sockaddr_storage& addr, std::string& address, int& port) {
    char text[INET6_ADDRSTRLEN] = {0};
    if (addr.ss_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(&addr);
        if (!::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text)) return false;
        address = text;
        port = ntohs(in->sin_port);
        return true;
    }
    if (addr.ss_family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&addr);
        if (!::inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text)) return false;
        address = text;
        port = ntohs(in6->sin6_port);
        return true;
    }
    return false;
}

}  // namespace

void ignoreBrokenPipe() {
    static std::once_flag once;
    std::call_once(once, [] {
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        sigemptyset(&ignore.sa_mask);
        ::sigaction(SIGPIPE, &ignore, nullptr);
    });
}

int openIpv4StreamSocket() { return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); }

bool setReuseAddress(int fd) { return setIntOption(fd, SOL_SOCKET, SO_REUSEADDR, 1); }

bool setNoDelay(int fd) { return setIntOption(fd, IPPROTO_TCP, TCP_NODELAY, 1); }

bool setKeepAlive(int fd, int idleSeconds, int intervalSeconds, int probes) {
    return setIntOption(fd, SOL_SOCKET, SO_KEEPALIVE, 1) && setIntOption(fd, IPPROTO_TCP, TCP_KEEPIDLE, idleSeconds) &&
           setIntOption(fd, IPPROTO_TCP, TCP_KEEPINTVL, intervalSeconds) &&
           setIntOption(fd, IPPROTO_TCP, TCP_KEEPCNT, probes);
}

bool setNonBlocking(int fd, bool on) {
    int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0) return false;
    return ::fcntl(fd, F_SETFL, on ? flags | O_NONBLOCK : flags & ~O_NONBLOCK) == 0;
}

namespace {

bool setTimeoutOption(int fd, int option, int milliseconds) {
    timeval tv{};
    tv.tv_sec = milliseconds / 1000;
    tv.tv_usec = static_cast<suseconds_t>(milliseconds % 1000) * 1000;
    return ::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv) == 0;
}

}  // namespace

bool setReceiveTimeout(int fd, int milliseconds) { return setTimeoutOption(fd, SO_RCVTIMEO, milliseconds); }

bool setSendTimeout(int fd, int milliseconds) { return setTimeoutOption(fd, SO_SNDTIMEO, milliseconds); }

int receiveTimeout(int fd) {
    timeval tv{};
    socklen_t size = sizeof tv;
    if (::getsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, &size) != 0) return 0;
    return static_cast<int>(tv.tv_sec * 1000 + tv.tv_usec / 1000);
}

bool bindIpv4(int fd, const std::string& host, uint16_t port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    // inet_aton reads the same forms as inet_addr but tells a bad text from 255.255.255.255
    // (which Linux would bind to).
    if (::inet_aton(host.c_str(), &addr.sin_addr) == 0) {
        errno = EADDRNOTAVAIL;
        return false;
    }
    addr.sin_port = htons(port);
    return ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
}

bool listenOn(int fd, int backlog) { return ::listen(fd, backlog) == 0; }

namespace {

WaitResult waitFor(int fd, short events, int timeoutMs) {
    pollfd p{};
    p.fd = fd;
    p.events = events;
    int rc = ::poll(&p, 1, timeoutMs);
    if (rc > 0) return WaitResult::Ready;
    if (rc == 0) return WaitResult::TimedOut;
    return errno == EINTR ? WaitResult::TimedOut : WaitResult::Failed;
}

}  // namespace

WaitResult waitReadable(int fd, int timeoutMs) { return waitFor(fd, POLLIN, timeoutMs); }

WaitResult waitWritable(int fd, int timeoutMs) { return waitFor(fd, POLLOUT, timeoutMs); }

namespace {

// Connects the non-blocking socket within `timeoutMs`; errno holds the failure.
bool connectWithin(int fd, const addrinfo& address, int timeoutMs) {
    if (::connect(fd, address.ai_addr, address.ai_addrlen) == 0) return true;
    if (errno != EINPROGRESS) return false;
    pollfd p{};
    p.fd = fd;
    p.events = POLLOUT;
    int rc;
    do {
        rc = ::poll(&p, 1, timeoutMs);
    } while (rc < 0 && errno == EINTR);
    if (rc == 0) {
        errno = ETIMEDOUT;
        return false;
    }
    if (rc < 0) return false;
    int failure = 0;
    socklen_t len = sizeof failure;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &failure, &len) != 0) return false;
    errno = failure;
    return failure == 0;
}

}  // namespace

int connectTcp(const std::string& host, int port, int timeoutMs, std::string& error) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    if (int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found); rc != 0) {
        error = ::gai_strerror(rc);
        return kNoSocket;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    error = "no address";
    int connected = kNoSocket;
    for (addrinfo* a = found; a && connected == kNoSocket; a = a->ai_next) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            error = socketErrorText(ETIMEDOUT);
            break;
        }
        int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
        if (fd < 0) {
            error = socketErrorText(errno);
            continue;
        }
        if (connectWithin(fd, *a, static_cast<int>(left.count())) &&
            ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) == 0) {
            connected = fd;
        } else {
            error = socketErrorText(errno);
            ::close(fd);
        }
    }
    ::freeaddrinfo(found);
    return connected;
}

int acceptConnection(int listenFd) { return ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC); }

bool remoteEndpoint(int fd, std::string& address, int& port) {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return false;
    return endpointText(addr, address, port);
}

bool localEndpoint(int fd, std::string& address, int& port) {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return false;
    return endpointText(addr, address, port);
}

ssize_t receiveSome(int fd, void* buffer, size_t size) {
    for (;;) {
        ssize_t n = ::recv(fd, buffer, size, 0);
        if (n >= 0 || errno != EINTR) return n;
    }
}

ssize_t sendSome(int fd, const void* data, size_t size) { return ::send(fd, data, size, MSG_NOSIGNAL); }

void yieldToWokenReader() { ::sched_yield(); }

void shutdownSocket(int fd) { ::shutdown(fd, SHUT_RDWR); }

void shutdownSending(int fd) { ::shutdown(fd, SHUT_WR); }

void closeSocket(int fd) { ::close(fd); }

int lastSocketError() { return errno; }

std::string socketErrorText(int code) {
    char buffer[256] = {0};
    // GNU strerror_r returns the text, which may or may not be the buffer.
    const char* text = ::strerror_r(code, buffer, sizeof buffer);
    return text ? text : "unknown error";
}

bool isTimeoutError(int code) { return code == EAGAIN || code == EWOULDBLOCK; }

bool isInterruptedError(int code) { return code == EINTR; }

}  // namespace ostrel::platform
