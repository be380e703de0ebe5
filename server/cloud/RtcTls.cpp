/*
 * Opens the tunnel's TLS connections and local relay sockets, moves lines and bytes over TLS, and
 * turns failures into the tunnel's own texts. Deadlines are absolute steady-clock milliseconds,
 * and waitsUntil converts them, together with the caller's running flag, into the waits the TLS
 * layer takes. Failures come back as records whose kind or step selects the text. An empty text
 * stands for the end of the stream, which sslReadLine passes on while the handshake and the write
 * replace it with words.
 */
#include "server/cloud/RtcTls.h"

#include <chrono>

#include "platform/PosixSocket.h"
#include "server/foundation/Clock.h"
#include "server/net/TunnelPorts.h"

namespace ostrel::rtc {
namespace {

constexpr const char* kLoopback = "127.0.0.1";

// steadyMs and TlsClock must count from the same epoch for this conversion to hold. Only the
// address of running is kept, so the flag has to outlive the waits.
TlsWaits waitsUntil(int64_t deadline, const std::atomic<bool>& running) {
    TlsWaits waits;
    if (deadline != kNoDeadline) waits.deadline = TlsClock::time_point(std::chrono::milliseconds(deadline));
    waits.running = &running;
    return waits;
}

// A fault as the tunnel's log lines name it; empty at the end of the stream.
std::string faultText(const TlsFault& fault) {
    switch (fault.kind) {
        case TlsFault::Kind::TimedOut:
        case TlsFault::Kind::DeadlinePassed: return "timed out";
        case TlsFault::Kind::Stopped: return "stopped";
        case TlsFault::Kind::WaitFailed: return "poll failed";
        // Callers test for this empty text, so no other kind should map to it.
        case TlsFault::Kind::Closed: return "";
        case TlsFault::Kind::Failed: break;
    }
    // Reached for Failed only: the text comes from the system error when the system reported one,
    // otherwise from the TLS library's error.
    return fault.bySystem ? platform::socketErrorText(fault.systemError) : fault.oldestError();
}

std::string connectText(const platform::ConnectError& failure) {
    using platform::ConnectFailure;
    switch (failure.kind) {
        case ConnectFailure::Resolve: return "getaddrinfo: " + failure.text;
        case ConnectFailure::TimedOut: return "connect timeout/failure: timed out";
        case ConnectFailure::Stopped: return "connect timeout/failure: stopped";
        case ConnectFailure::WaitFailed: return "connect timeout/failure: poll failed";
        case ConnectFailure::NoSocket:
        case ConnectFailure::Refused:
        case ConnectFailure::Failed: break;
    }
    return "connect timeout/failure: " + failure.text;
}

std::string handshakeText(const TlsClientContext& context, const TlsOpenFailure& failure) {
    // The verification result goes first because it names the cause, where the fault would only
    // tell that the handshake failed. A context that doesn't verify ignores it.
    if (context.verifies() && failure.verifyResult != 0) return "certificate verify failed: " + failure.verifyText;
    std::string error = faultText(failure.fault);
    // Compares with the exact wording of faultText; change both together.
    if (error == "timed out") return "handshake timed out";
    if (failure.fault.kind == TlsFault::Kind::Closed || error.empty()) return "connection closed during the handshake";
    return error;
}

// Failed reports its code as "so_error", while the kinds that leave the switch are reported as an
// immediate failure.
std::string localConnectText(const platform::ConnectError& failure) {
    using platform::ConnectFailure;
    switch (failure.kind) {
        case ConnectFailure::TimedOut:
        case ConnectFailure::Stopped: return "connect(local) timeout";
        case ConnectFailure::WaitFailed: return "select() failed";
        case ConnectFailure::Failed:
            return "so_error: " + std::to_string(failure.code) + " (" + failure.text + ")";
        case ConnectFailure::Resolve:
        case ConnectFailure::NoSocket:
        case ConnectFailure::Refused: break;
    }
    return "connect(local) failed immediately: " + std::to_string(failure.code) + " (" + failure.text + ")";
}

// Binds the socket to 127.0.0.1 on a port of the system's choice; that port, or 0.
int bindLoopback(int fd) {
    std::string address;
    int port = 0;
    if (!platform::bindIpv4(fd, kLoopback, 0) || !platform::localEndpoint(fd, address, port)) return 0;
    return port;
}

}  // namespace

// With the clock at 1000, 5000 ms give the deadline 6000. kNoDeadline is not a duration to pass
// here: -1 would give a moment already past.
int64_t deadlineAfter(int32_t ms) { return steadyMs() + ms; }

Wait waitReadable(const TlsConnection& connection, int64_t deadline, const std::atomic<bool>& running) {
    switch (connection.waitReadable(waitsUntil(deadline, running))) {
        case TlsWait::Ready: return Wait::Ready;
        case TlsWait::TimedOut:
        case TlsWait::DeadlinePassed: return Wait::TimedOut;
        case TlsWait::Stopped: return Wait::Stopped;
        case TlsWait::Failed: break;
    }
    return Wait::Failed;
}

Socket connectLocal(int32_t port, int32_t timeoutMs, const std::atomic<bool>& running, std::string& error) {
    Socket s(platform::openIpv4StreamSocket());
    if (!s) {
        error = "socket() failed";
        return {};
    }
    platform::setNoDelay(s.fd());
    int fromPort = bindLoopback(s.fd());
    if (fromPort == 0) {
        // Read before anything else runs, since a later system call could replace the error
        // bindLoopback left behind.
        const int code = platform::lastSocketError();
        error = "bind(local) failed: " + std::to_string(code) + " (" + platform::socketErrorText(code) + ")";
        return {};
    }
    // Recorded before the connect because the server may accept the connection before connectIpv4
    // returns.
    tunnelPorts::record(fromPort, port);
    platform::ConnectWaits waits;
    waits.timeoutMs = timeoutMs;
    waits.running = &running;
    waits.keepNonBlocking = true;
    platform::ConnectError failure;
    if (!platform::connectIpv4(s.fd(), kLoopback, port, waits, failure)) {
        error = localConnectText(failure);
        // Withdrawn while s still holds the port, so a later connection that gets the same port
        // isn't taken for a tunnel connection.
        tunnelPorts::withdraw(fromPort, port);
        return {};
    }
    return s;
}

std::unique_ptr<TlsConnection> openTlsChannel(const TlsClientContext& context, const std::string& host, int32_t port,
                                              int32_t timeoutMs, SocketSlot& slot, const std::atomic<bool>& running,
                                              std::string& error) {
    TlsEndpoint endpoint;
    endpoint.host = host;
    endpoint.port = port;
    endpoint.connectMs = timeoutMs;
    // The deadline is fixed before the connect starts, so both share one budget: with 5000 ms, a
    // connect that takes 3000 leaves about 2000 for the handshake.
    endpoint.handshake = waitsUntil(deadlineAfter(timeoutMs), running);
    endpoint.slot = &slot;
    TlsOpenFailure failure;
    std::unique_ptr<TlsConnection> channel = TlsConnection::open(context, endpoint, failure);
    if (channel) return channel;
    // The step tells which part of failure applies: connect for the TCP stage, fault for the TLS
    // stages.
    switch (failure.step) {
        case TlsOpenFailure::Step::Connect: error = connectText(failure.connect); break;
        case TlsOpenFailure::Step::Stopped: error = "stopped"; break;
        case TlsOpenFailure::Step::NoSession: error = "SSL_new failed"; break;
        case TlsOpenFailure::Step::SessionSetup: error = failure.fault.oldestError(); break;
        case TlsOpenFailure::Step::Handshake: error = handshakeText(context, failure); break;
    }
    return nullptr;
}

bool sslReadLine(TlsConnection& channel, std::string& line, size_t limit, int64_t deadline,
                 const std::atomic<bool>& running, std::string& error) {
    line.clear();
    error.clear();
    // Built once, so the deadline covers the whole line and a peer sending byte by byte can't
    // extend it.
    const TlsWaits waits = waitsUntil(deadline, running);
    // With limit 4, "abcd\n" returns "abcd" before the newline is read, and the next call returns
    // an empty line. Dropped "\r" bytes don't count towards the limit.
    while (line.size() < limit) {
        char c = 0;
        size_t got = 0;
        TlsFault fault;
        // Reading one byte at a time takes nothing past the newline, so whatever follows stays in
        // the channel for the next reader. On failure line keeps the part already read.
        if (!channel.read(&c, 1, got, waits, fault)) {
            error = faultText(fault);
            return false;
        }
        if (c == '\n') return true;
        if (c != '\r') line += c;
    }
    return true;
}

bool sslWriteAll(TlsConnection& channel, std::string_view bytes, int64_t deadline, const std::atomic<bool>& running,
                 std::string& error) {
    TlsFault fault;
    if (channel.writeAll(bytes, waitsUntil(deadline, running), fault)) return true;
    error = faultText(fault);
    // A closed connection has an empty fault text, but a failed write must always carry one.
    if (error.empty()) error = "connection closed";
    return false;
}

}  // namespace ostrel::rtc
