// Thin POSIX socket calls for the TCP server and its streams.
//
// Every descriptor is opened with CLOEXEC, sends never raise SIGPIPE, and failures are
// reported as errno values (lastSocketError) with the C library's text (socketErrorText).
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

namespace ostrel::platform {

inline constexpr int kNoSocket = -1;

// Ignores SIGPIPE process-wide (once; later calls do nothing).
void ignoreBrokenPipe();

// An IPv4 stream socket, or kNoSocket.
int openIpv4StreamSocket();
bool setReuseAddress(int fd);
bool setNoDelay(int fd);
// TCP keep-alive: the first probe after `idleSeconds` of silence, then every `intervalSeconds`;
// the connection fails after `probes` unanswered ones.
bool setKeepAlive(int fd, int idleSeconds, int intervalSeconds, int probes);
bool setNonBlocking(int fd, bool on);
// SO_RCVTIMEO; a receive that waits longer fails with a time-out error (isTimeoutError).
bool setReceiveTimeout(int fd, int milliseconds);
// SO_SNDTIMEO; a send that cannot proceed for longer fails with a time-out error.
bool setSendTimeout(int fd, int milliseconds);
// The SO_RCVTIMEO in milliseconds; 0 when none is set or it cannot be read.
int receiveTimeout(int fd);
// Binds to the host text read by the inet_addr rules (dotted-decimal IPv4, no name
// resolution); a text that is no such address fails with EADDRNOTAVAIL.
bool bindIpv4(int fd, const std::string& host, uint16_t port);
bool listenOn(int fd, int backlog);

enum class WaitResult { Ready, TimedOut, Failed };
// Waits with poll until the socket is readable (or hung up).
WaitResult waitReadable(int fd, int timeoutMs);
// Waits with poll until the socket can take more bytes (or has failed).
WaitResult waitWritable(int fd, int timeoutMs);
// One socket of waitEither and what it waits for; one that waits for neither still ends the
// wait when it hangs up or fails.
struct SocketWait {
    int fd = kNoSocket;
    bool readable = false;
    bool writable = false;
};
// Waits with poll until either socket is ready; a negative timeoutMs waits without limit. A
// wait cut short by a signal comes back as TimedOut.
WaitResult waitEither(const SocketWait& first, const SocketWait& second, int timeoutMs);

// Why a connect failed, with the errno value where there is one and the C library's (or the
// resolver's) text. A wait that runs out has the text of ETIMEDOUT.
enum class ConnectFailure {
    Resolve,     // the name did not resolve
    NoSocket,    // socket() failed
    Refused,     // connect() failed at once; "no address" (code 0) when none was tried
    Failed,      // the connect was started and failed (SO_ERROR), or the socket could not be set up
    TimedOut,    // the time ran out
    Stopped,     // the running flag turned false
    WaitFailed,  // poll failed
};
struct ConnectError {
    ConnectFailure kind = ConnectFailure::Refused;
    int code = 0;
    std::string text;
};
// How a connect waits.
struct ConnectWaits {
    int timeoutMs = 0;                           // all addresses together
    const std::atomic<bool>* running = nullptr;  // when given, false ends the wait (looked at every 100 ms)
    bool keepNonBlocking = false;                // the connected socket stays non-blocking
};

// A connected TCP stream socket (CLOEXEC, blocking unless waits.keepNonBlocking) to the first
// address of `host` (name or address text, IPv4 or IPv6) that accepts within the time left of
// waits.timeoutMs, or kNoSocket with `error` saying why (name resolution or the last address's
// failure). A time-out or a stop ends the attempt without trying further addresses.
int connectTcp(const std::string& host, int port, const ConnectWaits& waits, ConnectError& error);
// The same with `error` holding the text alone.
int connectTcp(const std::string& host, int port, int timeoutMs, std::string& error);
// Connects the open socket `fd` to `address` (dotted IPv4 text) and `port` within the waits;
// the socket is non-blocking during the connect and stays so when waits.keepNonBlocking.
bool connectIpv4(int fd, const std::string& address, int port, const ConnectWaits& waits, ConnectError& error);

// Accepts one connection (CLOEXEC), or kNoSocket.
int acceptConnection(int listenFd);
// Address text (dotted IPv4 or IPv6 text) and port of the remote or local end; false when it
// cannot be read or is of another family.
bool remoteEndpoint(int fd, std::string& address, int& port);
bool localEndpoint(int fd, std::string& address, int& port);

// One recv call (EINTR retried): bytes received, 0 when the peer closed, -1 on error.
ssize_t receiveSome(int fd, void* buffer, size_t size);
// One send call with MSG_NOSIGNAL: bytes sent or -1 on error (EINTR is left to the caller).
ssize_t sendSome(int fd, const void* data, size_t size);
// Lets a reader that the last send woke run at once. The kernel wakes a socket's reader on
// the writer's core, expecting the writer to wait next; a writer that goes on computing would
// keep the reader waiting until the scheduler preempts it, a millisecond or more later.
void yieldToWokenReader();

// Wakes every thread blocked on the socket; the descriptor stays open.
void shutdownSocket(int fd);
// Stops sending only (the peer reads end of stream).
void shutdownSending(int fd);
void closeSocket(int fd);

int lastSocketError();
std::string socketErrorText(int code);
bool isTimeoutError(int code);
bool isInterruptedError(int code);

}  // namespace ostrel::platform
