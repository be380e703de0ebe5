#include "support/FakeTunnel.h"
#include "support/AcceptLoop.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <map>
#include <stdexcept>

#include "support/FakeCloud.h"

namespace ostrel::test {
namespace {

using Clock = std::chrono::steady_clock;

// Clamps the time left to 0..50 ms: a deadline 120 ms away gives 50, one already past gives 0.
// Callers poll in such slices and loop, so a long deadline is made of several short waits.
int msLeft(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, 50));
}

void setNonBlocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

// One SSL call that may want the socket: waits for it (true: call again) until the deadline.
bool waitForSsl(SSL* ssl, int fd, int rc, Clock::time_point deadline) {
    // SSL_get_error also looks at the thread's OpenSSL error queue, which is why callers clear
    // that queue when they give up; a stale entry could make a later call look failed.
    const int code = SSL_get_error(ssl, rc);
    if (code != SSL_ERROR_WANT_READ && code != SSL_ERROR_WANT_WRITE) return false;
    if (Clock::now() >= deadline) return false;
    pollfd p{fd, static_cast<short>(code == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT), 0};
    ::poll(&p, 1, msLeft(deadline));
    // True even when the poll ran out without an event: the caller repeats its SSL call, and the
    // deadline check above ends the loop once time is up.
    return true;
}

bool writeAll(SSL* ssl, int fd, const std::string& bytes, Clock::time_point deadline) {
    size_t at = 0;
    while (at < bytes.size()) {
        size_t written = 0;
        // After a "want" result the loop comes back with the same pointer and length, as OpenSSL
        // requires when a write is retried.
        int rc = SSL_write_ex(ssl, bytes.data() + at, bytes.size() - at, &written);
        if (rc == 1) {
            at += written;
            continue;
        }
        if (!waitForSsl(ssl, fd, rc, deadline)) {
            ERR_clear_error();
            return false;
        }
    }
    return true;
}

// Reads one "\n"-ended line (without it) before the deadline; `rest` gets bytes after it.
bool readLine(SSL* ssl, int fd, std::string& line, std::string& rest, Clock::time_point deadline,
              std::atomic<size_t>& counted) {
    std::string got;
    char buffer[4096];
    for (;;) {
        // Searching before reading means bytes past the newline are kept for `rest`. For "A\r\nB"
        // the line is "A" and the rest is "B".
        size_t nl = got.find('\n');
        if (nl != std::string::npos) {
            line = got.substr(0, nl);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            rest = got.substr(nl + 1);
            return true;
        }
        size_t n = 0;
        int rc = SSL_read_ex(ssl, buffer, sizeof buffer, &n);
        if (rc == 1) {
            got.append(buffer, n);
            counted += n;
            continue;
        }
        if (!waitForSsl(ssl, fd, rc, deadline)) {
            ERR_clear_error();
            return false;
        }
    }
}

// The HMAC key is the raw 32-byte SHA-256 of the token, not the token itself. The result is 64
// lower-case hex digits.
std::string hmacHex(const std::string& token, const std::string& message) {
    unsigned char key[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(token.data()), token.size(), key);
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    HMAC(EVP_sha256(), key, sizeof key, reinterpret_cast<const unsigned char*>(message.data()), message.size(), out,
         &size);
    std::string text;
    char digit[3];
    for (unsigned int i = 0; i < size; ++i) {
        std::snprintf(digit, sizeof digit, "%02x", out[i]);
        text += digit;
    }
    return text;
}

// Parses "WORD name=value name=value", skipping the leading word. "X nonce=ab ts=12" gives nonce
// "ab" and ts "12". A word splits at its first "=", so "k=a=b" gives k the value "a=b"; words
// without "=" are dropped, and a repeated name keeps its last value.
std::map<std::string, std::string> membersOf(const std::string& line) {
    std::map<std::string, std::string> members;
    size_t at = line.find(' ');
    while (at != std::string::npos && at < line.size()) {
        size_t begin = line.find_first_not_of(' ', at);
        if (begin == std::string::npos) break;
        size_t end = line.find(' ', begin);
        std::string word = line.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
        size_t eq = word.find('=');
        if (eq != std::string::npos) members[word.substr(0, eq)] = word.substr(eq + 1);
        at = end;
    }
    return members;
}

void closeFd(int fd) {
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
}

}  // namespace

// Takes over both the session and the socket. `early` holds bytes that were read together with the
// first line, so they count as received before the first read.
TunnelData::TunnelData(SSL* ssl, int fd, std::string line, std::string early)
    : initLine(std::move(line)), ssl_(ssl), fd_(fd), received_(std::move(early)) {}

// SSL_set_fd leaves closing the descriptor to its owner, so the socket is closed separately here,
// unless reset() has already done it and left -1.
TunnelData::~TunnelData() {
    SSL_free(ssl_);
    if (fd_ >= 0) closeFd(fd_);
}

bool TunnelData::send(const std::string& bytes) { return writeAll(ssl_, fd_, bytes, Clock::now() + std::chrono::seconds(60)); }

// Appends one read's worth to the received bytes. False means either that the time is up or that
// the connection has ended; `ended_` tells the two apart.
bool TunnelData::readSome(Clock::time_point deadline) {
    if (fd_ < 0) return false;
    char buffer[65536];
    for (;;) {
        size_t n = 0;
        int rc = SSL_read_ex(ssl_, buffer, sizeof buffer, &n);
        if (rc == 1) {
            received_.append(buffer, n);
            return true;
        }
        int code = SSL_get_error(ssl_, rc);
        // A clean close_notify, a dropped socket and a TLS error are treated alike as the end of
        // the stream.
        if (code == SSL_ERROR_ZERO_RETURN || code == SSL_ERROR_SYSCALL || code == SSL_ERROR_SSL) {
            ERR_clear_error();
            ended_ = true;
            return false;
        }
        if (!waitForSsl(ssl_, fd_, rc, deadline)) return false;
    }
}

// Searches everything received so far, so text that came earlier matches at once without reading.
bool TunnelData::readUntil(const std::string& text, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (received_.find(text) == std::string::npos) {
        if (!readSome(deadline)) return false;
    }
    return true;
}

// A failed read is a failure here only if the stream has not ended. After reset() it returns true
// immediately.
bool TunnelData::readToEnd(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (!ended_) {
        if (!readSome(deadline) && !ended_) return false;
    }
    return true;
}

bool TunnelData::readBytes(size_t size, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (received_.size() < size) {
        if (!readSome(deadline)) return false;
    }
    return true;
}

// Sends close_notify but leaves the TCP connection open, so the peer sees the end of this
// direction while its own bytes can still be read.
void TunnelData::halfClose() {
    SSL_shutdown(ssl_);
    ERR_clear_error();
}

// Writes straight to the socket, past the TLS session, so the peer gets these bytes unencrypted in
// the middle of its TLS stream.
bool TunnelData::sendRaw(const std::string& bytes) {
    size_t at = 0;
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    while (at < bytes.size()) {
        ssize_t n = ::send(fd_, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
        if (n > 0) {
            at += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return false;
        if (Clock::now() >= deadline) return false;
        pollfd p{fd_, POLLOUT, 0};
        ::poll(&p, 1, msLeft(deadline));
    }
    return true;
}

void TunnelData::reset() {
    // A reset drops what is still queued: wait (bounded) until the peer has acknowledged it.
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    // SIOCOUTQ reports the bytes in the send queue that the peer has not acknowledged; closing
    // before it reaches 0 would discard them.
    for (int queued = 0; ::ioctl(fd_, SIOCOUTQ, &queued) == 0 && queued > 0 && Clock::now() < deadline;)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Linger switched on with a time of 0 makes close() send a reset instead of the normal FIN.
    linger hard{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    ::close(fd_);
    // Marks the socket as gone, so the destructor does not close a descriptor number that may
    // since belong to another connection.
    fd_ = -1;
    ended_ = true;
}

FakeTunnel::FakeTunnel(TunnelBehaviour behaviour) : behaviour_(std::move(behaviour)) {
    ::signal(SIGPIPE, SIG_IGN);  // a client that hangs up must not end the test process
    // Has the certificates made before the first client connects, so that work does not eat into a
    // handshake's time.
    testCa();
    refusalsLeft_ = behaviour_.refusals;
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays 0, so the kernel picks a free one; getsockname then reads it back into
    // `addr`.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (listenFd_ < 0 || ::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listenFd_, 128) != 0 || ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        throw std::runtime_error("fake tunnel: cannot listen on 127.0.0.1");
    port_ = ntohs(addr.sin_port);
    acceptThread_ = std::thread([this] { acceptLoop(); });
}

// The order matters. Once the accept thread is joined, no new worker or socket can appear.
// Shutting the sockets down wakes workers out of their waits, and they are joined outside the lock
// because they need the mutex to finish.
FakeTunnel::~FakeTunnel() {
    stopping_ = true;
    acceptThread_.join();
    std::vector<std::thread> workers;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        for (int fd : openFds_) ::shutdown(fd, SHUT_RDWR);
        workers.swap(workers_);
        changed_.notify_all();
    }
    for (std::thread& worker : workers) worker.join();
    // Done after the joins, since a worker could still queue a data connection until then.
    // Connections already taken by a test belong to it and are not touched.
    data_.clear();
    ::close(listenFd_);
}

std::string FakeTunnel::hostSetting() const { return "localhost:" + std::to_string(port_); }

// Restarts the count of refusals as well. A worker copies the behaviour when it starts and again
// when a login's hello arrives, so a change made in between applies from the challenge on.
void FakeTunnel::setBehaviour(const TunnelBehaviour& behaviour) {
    std::lock_guard<std::mutex> guard(mutex_);
    behaviour_ = behaviour;
    refusalsLeft_ = behaviour.refusals;
}

std::vector<std::string> FakeTunnel::hellos() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return hellos_;
}

std::vector<std::string> FakeTunnel::responses() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return responses_;
}

int FakeTunnel::logins() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return logins_;
}

// Logins add up over the fake's life, and a control connection must also be live now. After a
// drop, waiting for 2 therefore waits for the reconnected client rather than the old session.
bool FakeTunnel::waitForLogins(int count, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> guard(mutex_);
    return changed_.wait_for(guard, timeout, [&] { return logins_ >= count && control_ != nullptr; });
}

bool FakeTunnel::waitForNoControl(std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> guard(mutex_);
    return changed_.wait_for(guard, timeout, [&] { return control_ == nullptr; });
}

// Hellos are recorded before the response is checked, so refused logins count too.
bool FakeTunnel::waitForHellos(int count, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> guard(mutex_);
    return changed_.wait_for(guard, timeout, [&] { return static_cast<int>(hellos_.size()) >= count; });
}

// Holds the mutex during the write because the control worker reads from the same SSL session
// under it, and a session must not be used by two threads at once. The lock also keeps the session
// from being freed meanwhile.
bool FakeTunnel::sendControl(const std::string& bytes) {
    std::lock_guard<std::mutex> guard(mutex_);
    if (!control_) return false;
    return writeAll(control_, controlFd_, bytes, Clock::now() + std::chrono::seconds(20));
}

std::vector<std::string> FakeTunnel::controlLines() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return controlLines_;
}

// Matches a whole line exactly, among the lines of earlier control connections too.
bool FakeTunnel::waitForControlLine(const std::string& line, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> guard(mutex_);
    return changed_.wait_for(guard, timeout, [&] {
        return std::find(controlLines_.begin(), controlLines_.end(), line) != controlLines_.end();
    });
}

// Only shuts the socket down. The worker notices, clears the control connection and closes the
// descriptor, so follow with waitForNoControl() to know that it is gone.
void FakeTunnel::dropControl() {
    std::lock_guard<std::mutex> guard(mutex_);
    if (controlFd_ >= 0) ::shutdown(controlFd_, SHUT_RDWR);
}

// Hands out data connections in the order they were queued and passes ownership to the caller;
// null when the time-out passes.
std::unique_ptr<TunnelData> FakeTunnel::acceptData(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> guard(mutex_);
    if (!changed_.wait_for(guard, timeout, [&] { return !data_.empty(); })) return nullptr;
    std::unique_ptr<TunnelData> data = std::move(data_.front());
    data_.pop_front();
    return data;
}

void FakeTunnel::acceptLoop() {
    acceptUntilStopped(listenFd_, stopping_, [this](int fd) {
        // The descriptor and its worker are recorded under one lock, so the destructor finds both
        // or neither.
        ++connections_;
        std::lock_guard<std::mutex> guard(mutex_);
        openFds_.push_back(fd);
        workers_.emplace_back([this, fd] { serve(fd); });
    });
}

// Builds a new context that the caller must free. Null, for instance when a certificate file
// cannot be loaded, makes serve() close the connection without counting a handshake failure.
SSL_CTX* FakeTunnel::contextFor(TunnelCert cert) {
    const TestCa& ca = testCa();
    SSL_CTX* context = SSL_CTX_new(TLS_server_method());
    if (!context) return nullptr;
    if (cert == TunnelCert::None) {
        // Anonymous key exchange only: the server shows no certificate at all.
        SSL_CTX_set_max_proto_version(context, TLS1_2_VERSION);
        // TLS 1.3 has no anonymous suites, hence the version cap above, and OpenSSL permits them
        // only at security level 0.
        SSL_CTX_set_cipher_list(context, "aNULL:@SECLEVEL=0");
        return context;
    }
    const fs::path& file = cert == TunnelCert::Localhost    ? ca.localhostCert
                           : cert == TunnelCert::WrongHost  ? ca.wrongHostCert
                           : cert == TunnelCert::SelfSigned ? ca.selfSignedCert
                                                            : ca.expiredCert;
    const fs::path& key = cert == TunnelCert::Localhost    ? ca.localhostKey
                          : cert == TunnelCert::WrongHost  ? ca.wrongHostKey
                          : cert == TunnelCert::SelfSigned ? ca.selfSignedKey
                                                           : ca.expiredKey;
    if (SSL_CTX_use_certificate_chain_file(context, file.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(context, key.c_str(), SSL_FILETYPE_PEM) != 1) {
        SSL_CTX_free(context);
        return nullptr;
    }
    return context;
}

// Runs on the connection's own thread and owns the socket until it closes it or hands it to a
// TunnelData.
void FakeTunnel::serve(int fd) {
    TunnelBehaviour behaviour;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        behaviour = behaviour_;
    }
    // Called before the descriptor is closed or handed over. Otherwise the destructor could shut
    // down a number the system has reused, or a connection that a test now owns.
    auto forget = [&] {
        std::lock_guard<std::mutex> guard(mutex_);
        openFds_.erase(std::remove(openFds_.begin(), openFds_.end(), fd), openFds_.end());
    };
    if (behaviour.stallBeforeHandshake) {
        pollfd p{fd, POLLIN, 0};
        // The 50 ms slices let the loop notice that the fake is stopping. Peeking finds out
        // whether the client has hung up without consuming its bytes.
        while (!stopping_ && ::poll(&p, 1, 50) >= 0 && !(p.revents & (POLLHUP | POLLERR))) {
            char byte;
            if ((p.revents & POLLIN) && ::recv(fd, &byte, 1, MSG_PEEK) <= 0) break;
        }
        forget();
        closeFd(fd);
        return;
    }
    setNonBlocking(fd);
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);  // as a real tunnel server would
    SSL_CTX* context = contextFor(behaviour.cert);
    SSL* ssl = context ? SSL_new(context) : nullptr;
    SSL_CTX_free(context);  // the session keeps its own reference
    if (!ssl) {
        forget();
        closeFd(fd);
        return;
    }
    SSL_set_fd(ssl, fd);
    // One 20-second limit covers both the handshake and the first line.
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    int rc;
    while ((rc = SSL_accept(ssl)) != 1) {
        if (stopping_ || !waitForSsl(ssl, fd, rc, deadline)) {
            ERR_clear_error();
            // Counts clients that reject the certificate, but also one that stays silent until the
            // deadline or is cut off by the fake stopping.
            ++handshakeFailures_;
            SSL_free(ssl);
            forget();
            closeFd(fd);
            return;
        }
    }
    std::string first;
    std::string rest;
    if (!readLine(ssl, fd, first, rest, deadline, bytesReceived_)) {
        SSL_free(ssl);
        forget();
        closeFd(fd);
        return;
    }
    if (first.rfind("DATA_CHANNEL_INIT", 0) == 0) {
        // Must come before the guard below, because it locks the same mutex, which is not
        // recursive.
        forget();
        std::lock_guard<std::mutex> guard(mutex_);
        data_.push_back(std::make_unique<TunnelData>(ssl, fd, first, rest));
        changed_.notify_all();
        return;
    }
    // Whichever way the login ends, it returns here for the one cleanup below. A first line of
    // another kind goes straight to that cleanup.
    if (first.rfind("AUTH_HELLO", 0) == 0) serveControl(ssl, fd, first);
    SSL_shutdown(ssl);
    SSL_free(ssl);
    forget();
    closeFd(fd);
}

// Carries one login from the hello to the end of the control connection. Returning early at any
// step ends the connection, as the caller then closes it. The caller also frees the session, so it
// must no longer be published as the control session on return.
void FakeTunnel::serveControl(SSL* ssl, int fd, const std::string& hello) {
    TunnelBehaviour behaviour;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        behaviour = behaviour_;
        hellos_.push_back(hello);
        changed_.notify_all();
    }
    if (behaviour.stallBeforeChallenge) {
        while (!stopping_) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 50) > 0 && (p.revents & (POLLHUP | POLLERR))) return;
            char byte;
            if (p.revents & POLLIN) {
                size_t n = 0;
                // Reads and discards what the client sends; a result other than "want read" means
                // that it has closed or failed.
                int rc = SSL_read_ex(ssl, &byte, 1, &n);
                if (rc != 1 && SSL_get_error(ssl, rc) != SSL_ERROR_WANT_READ) return;
            }
        }
        return;
    }
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    // A custom challenge is sent exactly as given, so it must bring its own newline, while the
    // built one gets it here.
    const std::string challenge = behaviour.challengeLine.empty()
                                      ? "AUTH_CHALLENGE nonce=" + behaviour.nonce + " ts=" + behaviour.ts + "\n"
                                      : behaviour.challengeLine;
    if (!writeAll(ssl, fd, challenge, deadline)) return;
    std::string response;
    std::string rest;
    if (!readLine(ssl, fd, response, rest, deadline, bytesReceived_)) return;
    const std::map<std::string, std::string> hm = membersOf(hello);
    auto member = [&](const char* name) {
        auto it = hm.find(name);
        return it == hm.end() ? std::string() : it->second;
    };
    const std::map<std::string, std::string> cm = membersOf(challenge.substr(0, challenge.find('\n')));
    // Base 0 accepts decimal, hex and octal, and the HMAC uses the decimal form: "0x10" becomes
    // "16". A challenge without ts leaves it empty.
    const std::string ts = cm.count("ts") ? std::to_string(std::strtoull(cm.at("ts").c_str(), nullptr, 0)) : "";
    const std::string nonce = cm.count("nonce") ? cm.at("nonce") : "";
    // The token comes from the client's own hello, so this checks that the response is consistent
    // with it, not that the token is a particular one. With uuid "u1", nonce "ab" and ts "0x10"
    // the signed message is "u1:ab:16".
    const bool valid = response == "AUTH_RESPONSE hmac=" + hmacHex(member("local_access_token"),
                                                                   member("uuid") + ":" + nonce + ":" + ts);
    bool refuse = !valid;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        responses_.push_back(response);
        // A planned refusal is used up by a wrong response as well as a right one. With 2 planned,
        // the first two responses are denied and the third is judged on its HMAC.
        if (refusalsLeft_ > 0) {
            --refusalsLeft_;
            refuse = true;
        }
        changed_.notify_all();
    }
    if (!writeAll(ssl, fd, refuse ? std::string("AUTH_FAIL denied\n") : behaviour.okLine + "\n", deadline)) return;
    if (refuse) return;
    {
        // Published only after the OK line is written, so sendControl() cannot put bytes ahead of
        // it.
        std::lock_guard<std::mutex> guard(mutex_);
        ++logins_;
        control_ = ssl;
        controlFd_ = fd;
        changed_.notify_all();
    }
    // Lines after the login, until the client or the test ends the connection.
    std::string pending = rest;
    char buffer[4096];
    bool open = true;
    while (open && !stopping_) {
        pollfd p{fd, POLLIN, 0};
        // Bytes that OpenSSL has already decrypted do not make the socket readable, so they are
        // checked first. The wait happens without the mutex, which gives sendControl() its turn.
        if (SSL_pending(ssl) == 0 && ::poll(&p, 1, 50) <= 0) continue;
        std::lock_guard<std::mutex> guard(mutex_);
        size_t n = 0;
        int rc = SSL_read_ex(ssl, buffer, sizeof buffer, &n);
        if (rc == 1) {
            bytesReceived_ += n;
            pending.append(buffer, n);
        } else if (SSL_get_error(ssl, rc) != SSL_ERROR_WANT_READ) {
            ERR_clear_error();
            open = false;
        }
        // Moves complete lines out and keeps an unfinished tail for the next read: "a\nb" records
        // "a" and leaves "b".
        for (size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
            controlLines_.push_back(pending.substr(0, nl));
            pending.erase(0, nl + 1);
        }
        changed_.notify_all();
    }
    std::lock_guard<std::mutex> guard(mutex_);
    // A client may have logged in again before this worker saw its connection end. The check keeps
    // the old worker from clearing the newer session.
    if (control_ == ssl) {
        control_ = nullptr;
        controlFd_ = -1;
        changed_.notify_all();
    }
}

}  // namespace ostrel::test
