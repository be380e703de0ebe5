// The TLS layer of every outgoing connection: the client context with its trust store, the
// binding of the peer's name, the connect with its deadline (platform's connect) and one
// session whose reads and writes wait with deadlines and can be stopped from another thread,
// or, for a relay that waits on its own, never wait.
//
// Trust: unless verification is off, the peer's chain must verify against the configured CA
// file, else the file SSL_CERT_FILE names, else the system's trust store; the certificate must
// match the host (an address literal as an address) and SNI names the host.
//
// Waits: every socket is non-blocking and every wait is a poll, bounded by a deadline, a limit
// for each wait and, when given, a running flag looked at every 100 ms. A thread that does not
// own a socket stops its waits by shutting it down through its SocketSlot; only the owner
// closes a socket.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Mutex.h"
#include "platform/PosixSocket.h"

typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_st SSL;

namespace ostrel {

using TlsClock = std::chrono::steady_clock;

// How a client context judges its peers.
struct TlsTrust {
    std::string caFile;  // replaces the trust store when not empty
    bool verify = true;  // false: the peer is not verified at all
};

// Owns one TLS client context: TLS 1.2 at least; a stream that ends without close_notify
// ends the session as close_notify would.
class TlsClientContext {
public:
    enum class Failure { NoContext, TrustStore };
    // Null with `failure` when the context or its trust store cannot be made; `detail` then
    // holds the TLS library's texts ("; "-joined) of a trust store that did not load.
    static std::unique_ptr<TlsClientContext> create(const TlsTrust& trust, Failure& failure, std::string& detail);
    ~TlsClientContext();
    TlsClientContext(const TlsClientContext&) = delete;
    TlsClientContext& operator=(const TlsClientContext&) = delete;
    bool verifies() const { return verifies_; }

private:
    friend class TlsConnection;
    TlsClientContext(SSL_CTX* context, bool verifies) : context_(context), verifies_(verifies) {}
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

// What bounds the waits of one call.
struct TlsWaits {
    TlsClock::time_point deadline = TlsClock::time_point::max();
    int32_t waitMs = -1;                         // each wait at most; negative: the deadline alone
    const std::atomic<bool>* running = nullptr;  // when given, false ends a wait
};

enum class TlsWait { Ready, TimedOut, DeadlinePassed, Stopped, Failed };

// Why a TLS call ended without its bytes.
struct TlsFault {
    enum class Kind {
        Closed,          // the stream ended (endOfStream: by close_notify or its like)
        TimedOut,        // a wait passed waitMs
        DeadlinePassed,  // a wait reached the deadline
        Stopped,         // the running flag turned false
        WaitFailed,      // poll failed
        Failed,          // the TLS library or the system failed
    };
    Kind kind = Kind::Failed;
    bool endOfStream = false;         // the session ended (SSL_ERROR_ZERO_RETURN)
    bool bySystem = false;            // a system call failed and the TLS library queued nothing
    int systemError = 0;              // errno right after the call
    std::vector<std::string> errors;  // the TLS library's queue at the call, oldest first

    std::string joinedErrors() const;  // "; "-joined, empty when none
    std::string oldestError() const;   // the oldest, or "ssl_error"
};

// What one read or write that does not wait did.
struct TlsIo {
    enum class Status {
        Moved,      // `bytes` (1 or more) were read or written
        WantRead,   // nothing moved: call again once the socket is readable
        WantWrite,  // nothing moved: call again once the socket can take bytes
        Closed,     // the stream ended: close_notify, or a close without a TLS or system error
        Failed,     // the TLS library or the system failed
    };
    Status status = Status::Failed;
    size_t bytes = 0;
};

// Why opening a connection failed.
struct TlsOpenFailure {
    enum class Step { Connect, Stopped, NoSession, SessionSetup, Handshake };
    Step step = Step::Connect;
    platform::ConnectError connect;  // Step::Connect
    TlsFault fault;                  // Step::SessionSetup (its errors) and Step::Handshake
    long verifyResult = 0;           // of the chain, X509_V_OK (0) when it verified or was not judged
    std::string verifyText;          // the TLS library's text for verifyResult
};

// Where and how a connection is opened.
struct TlsEndpoint {
    std::string host;
    int32_t port = 443;
    int32_t connectMs = 10000;       // the TCP connect, all addresses together
    TlsWaits handshake;              // each wait of the handshake
    SocketSlot* slot = nullptr;      // when given, the socket is published there once connected
};

// One TLS session over its own non-blocking socket. Owns both; the destructor frees the
// session, then closes the socket.
class TlsConnection {
public:
    // Connects (TCP_NODELAY, non-blocking), binds the peer's name and completes the handshake.
    // Null with `failure` saying which step failed; a socket refused by the slot is Stopped.
    static std::unique_ptr<TlsConnection> open(const TlsClientContext& context, const TlsEndpoint& endpoint,
                                               TlsOpenFailure& failure);
    ~TlsConnection();
    TlsConnection(const TlsConnection&) = delete;
    TlsConnection& operator=(const TlsConnection&) = delete;

    int fd() const { return socket_.fd(); }

    // Reads 1 or more bytes into `buffer`, waiting as `waits` allows; false with `fault`.
    bool read(char* buffer, size_t size, size_t& got, const TlsWaits& waits, TlsFault& fault);
    // Writes every byte, waiting as `waits` allows; false with `fault`.
    bool writeAll(std::string_view bytes, const TlsWaits& waits, TlsFault& fault);
    // One read or write that never waits, for a relay that waits on its own poll. The TLS
    // library's queue is emptied when the call ends Closed or Failed.
    TlsIo readSome(char* buffer, size_t size);
    TlsIo writeSome(const char* data, size_t size);
    // Waits until the socket is readable.
    TlsWait waitReadable(const TlsWaits& waits) const;
    // True when the session holds decrypted bytes not yet read (a poll would not show them).
    bool hasBuffered() const;
    // Sends close_notify once, without waiting for the peer's.
    void shutdownTls();

private:
    TlsConnection(SSL* ssl, Socket socket) : ssl_(ssl), socket_(std::move(socket)) {}
    // After a call that returned `result`: true when it may be tried again (its wait ended
    // ready), else false with `fault`.
    bool settle(int result, const TlsWaits& waits, TlsFault& fault) const;
    // What a call that does not wait did, from its `result` and the bytes it `moved`.
    TlsIo outcome(int result, size_t moved) const;
    bool handshake(const TlsWaits& waits, TlsFault& fault);

    SSL* ssl_;
    Socket socket_;
};

}  // namespace ostrel
