/*
 * Speaks HTTP/1.0 over TLS on a non-blocking socket, with one connection per request. connectTls
 * opens the socket, checks the certificate and returns a TlsConnection that owns the socket and
 * both OpenSSL objects; sendAll and readSome then work under its idle wait and its deadline. Two
 * readers sit on top: readJsonReply gathers a bounded reply in memory within one fixed deadline,
 * while FileFetch streams a body to disk and moves the deadline on as long as enough bytes arrive.
 * The time limits are process-wide atomics, read when an exchange begins.
 */
#include "server/net/HttpsClient.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <vector>

#include "platform/PosixSocket.h"
#include "server/foundation/Logger.h"

namespace ostrel {

namespace fs = std::filesystem;

namespace {

using Clock = TlsConnection::Clock;

// Each value is atomic by itself, but the set is not: a reader that runs during setHttpsTimeouts
// can get some old and some new values.
std::atomic<int32_t> gConnectMs{HttpsTimeouts{}.connectMs};
std::atomic<int32_t> gHandshakeMs{HttpsTimeouts{}.handshakeMs};
std::atomic<int32_t> gReadMs{HttpsTimeouts{}.readMs};
std::atomic<int32_t> gExchangeMs{HttpsTimeouts{}.exchangeMs};
std::atomic<int32_t> gProgressWindowMs{HttpsTimeouts{}.progressWindowMs};
std::atomic<int64_t> gProgressBytes{HttpsTimeouts{}.progressBytes};

constexpr size_t kGetReadSize = 8192;
constexpr size_t kFileReadSize = 65536;

// Empties OpenSSL's per-thread error queue into one text. Draining matters as much as the text:
// SSL_get_error looks at that queue, so an entry left behind could make a later call on this
// thread look failed. An empty result means OpenSSL recorded nothing, which readSome and handshake
// take as the sign to describe errno instead.
std::string takeSslErrors() {
    std::string text;
    while (unsigned long code = ERR_get_error()) {
        char buffer[256];
        ERR_error_string_n(code, buffer, sizeof buffer);
        if (!text.empty()) text += "; ";
        text += buffer;
    }
    return text;
}

bool isIpAddress(const std::string& host) {
    unsigned char buffer[sizeof(in6_addr)];
    return inet_pton(AF_INET, host.c_str(), buffer) == 1 || inet_pton(AF_INET6, host.c_str(), buffer) == 1;
}

// The trust store: the file SSL_CERT_FILE names replaces the system's.
bool loadTrustStore(SSL_CTX* context) {
    const char* file = std::getenv("SSL_CERT_FILE");
    // A variable that is set but empty counts as unset.
    if (file && *file) return SSL_CTX_load_verify_locations(context, file, nullptr) == 1;
    return SSL_CTX_set_default_verify_paths(context) == 1;
}

// The host the certificate must match, and SNI (never for an address literal).
bool bindPeerName(SSL* session, const std::string& host) {
    X509_VERIFY_PARAM* param = SSL_get0_param(session);
    if (isIpAddress(host)) return X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) == 1;
    // A wildcard must fill its whole label: "*" can match one, "w*" cannot.
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    return SSL_set1_host(session, host.c_str()) == 1 && SSL_set_tlsext_host_name(session, host.c_str()) == 1;
}

// The cause goes to the log only; the exception names just the host. Since this does not return,
// raw OpenSSL handles and sockets must be released before the call unless a TlsConnection already
// owns them.
[[noreturn]] void connectionFailed(const std::string& host, const std::string& cause) {
    logLine(LogLevel::Error, "[https] %s: %s", host.c_str(), cause.c_str());
    throw std::runtime_error("HTTPS connection failed: " + host);
}

bool holdsAny(const std::string& text, const char* bytes) { return text.find_first_of(bytes) != std::string::npos; }

bool startsWithHttp(const std::string& line) { return line.rfind("HTTP/", 0) == 0; }

// The three-digit code of "HTTP/x.y NNN reason", or -1.

int statusCodeOf(const std::string& statusLine) {
    size_t space = statusLine.find(' ');
    if (!startsWithHttp(statusLine) || space == std::string::npos || statusLine.size() < space + 4) return -1;
    int code = 0;
    // In "HTTP/1.1 206 Partial Content" the space is at 8, the digits are at 9 to 11, and index 12
    // must be a space. A line that ends right after the digits also passes, while a fourth digit,
    // as in "HTTP/1.1 2000", gives -1.
    for (size_t i = space + 1; i < space + 4; ++i) {
        char c = statusLine[i];
        if (c < '0' || c > '9') return -1;
        code = code * 10 + (c - '0');
    }
    if (statusLine.size() > space + 4 && statusLine[space + 4] != ' ') return -1;
    return code;
}

// The value of the head's Content-Length header; -1 when it is absent or not a plain number.
int64_t contentLengthOf(std::string_view head) {
    // Starting at the first line break skips the status line. The head is passed without its
    // closing blank line, so the last header has no CRLF after it: find gives npos, the line runs
    // to the end and the loop stops.
    size_t pos = head.find("\r\n");
    while (pos != std::string_view::npos && pos + 2 < head.size()) {
        const size_t start = pos + 2;
        size_t end = head.find("\r\n", start);
        std::string_view line = head.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        pos = end;
        const size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        std::string name(line.substr(0, colon));
        for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (name != "content-length") continue;
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
        while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
        // At most 18 digits keep the sum below 10^18, so it cannot overflow int64_t. The first
        // Content-Length line decides: an unreadable value returns -1 at once, and the readers
        // then take the body to last until the peer closes.
        if (value.empty() || value.size() > 18) return -1;
        int64_t length = 0;
        for (char c : value) {
            if (c < '0' || c > '9') return -1;
            length = length * 10 + (c - '0');
        }
        return length;
    }
    return -1;
}

}  // namespace

UrlParts parseUrl(const std::string& url) {
    UrlParts parts;
    std::string rest = url;
    if (url.rfind("https://", 0) == 0) {
        rest = url.substr(8);
    } else if (url.rfind("http://", 0) == 0) {
        rest = url.substr(7);
        parts.port = 80;
    }
    size_t slash = rest.find('/');
    std::string hostPort = slash == std::string::npos ? rest : rest.substr(0, slash);
    parts.path = slash == std::string::npos ? "/" : rest.substr(slash);
    size_t colon = hostPort.find(':');
    if (colon == std::string::npos) {
        parts.host = hostPort;
    } else {
        parts.host = hostPort.substr(0, colon);
        parts.port = std::stoi(hostPort.substr(colon + 1));
    }
    return parts;
}

HttpsTimeouts httpsTimeouts() {
    HttpsTimeouts timeouts;
    timeouts.connectMs = gConnectMs.load();
    timeouts.handshakeMs = gHandshakeMs.load();
    timeouts.readMs = gReadMs.load();
    timeouts.exchangeMs = gExchangeMs.load();
    timeouts.progressWindowMs = gProgressWindowMs.load();
    timeouts.progressBytes = gProgressBytes.load();
    return timeouts;
}

// An open connection keeps the wait and deadline it was given, and a FileFetch keeps its own copy
// of the limits, so new values reach only later exchanges.
void setHttpsTimeouts(const HttpsTimeouts& timeouts) {
    gConnectMs = timeouts.connectMs;
    gHandshakeMs = timeouts.handshakeMs;
    gReadMs = timeouts.readMs;
    gExchangeMs = timeouts.exchangeMs;
    gProgressWindowMs = timeouts.progressWindowMs;
    gProgressBytes = timeouts.progressBytes;
}

TlsConnection::TlsConnection(std::string host, void* context, void* session, int fd, Clock::time_point deadline)
    : host_(std::move(host)), context_(context), session_(session), fd_(fd), deadline_(deadline) {}

TlsConnection::~TlsConnection() {
    SSL_free(static_cast<SSL*>(session_));
    SSL_CTX_free(static_cast<SSL_CTX*>(context_));
    platform::closeSocket(fd_);
}

// Waits for the direction OpenSSL asked for, which need not match the call: a TLS read may have to
// write first. The limit is the sooner of waitMs_ from now and deadline_. With waitMs_ at 5000 and
// the deadline 2000 ms away, running out gives DeadlinePassed; with the deadline 9000 ms away it
// gives TimedOut. sendAll and readSome raise HttpsDeadlineError only for the first.
TlsConnection::Wait TlsConnection::waitForSession(int sslError) const {
    const auto until = std::min(Clock::now() + std::chrono::milliseconds(waitMs_), deadline_);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
        if (left <= 0) return until == deadline_ ? Wait::DeadlinePassed : Wait::TimedOut;
        // The cap of 2^30 ms keeps the cast to int in range; a longer wait simply goes round the
        // loop again.
        const int ms = static_cast<int>(std::min<int64_t>(left, 1 << 30));
        const platform::WaitResult ready =
            sslError == SSL_ERROR_WANT_WRITE ? platform::waitWritable(fd_, ms) : platform::waitReadable(fd_, ms);
        // A wait cut short by a signal comes back as a time-out: the loop measures again.
        if (ready == platform::WaitResult::Ready) return Wait::Ready;
        if (ready == platform::WaitResult::Failed) return Wait::Failed;
    }
}

// Returns once all bytes are handed over, else throws. After a wait the call is repeated with the
// same pointer and length, as OpenSSL requires for a write it could not finish; the view moves on
// only by what was really sent.
void TlsConnection::sendAll(std::string_view bytes) {
    SSL* ssl = static_cast<SSL*>(session_);
    while (!bytes.empty()) {
        if (Clock::now() >= deadline_) throw HttpsDeadlineError("HTTPS exchange deadline passed: " + host_);
        size_t sent = 0;
        if (SSL_write_ex(ssl, bytes.data(), bytes.size(), &sent) == 1) {
            bytes.remove_prefix(sent);
            continue;
        }
        const int failure = SSL_get_error(ssl, 0);
        ERR_clear_error();
        if (failure != SSL_ERROR_WANT_READ && failure != SSL_ERROR_WANT_WRITE)
            throw std::runtime_error("HTTPS send failed: " + host_);
        switch (waitForSession(failure)) {
            case Wait::Ready: break;
            case Wait::DeadlinePassed: throw HttpsDeadlineError("HTTPS exchange deadline passed: " + host_);
            case Wait::TimedOut:
            case Wait::Failed: throw std::runtime_error("HTTPS send failed: " + host_);
        }
    }
}

// Returns the bytes read, or 0 when the peer has ended the stream; failures throw. The deadline is
// tested before each attempt, so a peer that keeps the socket busy cannot hold the call past it. A
// deadline error means this call delivered nothing, which is why FileFetch can set a new deadline
// and simply read again.
size_t TlsConnection::readSome(char* buffer, size_t size) {
    SSL* ssl = static_cast<SSL*>(session_);
    for (;;) {
        if (Clock::now() >= deadline_) throw HttpsDeadlineError("HTTPS exchange deadline passed: " + host_);
        size_t got = 0;
        errno = 0;
        if (SSL_read_ex(ssl, buffer, size, &got) == 1) return got;
        // The order matters: SSL_get_error needs the error queue still filled, and errno must be
        // saved before later calls change it.
        const int failure = SSL_get_error(ssl, 0);
        const int systemError = errno;
        const std::string detail = takeSslErrors();
        if (failure == SSL_ERROR_ZERO_RETURN) return 0;
        if (failure == SSL_ERROR_WANT_READ || failure == SSL_ERROR_WANT_WRITE) {
            switch (waitForSession(failure)) {
                case Wait::Ready: continue;
                case Wait::DeadlinePassed: throw HttpsDeadlineError("HTTPS exchange deadline passed: " + host_);
                case Wait::TimedOut: throw std::runtime_error("HTTPS read timed out: " + host_);
                // Leaves only the switch, so a failed wait goes on to the read error below.
                case Wait::Failed: break;
            }
        }
        std::string cause = detail.empty() ? platform::socketErrorText(systemError) : detail;
        throw std::runtime_error("HTTPS read failed: " + host_ + ": " + cause);
    }
}

void TlsConnection::handshake(const std::string& host) {
    SSL* session = static_cast<SSL*>(session_);
    for (;;) {
        errno = 0;
        if (SSL_connect(session) == 1) return;
        const int failure = SSL_get_error(session, 0);
        const int systemError = errno;
        if (failure == SSL_ERROR_WANT_READ || failure == SSL_ERROR_WANT_WRITE) {
            const Wait wait = waitForSession(failure);
            if (wait == Wait::Ready) continue;
            ERR_clear_error();
            connectionFailed(host, wait == Wait::DeadlinePassed ? "handshake: the exchange deadline passed"
                                                                : "handshake: timed out");
        }
        std::string cause = takeSslErrors();
        // A refused certificate leaves only a general handshake error in the queue. The verify
        // result names the real reason, so it replaces that text; errno is the last resort when
        // both are silent.
        long verify = SSL_get_verify_result(session);
        if (verify != X509_V_OK) cause = std::string("certificate: ") + X509_verify_cert_error_string(verify);
        if (cause.empty()) cause = platform::socketErrorText(systemError);
        connectionFailed(host, "handshake: " + cause);
    }
}

// Until the TlsConnection is built, each early exit must free the context by hand, and close the
// socket once it is open. From then on the destructor does both, so the later failures just throw.
// The deadline is absolute and stays with the connection for the sends and reads that follow.
std::unique_ptr<TlsConnection> connectTls(const std::string& host, int32_t port, Clock::time_point deadline,
                                          const TlsFailureTexts& texts) {
    // OpenSSL writes to the socket with write(): a peer that has gone must not end the process.
    platform::ignoreBrokenPipe();
    const HttpsTimeouts limits = httpsTimeouts();
    SSL_CTX* context = SSL_CTX_new(TLS_client_method());
    if (!context) {
        ERR_clear_error();
        throw std::runtime_error(texts.noContext);
    }
    SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
    // Without SSL_VERIFY_PEER a client handshake would carry on after a failed certificate check.
    SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
    // A peer that closes without close_notify ends the reply (HTTP/1.0 framing); the callers
    // judge what they got.
    SSL_CTX_set_options(context, SSL_OP_IGNORE_UNEXPECTED_EOF);
    SSL_CTX_set_mode(context, SSL_MODE_AUTO_RETRY);
    if (!loadTrustStore(context)) {
        std::string detail = takeSslErrors();
        SSL_CTX_free(context);
        connectionFailed(host, "trust store not loaded: " + detail);
    }
    if (port < 1 || port > 65535) {
        SSL_CTX_free(context);
        connectionFailed(host, "port out of range: " + std::to_string(port));
    }

    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
        SSL_CTX_free(context);
        connectionFailed(host, "the exchange deadline passed before the connect");
    }
    std::string error;
    // The connect gets the shorter of its own limit and the time left: with connectMs at 5000 and
    // 1200 ms to the deadline, it gets 1200.
    int fd = platform::connectTcp(host, port, static_cast<int>(std::min<int64_t>(limits.connectMs, left)), error);
    if (fd == platform::kNoSocket) {
        SSL_CTX_free(context);
        connectionFailed(host, "connect to port " + std::to_string(port) + ": " + error);
    }
    SSL* session = SSL_new(context);
    if (!session) {
        ERR_clear_error();
        platform::closeSocket(fd);
        SSL_CTX_free(context);
        throw std::runtime_error(texts.noSession);
    }
    std::unique_ptr<TlsConnection> connection(new TlsConnection(host, context, session, fd, deadline));
    // The time limits depend on non-blocking mode: OpenSSL then returns WANT_READ or WANT_WRITE
    // instead of blocking, and waitForSession does the waiting.
    if (!platform::setNonBlocking(fd, true)) connectionFailed(host, "socket setup: " + platform::socketErrorText(errno));
    // The name must be bound before the handshake, since that is when the certificate is checked
    // against it.
    if (!bindPeerName(session, host) || SSL_set_fd(session, fd) != 1)
        connectionFailed(host, "session setup: " + takeSslErrors());
    // waitMs_ serves one phase at a time: handshakeMs here, then readMs for the sends and reads
    // after it.
    connection->waitMs_ = limits.handshakeMs;
    connection->handshake(host);
    connection->waitMs_ = limits.readMs;
    return connection;
}

std::string buildGetRequest(const std::string& host, const std::string& path, const std::string& token,
                            int64_t rangeStart) {
    // A line break in a value would end its header line early, and a space would split the request
    // line, so such values are refused instead of being escaped. The token may hold spaces, as it
    // is the last thing on its line.
    if (holdsAny(host, "\r\n ") || host.empty()) throw std::invalid_argument("invalid host for a request: " + host);
    if (holdsAny(path, "\r\n ")) throw std::invalid_argument("invalid path for a request (CR, LF or space)");
    if (holdsAny(token, "\r\n")) throw std::invalid_argument("invalid token for a request (CR or LF)");
    // HTTP/1.0 keeps the reply free of chunked coding, which the readers here do not decode.
    std::string request = "GET " + path + " HTTP/1.0\r\nHost: " + host + "\r\n";
    if (!token.empty()) request += "Authorization: Bearer " + token + "\r\n";
    // Range counts from zero, so a file that already holds 500 bytes asks for "bytes=500-", the
    // 501st byte to the end. An offset of 0 sends no Range and asks for the whole file.
    if (rangeStart > 0) request += "Range: bytes=" + std::to_string(rangeStart) + "-\r\n";
    request += "\r\n";
    return request;
}

namespace {

// One reply read whole: the head ends at the first blank line; the body is what follows, up to
// the head's Content-Length when it has one.
struct Reply {
    std::string statusLine;
    std::string body;  // the whole reply when it has no blank line
};

Clock::time_point exchangeDeadline() { return Clock::now() + std::chrono::milliseconds(httpsTimeouts().exchangeMs); }

[[noreturn]] void headTooLarge(const std::string& host) {
    throw std::runtime_error("HTTPS reply head larger than " + std::to_string(kMaxReplyHeadBytes) + " bytes: " + host);
}

[[noreturn]] void bodyTooLarge(const std::string& host) {
    throw std::runtime_error("HTTPS reply larger than " + std::to_string(kMaxJsonReplyBytes) + " bytes: " + host);
}

// Reads the reply within the connection's deadline and the head and JSON bounds.
Reply readJsonReply(TlsConnection& connection) {
    std::string text;
    size_t bodyStart = std::string::npos;
    int64_t length = -1;
    char buffer[kGetReadSize];
    for (;;) {
        // A known length ends the loop as soon as the body is whole, without waiting for the peer
        // to close. With length -1 only the close ends it.
        if (bodyStart != std::string::npos && length >= 0 && text.size() - bodyStart >= static_cast<size_t>(length))
            break;
        const size_t n = connection.readSome(buffer, sizeof buffer);
        if (n == 0) break;
        const size_t before = text.size();
        text.append(buffer, n);
        if (bodyStart == std::string::npos) {
            // The blank line may be split between reads. If 100 bytes are held and the last three
            // are CR LF CR, the LF arrives at index 100 and the search from 97 finds the mark
            // without scanning the older text again.
            const size_t end = text.find("\r\n\r\n", before >= 3 ? before - 3 : 0);
            if (end == std::string::npos) {
                if (text.size() > kMaxReplyHeadBytes) headTooLarge(connection.host());
                continue;
            }
            // Once the head has ended, only its own size counts, because the same read may have
            // brought body bytes too.
            if (end + 4 > kMaxReplyHeadBytes) headTooLarge(connection.host());
            bodyStart = end + 4;
            length = contentLengthOf(std::string_view(text).substr(0, end));
            if (length > static_cast<int64_t>(kMaxJsonReplyBytes)) bodyTooLarge(connection.host());
        }
        // A stated length was judged when the head arrived, so only a body of unknown length has
        // to be measured as it grows.
        if (length < 0 && text.size() - bodyStart > kMaxJsonReplyBytes) bodyTooLarge(connection.host());
    }
    Reply reply;
    reply.statusLine = text.substr(0, text.find("\r\n"));
    if (bodyStart == std::string::npos) {
        reply.body = std::move(text);
        return reply;
    }
    // A close before the stated length is an error, so a caller does not get a shortened body as
    // if it were whole. Bytes past that length are cut off below.
    if (length >= 0 && text.size() - bodyStart < static_cast<size_t>(length))
        throw std::runtime_error("HTTPS reply cut short: " + connection.host() + " (" +
                                 std::to_string(text.size() - bodyStart) + " of " + std::to_string(length) + " bytes)");
    reply.body = text.substr(bodyStart, length >= 0 ? static_cast<size_t>(length) : std::string::npos);
    return reply;
}

// Sends the request and reads the reply, all within one exchange deadline.
Reply exchange(const std::string& host, int32_t port, const std::string& request, const TlsFailureTexts& texts = {}) {
    std::unique_ptr<TlsConnection> connection = connectTls(host, port, exchangeDeadline(), texts);
    connection->sendAll(request);
    return readJsonReply(*connection);
}

}  // namespace

// The status line is dropped, so an error reply returns its body like any other.
std::string httpsGet(const std::string& host, int32_t port, const std::string& path, const std::string& token) {
    return exchange(host, port, buildGetRequest(host, path, token)).body;
}

std::string buildPostRequest(const std::string& host, const std::string& path, const std::string& body) {
    if (holdsAny(host, "\r\n ") || host.empty()) throw std::invalid_argument("invalid host for a request: " + host);
    if (holdsAny(path, "\r\n ")) throw std::invalid_argument("invalid path for a request (CR, LF or space)");
    // The body needs no check for line breaks: Content-Length gives its size in bytes, so its
    // content cannot affect the framing.
    return "POST " + path + " HTTP/1.0\r\nHost: " + host +
           "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
           body;
}

std::string httpsPostJson(const std::string& host, int32_t port, const std::string& path, const std::string& body) {
    static constexpr TlsFailureTexts kPostTexts{"Failed to create SSL_CTX", "Failed to create BIO"};
    const Reply reply = exchange(host, port, buildPostRequest(host, path, body), kPostTexts);
    logLine(LogLevel::Debug, "[https] POST %s%s -> %s", host.c_str(), path.c_str(), reply.statusLine.c_str());
    return reply.body;
}

namespace {

// The body's destination, opened once the reply's header has been judged.
class BodyFile {
public:
    explicit BodyFile(std::string path) : path_(std::move(path)) {}

    // Closing a stream that is not open sets its failbit, but a successful open clears it again,
    // so the test below judges this open alone. Append keeps the bytes of an earlier transfer;
    // otherwise the old content is dropped.
    void open(bool append) {
        out_.close();
        fs::path parent = fs::path(path_).parent_path();
        if (!parent.empty()) fs::create_directories(parent);
        out_.open(path_, std::ios::binary | (append ? std::ios::app : std::ios::trunc));
        if (!out_) throw std::runtime_error("failed to open file: " + path_);
    }
    void write(const char* data, size_t size) {
        if (size == 0) return;
        out_.write(data, static_cast<std::streamsize>(size));
        if (!out_) throw std::runtime_error("failed to write file: " + path_);
    }
    void close() {
        if (!out_.is_open()) return;
        // Buffered bytes may reach the disk only here, so a full disk can show up as late as this.
        // The stream's destructor would hide that failure, hence the explicit close.
        out_.close();
        if (out_.fail()) throw std::runtime_error("failed to write file: " + path_);
    }

private:
    std::string path_;
    std::ofstream out_;
};

// One file transfer after its request was sent: the head judged, the body written, the
// progress published and the deadlines kept.
class FileFetch {
public:
    FileFetch(const FileTransfer& transfer, TlsConnection& connection, const HttpsTimeouts& limits)
        : transfer_(transfer),
          connection_(connection),
          limits_(limits),
          file_(transfer.localPath),
          buffer_(kFileReadSize),
          kept_(transfer.startOffset > 0 ? transfer.startOffset : 0) {}

    // Reads until the stated length is written or the peer closes. A close before that length is
    // not an error here: the result carries both contentLength and written for the caller to
    // compare.
    TransferResult run() {
        t0_ = Clock::now();
        while (!bodyComplete()) {
            const size_t n = readOnce();
            if (n == 0) break;
            if (headerSeen_) writeBody(buffer_.data(), n);
            else takeHead(n);
            // Progress is offered after each read, even while the head is still arriving, so a
            // transfer can be cancelled before its body begins. The file is closed first, which
            // flushes the bytes received so far and leaves them on disk.
            if (publishProgress()) {
                file_.close();
                throw std::runtime_error(kCancelledMarker);
            }
        }
        if (!headerSeen_) throw std::runtime_error("download failed: the reply ended inside its header");
        file_.close();
        result_.written = written_;
        result_.fileBytes = kept_ + written_;
        return result_;
    }

private:
    bool bodyComplete() const { return headerSeen_ && result_.contentLength >= 0 && written_ >= result_.contentLength; }

    // The most bytes to ask for: never past the body's Content-Length.
    size_t readSize() const {
        // With a 65536-byte buffer, a length of 100000 and 65536 written, the next read asks for
        // 34464.
        if (!headerSeen_ || result_.contentLength < 0) return buffer_.size();
        return static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(buffer_.size()), result_.contentLength - written_));
    }

    // One read; a passed progress deadline opens the next window when the last one brought
    // enough bytes.
    size_t readOnce() {
        for (;;) {
            try {
                return connection_.readSome(buffer_.data(), readSize());
            } catch (const HttpsDeadlineError&) {
                // Until the head is complete the exchange deadline is final; only the body's
                // windows can be renewed.
                if (!headerSeen_) throw;
                nextWindow();
            }
        }
    }

    // Judges the window that has just ended by the body bytes it brought. With progressBytes at
    // 1000 and a window that began at 5000, reaching 5999 fails and reaching 6000 opens the next
    // one. The transfer as a whole has no time limit, only this minimum rate.
    void nextWindow() {
        if (written_ - windowStartBytes_ < limits_.progressBytes)
            throw HttpsDeadlineError("HTTPS transfer too slow: " + connection_.host() + " (fewer than " +
                                     std::to_string(limits_.progressBytes) + " bytes in " +
                                     std::to_string(limits_.progressWindowMs) + " ms)");
        windowStartBytes_ = written_;
        connection_.setDeadline(Clock::now() + std::chrono::milliseconds(limits_.progressWindowMs));
    }

    void takeHead(size_t n) {
        const size_t before = header_.size();
        header_.append(buffer_.data(), n);
        // The blank line may straddle two reads: search from three bytes back.
        const size_t end = header_.find("\r\n\r\n", before >= 3 ? before - 3 : 0);
        if (end == std::string::npos ? header_.size() > kMaxReplyHeadBytes : end + 4 > kMaxReplyHeadBytes)
            throw std::runtime_error("download failed: the reply head is larger than " +
                                     std::to_string(kMaxReplyHeadBytes) + " bytes");
        if (end == std::string::npos) return;
        headerSeen_ = true;
        const std::string statusLine = header_.substr(0, header_.find("\r\n"));
        const int status = statusCodeOf(statusLine);
        // The status is judged before the file is opened, so an error reply leaves an existing
        // local file untouched.
        if (status != 200 && status != 206)
            throw HttpStatusError(status, "download failed: HTTP status " +
                                              (status < 0 ? "unreadable" : std::to_string(status)) + " (" + statusLine +
                                              ")");
        // Any status but 206 means the body starts at byte 0. Appending it to the kept bytes would
        // spoil the file, so kept_ drops to 0 and the open below truncates.
        if (kept_ > 0 && status != 206) {
            logLine(LogLevel::Warn, "[mgmt] 서버가 Range 요청 무시(%s) — 처음부터 재다운로드: %s", statusLine.c_str(),
                    transfer_.label.c_str());
            kept_ = 0;
        }
        result_.status = status;
        result_.contentLength = contentLengthOf(std::string_view(header_).substr(0, end));
        file_.open(kept_ > 0);
        if (transfer_.onStart) transfer_.onStart(kept_ > 0);
        // Replaces the exchange deadline with the first progress window. Body bytes that came
        // along with the head count towards it, since windowStartBytes_ is still 0.
        connection_.setDeadline(Clock::now() + std::chrono::milliseconds(limits_.progressWindowMs));
        size_t bodyBytes = header_.size() - (end + 4);
        // The read that completed the head may run past the body's end; those extra bytes are
        // dropped.
        if (result_.contentLength >= 0) bodyBytes = static_cast<size_t>(std::min<int64_t>(bodyBytes, result_.contentLength));
        writeBody(header_.data() + end + 4, bodyBytes);
        // Must follow writeBody, which was given a pointer into this string.
        header_.clear();
        header_.shrink_to_fit();
    }

    void writeBody(const char* data, size_t size) {
        // The size is checked before the write, so the chunk that would pass maxFileBytes never
        // reaches the file. Kept bytes count too: 900 kept, 50 written and a chunk of 100 reach
        // 1050, which fails a limit of 1000. A negative limit turns the check off.
        const int64_t reached = kept_ + written_ + static_cast<int64_t>(size);
        if (transfer_.maxFileBytes >= 0 && reached > transfer_.maxFileBytes)
            throw TransferTooLarge(transfer_.maxFileBytes, reached);
        file_.write(data, size);
        written_ += static_cast<int64_t>(size);
        // Called only after the file accepted the bytes. The view points into a buffer that is
        // reused or released, so it is valid only during the call.
        if (transfer_.onBody && size > 0) transfer_.onBody(std::string_view(data, size));
    }

    // True when the transfer is to stop.
    bool publishProgress() const {
        if (!transfer_.onProgress) return false;
        TransferProgress progress;
        progress.fileBytes = kept_ + written_;
        progress.written = written_;
        progress.elapsedMs = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0_).count();
        return transfer_.onProgress(progress);
    }

    const FileTransfer& transfer_;
    TlsConnection& connection_;
    const HttpsTimeouts limits_;
    BodyFile file_;
    std::vector<char> buffer_;
    std::string header_;
    bool headerSeen_ = false;
    TransferResult result_;
    // Bytes already in the local file that this transfer builds on: startOffset, or 0 once the
    // server sends the whole file. written_ counts only new body bytes, and the sum of the two is
    // the file size used for the limit, the progress and the result.
    int64_t kept_;
    int64_t written_ = 0;
    int64_t windowStartBytes_ = 0;
    Clock::time_point t0_;
};

}  // namespace

// exchangeMs covers the connect, the handshake, the request and the reply's head; takeHead then
// switches to progress windows, so a large file may take longer than exchangeMs.
TransferResult fetchToFile(const FileTransfer& transfer) {
    const HttpsTimeouts limits = httpsTimeouts();
    const UrlParts url = parseUrl(transfer.url);
    const std::string request = buildGetRequest(url.host, url.path, transfer.token, transfer.startOffset);
    std::unique_ptr<TlsConnection> connection =
        connectTls(url.host, url.port, Clock::now() + std::chrono::milliseconds(limits.exchangeMs));
    connection->sendAll(request);
    return FileFetch(transfer, *connection, limits).run();
}

}  // namespace ostrel
