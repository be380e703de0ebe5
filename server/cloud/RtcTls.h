// TLS and socket pieces shared by the tunnel's control connection and its data channels.
//
// Every socket here is non-blocking and every wait is a poll: a wait with a deadline fails
// when it passes, and every wait ends promptly once the `running` flag it watches turns
// false or another thread shuts the socket down through its SocketSlot. Only the thread that
// owns a socket closes it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "server/foundation/Mutex.h"

typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_st SSL;

namespace ostrel::rtc {

// Owns one TLS client context.
class TlsContext {
public:
    // TLS 1.2 at least; unless `insecure`, the peer's chain must verify against `caFile` (the
    // system's trust store, or SSL_CERT_FILE, when empty). Null when the context or its trust
    // store cannot be made.
    static std::unique_ptr<TlsContext> create(const std::string& caFile, bool insecure);
    ~TlsContext();
    TlsContext(const TlsContext&) = delete;
    TlsContext& operator=(const TlsContext&) = delete;
    SSL_CTX* get() const { return context_; }
    bool verifies() const { return verifies_; }

private:
    TlsContext(SSL_CTX* context, bool verifies) : context_(context), verifies_(verifies) {}
    SSL_CTX* context_;
    bool verifies_;
};

// Where a thread that does not own a socket can reach it: shutdown() wakes every wait on it.
// A socket published after shutdown() is refused (the owner closes it at once), and the owner
// clears the slot before it closes, so a stale descriptor number is never shut down.
class SocketSlot {
public:
    bool publish(int fd);
    void clear();
    void shutdown();

private:
    Mutex mu_;
    int fd_ OSTREL_GUARDED_BY(mu_) = -1;
    bool shut_ OSTREL_GUARDED_BY(mu_) = false;
};

// An owned socket descriptor.
class Socket {
public:
    Socket() = default;
    explicit Socket(int fd) : fd_(fd) {}
    ~Socket() { close(); }
    Socket(Socket&& other) noexcept : fd_(other.release()) {}
    Socket& operator=(Socket&& other) noexcept;
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    int fd() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    int release();
    void close();

private:
    int fd_ = -1;
};

// One TLS session over its own socket; the destructor frees the session, then closes.
class TlsChannel {
public:
    TlsChannel(SSL* ssl, Socket socket) : ssl_(ssl), socket_(std::move(socket)) {}
    ~TlsChannel();
    TlsChannel(const TlsChannel&) = delete;
    TlsChannel& operator=(const TlsChannel&) = delete;
    SSL* ssl() const { return ssl_; }
    int fd() const { return socket_.fd(); }
    // Sends close_notify once, without waiting for the peer's.
    void shutdownTls();
    // True when the session holds decrypted bytes not yet read (a poll would not show them).
    bool hasBuffered() const;

private:
    SSL* ssl_;
    Socket socket_;
};

// Milliseconds of the steady clock at which a wait gives up; kNoDeadline waits for ever.
inline constexpr int64_t kNoDeadline = -1;
int64_t deadlineAfter(int32_t ms);

enum class Wait { Ready, TimedOut, Stopped, Failed };
// Polls `fd` for `events` until ready, the deadline, or `running` false.
Wait waitFor(int fd, short events, int64_t deadline, const std::atomic<bool>& running);

// The oldest queued TLS error as the library's text (at most 255 bytes), or "ssl_error"; the
// queue is emptied.
std::string sslErrorText();

// TCP_NODELAY, non-blocking; "getaddrinfo: " + reason, or "connect timeout/failure: " + reason.
Socket connectTcpWithTimeout(const std::string& host, int32_t port, int32_t timeoutMs,
                             const std::atomic<bool>& running, std::string& error);
// 127.0.0.1:port, TCP_NODELAY, non-blocking; "bind(local) ..." and "connect(local) ..." texts
// on failure. The socket is bound to 127.0.0.1 first and its port recorded as a tunnel
// connection's (tunnelPorts::record) before the connect, so the server's accept marks it.
Socket connectLocal(int32_t port, int32_t timeoutMs, const std::atomic<bool>& running, std::string& error);

// Connects and completes the handshake within timeoutMs; SNI and host-name verification are
// set. The socket is published in `slot` as soon as it exists (null when refused). Errors:
// the connect texts, "SSL_new failed", the TLS library's text, "handshake timed out",
// "certificate verify failed: " + the verification error, "stopped".
std::unique_ptr<TlsChannel> openTlsChannel(const TlsContext& context, const std::string& host, int32_t port,
                                           int32_t timeoutMs, SocketSlot& slot, const std::atomic<bool>& running,
                                           std::string& error);

// One line: "\r" dropped, "\n" ends it; a line of `limit` bytes is returned as it stands and
// the rest comes with the next call. False at the end of the stream (error empty), on a read
// error, at the deadline ("timed out") or on a stop ("stopped").
bool sslReadLine(TlsChannel& channel, std::string& line, size_t limit, int64_t deadline,
                 const std::atomic<bool>& running, std::string& error);
// Writes every byte; false with an error text otherwise.
bool sslWriteAll(TlsChannel& channel, std::string_view bytes, int64_t deadline, const std::atomic<bool>& running,
                 std::string& error);

}  // namespace ostrel::rtc
