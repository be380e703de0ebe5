// The tunnel's use of the TLS layer (TlsConnection): its connections with the tunnel's
// failure texts, line reads and writes that a stop ends, and the local relay socket.
//
// Every wait here ends when its deadline passes, once the `running` flag it watches turns
// false, or when another thread shuts the socket down through its SocketSlot. Only the thread
// that owns a socket closes it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "server/outbound/TlsConnection.h"

namespace ostrel::rtc {

// Milliseconds of the steady clock at which a wait gives up; kNoDeadline waits for ever.
inline constexpr int64_t kNoDeadline = -1;
int64_t deadlineAfter(int32_t ms);

enum class Wait { Ready, TimedOut, Stopped, Failed };
// Waits until the connection's socket is readable, the deadline, or `running` false.
Wait waitReadable(const TlsConnection& connection, int64_t deadline, const std::atomic<bool>& running);

// 127.0.0.1:port, TCP_NODELAY, non-blocking; "bind(local) ..." and "connect(local) ..." texts
// on failure. The socket is bound to 127.0.0.1 first and its port recorded as a tunnel
// connection's (tunnelPorts::record) before the connect, so the server's accept marks it.
Socket connectLocal(int32_t port, int32_t timeoutMs, const std::atomic<bool>& running, std::string& error);

// Connects and completes the handshake within timeoutMs; SNI and host-name verification are
// set. The socket is published in `slot` as soon as it exists (null when refused). Errors:
// "getaddrinfo: " + reason, "connect timeout/failure: " + reason, "SSL_new failed", the TLS
// library's text, "handshake timed out", "certificate verify failed: " + the verification
// error, "stopped".
std::unique_ptr<TlsConnection> openTlsChannel(const TlsClientContext& context, const std::string& host, int32_t port,
                                              int32_t timeoutMs, SocketSlot& slot, const std::atomic<bool>& running,
                                              std::string& error);

// One line: "\r" dropped, "\n" ends it; a line of `limit` bytes is returned as it stands and
// the rest comes with the next call. False at the end of the stream (error empty), on a read
// error, at the deadline ("timed out") or on a stop ("stopped").
bool sslReadLine(TlsConnection& channel, std::string& line, size_t limit, int64_t deadline,
                 const std::atomic<bool>& running, std::string& error);
// Writes every byte; false with an error text otherwise.
bool sslWriteAll(TlsConnection& channel, std::string_view bytes, int64_t deadline, const std::atomic<bool>& running,
                 std::string& error);

}  // namespace ostrel::rtc
