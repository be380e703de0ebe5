/*
 * Opens TLS client sessions over non-blocking sockets and moves bytes through them. A context
 * carrying the trust settings comes first; opening then connects, publishes the socket in the
 * slot, binds the peer's name and shakes hands, in that order. The blocking calls share one loop:
 * try the TLS call, let settle() classify the result and wait on the socket, then try again or
 * report a fault. The non-waiting calls go through outcome() instead and leave polling to the
 * caller. Both paths read the thread's errno and TLS error queue, so errno is zeroed before a call
 * and the queue emptied after a failure.
 */
#include "server/outbound/TlsConnection.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

namespace ostrel {
namespace {

// The longest one poll of a stoppable wait sleeps before it looks at the running flag.
constexpr int kStopLookMs = 100;

// The TLS library's queued errors, oldest first; the queue is emptied.
std::vector<std::string> takeErrors() {
    std::vector<std::string> texts;
    while (unsigned long code = ERR_get_error()) {
        // ERR_error_string_n cuts a longer text to the buffer and still terminates it.
        char buffer[256];
        ERR_error_string_n(code, buffer, sizeof buffer);
        texts.emplace_back(buffer);
    }
    return texts;
}

std::string joined(const std::vector<std::string>& texts) {
    std::string text;
    for (const std::string& t : texts) {
        if (!text.empty()) text += "; ";
        text += t;
    }
    return text;
}

// The trust store: the configured CA file, else the file SSL_CERT_FILE names, replaces the
// system's.
bool loadTrustStore(SSL_CTX* context, const std::string& caFile) {
    if (!caFile.empty()) return SSL_CTX_load_verify_locations(context, caFile.c_str(), nullptr) == 1;
    const char* file = std::getenv("SSL_CERT_FILE");
    // An empty SSL_CERT_FILE counts as unset. The first source named decides alone: when its file
    // does not load, the next source is not tried.
    if (file && *file) return SSL_CTX_load_verify_locations(context, file, nullptr) == 1;
    return SSL_CTX_set_default_verify_paths(context) == 1;
}

bool isIpAddress(const std::string& host) {
    // Sized for IPv6, the larger of the two forms inet_pton may write here.
    unsigned char buffer[sizeof(in6_addr)];
    return inet_pton(AF_INET, host.c_str(), buffer) == 1 || inet_pton(AF_INET6, host.c_str(), buffer) == 1;
}

// The host the certificate must match, and SNI (never for an address literal).
bool bindPeerName(SSL* session, const std::string& host) {
    X509_VERIFY_PARAM* param = SSL_get0_param(session);
    if (isIpAddress(host)) return X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) == 1;
    // A wildcard must fill its whole label: "*.example.com" can match, "w*.example.com" cannot.
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    return SSL_set1_host(session, host.c_str()) == 1 && SSL_set_tlsext_host_name(session, host.c_str()) == 1;
}

TlsWait waitForSocket(int fd, bool toWrite, const TlsWaits& waits) {
    // The nearer bound wins. With waitMs 500 and a deadline 2000 ms away the wait ends as TimedOut
    // after 500 ms; with waitMs 5000 it ends at the deadline as DeadlinePassed, because `until`
    // then equals the deadline.
    const auto until =
        waits.waitMs >= 0 ? std::min(TlsClock::now() + std::chrono::milliseconds(waits.waitMs), waits.deadline)
                          : waits.deadline;
    for (;;) {
        if (waits.running && !waits.running->load()) return TlsWait::Stopped;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - TlsClock::now()).count();
        if (left <= 0) return until == waits.deadline ? TlsWait::DeadlinePassed : TlsWait::TimedOut;
        // With a running flag, 250 ms left is polled as 100, 100 and 50. Without one, the cap of 1
        // << 30 keeps the far-off default deadline within an int.
        const int ms = static_cast<int>(std::min<int64_t>(left, waits.running ? kStopLookMs : 1 << 30));
        const platform::WaitResult ready = toWrite ? platform::waitWritable(fd, ms) : platform::waitReadable(fd, ms);
        // A wait cut short by a signal comes back as a time-out: the loop measures again.
        if (ready == platform::WaitResult::Ready) return TlsWait::Ready;
        if (ready == platform::WaitResult::Failed) return TlsWait::Failed;
    }
}

// Ready shares the fallback only to complete the switch: settle() returns before asking for its
// fault.
TlsFault::Kind faultOf(TlsWait wait) {
    switch (wait) {
        case TlsWait::TimedOut: return TlsFault::Kind::TimedOut;
        case TlsWait::DeadlinePassed: return TlsFault::Kind::DeadlinePassed;
        case TlsWait::Stopped: return TlsFault::Kind::Stopped;
        case TlsWait::Ready:
        case TlsWait::Failed: break;
    }
    return TlsFault::Kind::WaitFailed;
}

// Clears the slot of a connection that failed before it was handed over.
class SlotRelease {
public:
    explicit SlotRelease(SocketSlot* slot) : slot_(slot) {}
    ~SlotRelease() {
        if (slot_) slot_->clear();
    }
    // Called once the open has succeeded; the descriptor then stays published, so another thread
    // can still shut the live connection down.
    void keep() { slot_ = nullptr; }

private:
    SocketSlot* slot_;
};

}  // namespace

std::string TlsFault::joinedErrors() const { return joined(errors); }

std::string TlsFault::oldestError() const { return errors.empty() ? "ssl_error" : errors.front(); }

std::unique_ptr<TlsClientContext> TlsClientContext::create(const TlsTrust& trust, Failure& failure, std::string& detail) {
    OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
    SSL_CTX* context = SSL_CTX_new(TLS_client_method());
    if (!context) {
        // Entries left in the queue would be taken for the errors of a later TLS call on this
        // thread.
        ERR_clear_error();
        failure = Failure::NoContext;
        return nullptr;
    }
    SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
    SSL_CTX_set_verify(context, trust.verify ? SSL_VERIFY_PEER : SSL_VERIFY_NONE, nullptr);
    // A peer that closes without close_notify ends the session (HTTP/1.0 framing); the callers
    // judge what they got.
    SSL_CTX_set_options(context, SSL_OP_IGNORE_UNEXPECTED_EOF);
    // A write that has to be retried may pass the same bytes from another address, as when the
    // caller's buffer has moved in between.
    SSL_CTX_set_mode(context, SSL_MODE_AUTO_RETRY | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    if (trust.verify && !loadTrustStore(context, trust.caFile)) {
        detail = joined(takeErrors());
        SSL_CTX_free(context);
        failure = Failure::TrustStore;
        return nullptr;
    }
    return std::unique_ptr<TlsClientContext>(new TlsClientContext(context, trust.verify));
}

// Sessions hold their own reference to the SSL_CTX, so a connection may outlive this object.
TlsClientContext::~TlsClientContext() { SSL_CTX_free(context_); }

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
    // The lock is held across the system call: clear() cannot return in the middle of it, so the
    // owner cannot yet close the descriptor and let its number be reused. `shut_` is never reset,
    // which makes a slot single-use after a shutdown.
    MutexLock lock(mu_);
    shut_ = true;
    if (fd_ >= 0) platform::shutdownSocket(fd_);
}

Socket& Socket::operator=(Socket&& other) noexcept {
    // Without this check a self-move would close the descriptor it is meant to keep.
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

std::unique_ptr<TlsConnection> TlsConnection::open(const TlsClientContext& context, const TlsEndpoint& endpoint,
                                                   TlsOpenFailure& failure) {
    // OpenSSL writes to the socket with write(): a peer that has gone must not end the process.
    platform::ignoreBrokenPipe();
    platform::ConnectWaits waits;
    waits.timeoutMs = endpoint.connectMs;
    waits.running = endpoint.handshake.running;
    waits.keepNonBlocking = true;
    Socket socket(platform::connectTcp(endpoint.host, endpoint.port, waits, failure.connect));
    if (!socket) {
        failure.step = TlsOpenFailure::Step::Connect;
        return nullptr;
    }
    platform::setNoDelay(socket.fd());
    // The slot cannot reach the socket while it is still connecting; only the running flag ends
    // that phase. A shutdown() that arrived meanwhile is noticed here, as publish() refuses.
    if (endpoint.slot && !endpoint.slot->publish(socket.fd())) {
        failure.step = TlsOpenFailure::Step::Stopped;
        return nullptr;
    }
    // Declared before the release, so that the slot is cleared before the socket closes.
    std::unique_ptr<TlsConnection> connection;
    SlotRelease release(endpoint.slot);
    SSL* ssl = SSL_new(context.context_);
    if (!ssl) {
        ERR_clear_error();
        failure.step = TlsOpenFailure::Step::NoSession;
        return nullptr;
    }
    // Read before the move below, which leaves `socket` holding -1.
    const int fd = socket.fd();
    connection.reset(new TlsConnection(ssl, std::move(socket)));
    // Both must precede the handshake: the name is checked against the certificate during it, and
    // SNI travels in its first message.
    if (!bindPeerName(ssl, endpoint.host) || SSL_set_fd(ssl, fd) != 1) {
        failure.step = TlsOpenFailure::Step::SessionSetup;
        failure.fault.errors = takeErrors();
        return nullptr;
    }
    const bool shook = connection->handshake(endpoint.handshake, failure.fault);
    // Recorded even when the handshake failed, so that the caller can tell a rejected certificate
    // from a network fault.
    failure.verifyResult = SSL_get_verify_result(ssl);
    failure.verifyText = X509_verify_cert_error_string(failure.verifyResult);
    if (!shook || (context.verifies() && failure.verifyResult != X509_V_OK)) {
        failure.step = TlsOpenFailure::Step::Handshake;
        return nullptr;
    }
    release.keep();
    return connection;
}

// SSL_set_fd leaves the descriptor's ownership outside the session, so SSL_free does not close it;
// the `socket_` member does, after this body.
TlsConnection::~TlsConnection() { SSL_free(ssl_); }

// SSL_get_error must run before takeErrors(), since it looks at the queue that takeErrors()
// empties. An SSL_ERROR_SYSCALL with nothing queued is Closed when errno is 0 and Failed
// otherwise.
bool TlsConnection::settle(int result, const TlsWaits& waits, TlsFault& fault) const {
    const int code = SSL_get_error(ssl_, result);
    fault = TlsFault{};
    fault.systemError = errno;
    fault.errors = takeErrors();
    if (code == SSL_ERROR_WANT_READ || code == SSL_ERROR_WANT_WRITE) {
        const TlsWait wait = waitForSocket(fd(), code == SSL_ERROR_WANT_WRITE, waits);
        if (wait == TlsWait::Ready) return true;
        fault.kind = faultOf(wait);
        return false;
    }
    if (code == SSL_ERROR_ZERO_RETURN) {
        fault.kind = TlsFault::Kind::Closed;
        fault.endOfStream = true;
        return false;
    }
    if (code == SSL_ERROR_SYSCALL && fault.errors.empty()) {
        fault.bySystem = true;
        fault.kind = fault.systemError ? TlsFault::Kind::Failed : TlsFault::Kind::Closed;
        return false;
    }
    fault.kind = TlsFault::Kind::Failed;
    return false;
}

// Each wait gets a fresh waitMs: three waits with waitMs 5000 may take almost 15 seconds together
// unless the deadline comes first.
bool TlsConnection::handshake(const TlsWaits& waits, TlsFault& fault) {
    for (;;) {
        errno = 0;
        const int rc = SSL_connect(ssl_);
        if (rc == 1) return true;
        if (!settle(rc, waits, fault)) return false;
    }
}

bool TlsConnection::read(char* buffer, size_t size, size_t& got, const TlsWaits& waits, TlsFault& fault) {
    for (;;) {
        got = 0;
        errno = 0;
        const int rc = SSL_read_ex(ssl_, buffer, size, &got);
        if (rc == 1) return true;
        // A read may have to wait for the socket to become writable, and a write for it to be
        // readable, because TLS sends protocol messages of its own; settle() picks the direction
        // from the error code.
        if (!settle(rc, waits, fault)) return false;
    }
}

bool TlsConnection::writeAll(std::string_view bytes, const TlsWaits& waits, TlsFault& fault) {
    while (!bytes.empty()) {
        size_t written = 0;
        errno = 0;
        const int rc = SSL_write_ex(ssl_, bytes.data(), bytes.size(), &written);
        if (rc == 1) {
            bytes.remove_prefix(written);
            continue;
        }
        if (!settle(rc, waits, fault)) return false;
    }
    return true;
}

TlsIo TlsConnection::outcome(int result, size_t moved) const {
    if (result == 1) return {TlsIo::Status::Moved, moved};
    const int code = SSL_get_error(ssl_, result);
    if (code == SSL_ERROR_WANT_READ) return {TlsIo::Status::WantRead, 0};
    if (code == SSL_ERROR_WANT_WRITE) return {TlsIo::Status::WantWrite, 0};
    const bool ended =
        code == SSL_ERROR_ZERO_RETURN || (code == SSL_ERROR_SYSCALL && ERR_peek_error() == 0 && errno == 0);
    // The queue was peeked just above to tell an end from a failure, so it can be emptied only
    // now.
    ERR_clear_error();
    return {ended ? TlsIo::Status::Closed : TlsIo::Status::Failed, 0};
}

TlsIo TlsConnection::readSome(char* buffer, size_t size) {
    size_t got = 0;
    errno = 0;
    const int rc = SSL_read_ex(ssl_, buffer, size, &got);
    return outcome(rc, got);
}

TlsIo TlsConnection::writeSome(const char* data, size_t size) {
    size_t written = 0;
    errno = 0;
    const int rc = SSL_write_ex(ssl_, data, size, &written);
    return outcome(rc, written);
}

TlsWait TlsConnection::waitReadable(const TlsWaits& waits) const { return waitForSocket(fd(), false, waits); }

bool TlsConnection::hasBuffered() const { return SSL_pending(ssl_) > 0; }

void TlsConnection::shutdownTls() {
    // A second SSL_shutdown would go on to look for the peer's close_notify, hence the check of
    // the sent flag. The result is ignored, and whatever it queued is dropped below.
    if (!(SSL_get_shutdown(ssl_) & SSL_SENT_SHUTDOWN)) SSL_shutdown(ssl_);
    ERR_clear_error();
}

}  // namespace ostrel
