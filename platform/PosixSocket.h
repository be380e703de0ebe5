// Thin POSIX socket calls for the TCP server and its streams.
//
// Every descriptor is opened with CLOEXEC, sends never raise SIGPIPE, and failures are
// reported as errno values (lastSocketError) with the C library's text (socketErrorText).
#pragma once

#include <sys/types.h>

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

// A connected TCP stream socket (CLOEXEC, blocking) to the first address of `host` (name or
// address text, IPv4 or IPv6) that accepts within the time left of `timeoutMs`, or kNoSocket
// with `error` saying why (name resolution or the last address's failure).
int connectTcp(const std::string& host, int port, int timeoutMs, std::string& error);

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
