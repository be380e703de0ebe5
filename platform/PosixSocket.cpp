/*
 * Wraps the system's socket calls and adds deadlines and a stop flag to connecting. Both ways to
 * connect, by name and by IPv4 text, turn the timeout into one steady-clock deadline, start a
 * non-blocking connect, poll until it settles, then restore blocking mode unless told otherwise.
 * Connect failures are stored in a ConnectError; most other calls leave their reason in errno,
 * which must be read before another call changes it. Descriptors are plain ints, so the caller
 * closes what it is given.
 */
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

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>

namespace ostrel::platform {
namespace {

bool setIntOption(int fd, int level, int option, int value) {
    return ::setsockopt(fd, level, option, &value, sizeof value) == 0;
}

// The address family decides how the storage is read. For a family other than IPv4 or IPv6, or
// when the conversion fails, it returns false and leaves both outputs untouched.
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
    // The signal disposition belongs to the whole process, so the once_flag lets any number of
    // threads call this while the handler is set a single time.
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
    // The options are set in turn and the first failure stops the chain, leaving the earlier ones
    // in place. With 60, 10 and 3, a silent peer is probed after 60 s and given up about 30 s
    // later.
    return setIntOption(fd, SOL_SOCKET, SO_KEEPALIVE, 1) && setIntOption(fd, IPPROTO_TCP, TCP_KEEPIDLE, idleSeconds) &&
           setIntOption(fd, IPPROTO_TCP, TCP_KEEPINTVL, intervalSeconds) &&
           setIntOption(fd, IPPROTO_TCP, TCP_KEEPCNT, probes);
}

bool setNonBlocking(int fd, bool on) {
    // The current flags are read first so that only O_NONBLOCK changes and the other status flags
    // survive.
    int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0) return false;
    return ::fcntl(fd, F_SETFL, on ? flags | O_NONBLOCK : flags & ~O_NONBLOCK) == 0;
}

namespace {

bool setTimeoutOption(int fd, int option, int milliseconds) {
    // The milliseconds are split into whole seconds and microseconds: 1500 becomes 1 s and 500000
    // us. Zero gives an all-zero timeval, which the socket options take as no time limit.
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
        // inet_aton does not report through errno, so it is set here for callers that ask
        // lastSocketError why the bind failed.
        errno = EADDRNOTAVAIL;
        return false;
    }
    addr.sin_port = htons(port);
    return ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
}

bool listenOn(int fd, int backlog) { return ::listen(fd, backlog) == 0; }

namespace {

// Must be called straight after poll, because a negative result is explained by errno. An
// interrupted wait counts as TimedOut, so a caller with time left has to wait again.
WaitResult pollResult(int rc) {
    if (rc > 0) return WaitResult::Ready;
    if (rc == 0) return WaitResult::TimedOut;
    return errno == EINTR ? WaitResult::TimedOut : WaitResult::Failed;
}

WaitResult waitFor(int fd, short events, int timeoutMs) {
    pollfd p{};
    p.fd = fd;
    p.events = events;
    return pollResult(::poll(&p, 1, timeoutMs));
}

pollfd pollEntry(const SocketWait& wait) {
    pollfd p{};
    p.fd = wait.fd;
    // With neither flag set, events is 0, yet poll still reports hang-ups and errors on the
    // descriptor.
    p.events = static_cast<short>((wait.readable ? POLLIN : 0) | (wait.writable ? POLLOUT : 0));
    return p;
}

}  // namespace

WaitResult waitReadable(int fd, int timeoutMs) { return waitFor(fd, POLLIN, timeoutMs); }

WaitResult waitWritable(int fd, int timeoutMs) { return waitFor(fd, POLLOUT, timeoutMs); }

WaitResult waitEither(const SocketWait& first, const SocketWait& second, int timeoutMs) {
    pollfd p[2] = {pollEntry(first), pollEntry(second)};
    return pollResult(::poll(p, 2, timeoutMs));
}

namespace {

using SteadyClock = std::chrono::steady_clock;

// The longest one poll of a stoppable connect sleeps before it looks at the running flag.
constexpr int kStopLookMs = 100;

// Fills the error and returns false, so callers can fail in one return statement. The code arrives
// by value, so calls made here cannot disturb the errno it was read from.
bool connectFailed(ConnectError& error, ConnectFailure kind, int code) {
    error.kind = kind;
    error.code = code;
    error.text = socketErrorText(code);
    return false;
}

// Waits for the started connect of `fd` until `deadline`, then reads its outcome.
bool finishConnect(int fd, SteadyClock::time_point deadline, const std::atomic<bool>* running, ConnectError& error) {
    for (;;) {
        // Checked before each poll, so a flag that is already false ends the wait without
        // sleeping. The text is replaced because this stop is not a system error.
        if (running && !running->load()) {
            connectFailed(error, ConnectFailure::Stopped, ECANCELED);
            error.text = "stopped";
            return false;
        }
        // Recomputed on each pass, so interrupted or shortened polls never extend the deadline.
        // Less than a full millisecond truncates to 0 and counts as timed out.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now()).count();
        if (left <= 0) return connectFailed(error, ConnectFailure::TimedOut, ETIMEDOUT);
        pollfd p{};
        p.fd = fd;
        p.events = POLLOUT;
        // With a running flag and 250 ms left, the polls last at most 100, 100 and 50 ms. Without
        // one, the cap only keeps the value within an int.
        const int rc = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left, running ? kStopLookMs : 1 << 30)));
        if (rc > 0) break;
        if (rc < 0 && errno != EINTR) return connectFailed(error, ConnectFailure::WaitFailed, errno);
    }
    // A socket turns writable when its connect succeeds and also when it fails, so SO_ERROR has to
    // be read to tell which happened.
    int failure = 0;
    socklen_t len = sizeof failure;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &failure, &len) != 0) return connectFailed(error, ConnectFailure::Failed, errno);
    if (failure != 0) return connectFailed(error, ConnectFailure::Failed, failure);
    return true;
}

// Connects the non-blocking socket to `address` before `deadline`.
bool connectBefore(int fd, const sockaddr* address, socklen_t length, SteadyClock::time_point deadline,
                   const std::atomic<bool>* running, ConnectError& error) {
    if (::connect(fd, address, length) == 0) return true;
    // EINPROGRESS is how a non-blocking connect says it has started; any other error means it
    // failed at once.
    if (errno != EINPROGRESS) return connectFailed(error, ConnectFailure::Refused, errno);
    return finishConnect(fd, deadline, running, error);
}

// Leaves the connected socket blocking unless the waits keep it non-blocking.
bool settleBlocking(int fd, const ConnectWaits& waits, ConnectError& error) {
    if (waits.keepNonBlocking || setNonBlocking(fd, false)) return true;
    return connectFailed(error, ConnectFailure::Failed, errno);
}

// These two causes would hold for the next address as well. A connect that the kernel itself gives
// up on arrives as Failed, so the next address still gets its turn.
bool endsTheAttempt(ConnectFailure kind) { return kind == ConnectFailure::TimedOut || kind == ConnectFailure::Stopped; }

}  // namespace

int connectTcp(const std::string& host, int port, const ConnectWaits& waits, ConnectError& error) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    if (int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found); rc != 0) {
        // The code here is a resolver code, not an errno value, so its text comes from
        // gai_strerror and not from socketErrorText.
        error = {ConnectFailure::Resolve, rc, ::gai_strerror(rc)};
        return kNoSocket;
    }
    // The clock starts after name resolution, and the one deadline is shared by all addresses
    // rather than renewed for each.
    const auto deadline = SteadyClock::now() + std::chrono::milliseconds(waits.timeoutMs);
    // Stands if the loop tries nothing. It is set even when a connect then succeeds, so the error
    // means something only when kNoSocket is returned.
    error = {ConnectFailure::Refused, 0, "no address"};
    int connected = kNoSocket;
    for (addrinfo* a = found; a && connected == kNoSocket; a = a->ai_next) {
        // Checked before opening a socket, so a timeoutMs of 0 fails as TimedOut without trying an
        // address.
        if (SteadyClock::now() >= deadline) {
            connectFailed(error, ConnectFailure::TimedOut, ETIMEDOUT);
            break;
        }
        // The socket starts non-blocking so that connect returns at once and the deadline can be
        // kept by polling.
        int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
        if (fd < 0) {
            connectFailed(error, ConnectFailure::NoSocket, errno);
            continue;
        }
        if (connectBefore(fd, a->ai_addr, a->ai_addrlen, deadline, waits.running, error) &&
            settleBlocking(fd, waits, error)) {
            connected = fd;
        } else {
            ::close(fd);
            if (endsTheAttempt(error.kind)) break;
        }
    }
    ::freeaddrinfo(found);
    return connected;
}

int connectTcp(const std::string& host, int port, int timeoutMs, std::string& error) {
    ConnectWaits waits;
    waits.timeoutMs = timeoutMs;
    ConnectError failure;
    const int fd = connectTcp(host, port, waits, failure);
    // The caller's text is written only on failure; after a success it keeps its earlier contents.
    if (fd == kNoSocket) error = failure.text;
    return fd;
}

bool connectIpv4(int fd, const std::string& address, int port, const ConnectWaits& waits, ConnectError& error) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    if (::inet_aton(address.c_str(), &addr.sin_addr) == 0) return connectFailed(error, ConnectFailure::Refused, EADDRNOTAVAIL);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    // Blocking mode comes back only after a successful connect. On failure the socket stays open
    // and non-blocking, and remains the caller's to close.
    if (!setNonBlocking(fd, true)) return connectFailed(error, ConnectFailure::Failed, errno);
    const auto deadline = SteadyClock::now() + std::chrono::milliseconds(waits.timeoutMs);
    return connectBefore(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr, deadline, waits.running, error) &&
           settleBlocking(fd, waits, error);
}

// accept4 sets CLOEXEC in the same step, so a fork and exec in another thread cannot inherit the
// new descriptor.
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
        // errno is looked at only after a negative result, since a successful recv does not reset
        // it. A receive time-out is returned as -1, not retried.
        if (n >= 0 || errno != EINTR) return n;
    }
}

// May send fewer bytes than asked, so the caller continues from the returned count.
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

// POSIX lets the two values differ, so both are tested. A non-blocking socket that has nothing
// ready reports the same codes as an expired timeout.
bool isTimeoutError(int code) { return code == EAGAIN || code == EWOULDBLOCK; }

bool isInterruptedError(int code) { return code == EINTR; }

}  // namespace ostrel::platform
