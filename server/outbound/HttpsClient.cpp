#include "server/outbound/HttpsClient.h"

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
#include "server/outbound/TlsConnection.h"

namespace ostrel {

namespace fs = std::filesystem;

namespace {

using Clock = TlsClock;

constexpr size_t kGetReadSize = 8192;
constexpr size_t kFileReadSize = 65536;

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

namespace {

// One connected, verified TLS stream of an exchange: its context and connection, the
// exchange's deadline and the time-out of each wait; failures become the client's exceptions.
class HttpsConnection {
public:
    HttpsConnection(std::string host, std::unique_ptr<TlsClientContext> context,
                    std::unique_ptr<TlsConnection> connection, Clock::time_point deadline, int32_t waitMs)
        : host_(std::move(host)),
          context_(std::move(context)),
          connection_(std::move(connection)),
          deadline_(deadline),
          waitMs_(waitMs) {}

    // Writes all bytes; throws std::runtime_error when the peer fails or a wait times out,
    // HttpsDeadlineError once the deadline has passed.
    void sendAll(std::string_view bytes) {
        if (Clock::now() >= deadline_) deadlinePassed();
        TlsFault fault;
        if (connection_->writeAll(bytes, waits(), fault)) return;
        if (fault.kind == TlsFault::Kind::DeadlinePassed) deadlinePassed();
        throw std::runtime_error("HTTPS send failed: " + host_);
    }
    // Bytes read (1 or more), or 0 at the end of the stream. Throws std::runtime_error on a
    // read error or when one wait exceeds readMs, HttpsDeadlineError when it is called after
    // the deadline or would wait past it.
    size_t readSome(char* buffer, size_t size) {
        if (Clock::now() >= deadline_) deadlinePassed();
        size_t got = 0;
        TlsFault fault;
        if (connection_->read(buffer, size, got, waits(), fault)) return got;
        if (fault.endOfStream) return 0;
        if (fault.kind == TlsFault::Kind::DeadlinePassed) deadlinePassed();
        if (fault.kind == TlsFault::Kind::TimedOut) throw std::runtime_error("HTTPS read timed out: " + host_);
        const std::string detail = fault.joinedErrors();
        const std::string cause = detail.empty() ? platform::socketErrorText(fault.systemError) : detail;
        throw std::runtime_error("HTTPS read failed: " + host_ + ": " + cause);
    }

    // Moves the deadline of every later send and read.
    void setDeadline(Clock::time_point deadline) { deadline_ = deadline; }
    const std::string& host() const { return host_; }

private:
    TlsWaits waits() const {
        TlsWaits waits;
        waits.deadline = deadline_;
        waits.waitMs = waitMs_;
        return waits;
    }
    [[noreturn]] void deadlinePassed() const {
        throw HttpsDeadlineError("HTTPS exchange deadline passed: " + host_);
    }

    std::string host_;
    // Released after the connection.
    std::unique_ptr<TlsClientContext> context_;
    std::unique_ptr<TlsConnection> connection_;
    Clock::time_point deadline_;
    int32_t waitMs_;
};

// The cause of a failed open, as the level-1 log line shows it.
std::string openFailureCause(const TlsOpenFailure& failure, int32_t port) {
    using Step = TlsOpenFailure::Step;
    const TlsFault& fault = failure.fault;
    switch (failure.step) {
        case Step::Connect: return "connect to port " + std::to_string(port) + ": " + failure.connect.text;
        case Step::SessionSetup: return "session setup: " + fault.joinedErrors();
        case Step::Stopped:
        case Step::NoSession:
        case Step::Handshake: break;
    }
    if (fault.kind == TlsFault::Kind::DeadlinePassed) return "handshake: the exchange deadline passed";
    if (fault.kind == TlsFault::Kind::TimedOut || fault.kind == TlsFault::Kind::WaitFailed) return "handshake: timed out";
    std::string cause = fault.joinedErrors();
    if (failure.verifyResult != 0) cause = "certificate: " + failure.verifyText;
    if (cause.empty()) cause = platform::socketErrorText(fault.systemError);
    return "handshake: " + cause;
}

// Connects, verifies and completes the handshake, all before `deadline`, each wait within
// `limits`. Throws
// std::runtime_error texts.noContext or texts.noSession, or "HTTPS connection failed: " + host
// for a failed connect, handshake or verification, a time-out or a passed deadline included
// (the cause is logged at level 1). Nothing is sent.
std::unique_ptr<HttpsConnection> connectTls(const std::string& host, int32_t port, Clock::time_point deadline,
                                            const HttpsTimeouts& limits, const TlsFailureTexts& texts = {}) {
    TlsClientContext::Failure contextFailure{};
    std::string detail;
    std::unique_ptr<TlsClientContext> context = TlsClientContext::create(TlsTrust{}, contextFailure, detail);
    if (!context && contextFailure == TlsClientContext::Failure::NoContext) throw std::runtime_error(texts.noContext);
    if (!context) connectionFailed(host, "trust store not loaded: " + detail);
    if (port < 1 || port > 65535) connectionFailed(host, "port out of range: " + std::to_string(port));

    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) connectionFailed(host, "the exchange deadline passed before the connect");
    TlsEndpoint endpoint;
    endpoint.host = host;
    endpoint.port = port;
    endpoint.connectMs = static_cast<int32_t>(std::min<int64_t>(limits.connectMs, left));
    endpoint.handshake.deadline = deadline;
    endpoint.handshake.waitMs = limits.handshakeMs;
    TlsOpenFailure failure;
    std::unique_ptr<TlsConnection> connection = TlsConnection::open(*context, endpoint, failure);
    if (!connection && failure.step == TlsOpenFailure::Step::NoSession) throw std::runtime_error(texts.noSession);
    if (!connection) connectionFailed(host, openFailureCause(failure, port));
    return std::make_unique<HttpsConnection>(host, std::move(context), std::move(connection), deadline, limits.readMs);
}

}  // namespace

std::string buildGetRequest(const std::string& host, const std::string& path, const std::string& token,
                            int64_t rangeStart) {
    if (holdsAny(host, "\r\n ") || host.empty()) throw std::invalid_argument("invalid host for a request: " + host);
    if (holdsAny(path, "\r\n ")) throw std::invalid_argument("invalid path for a request (CR, LF or space)");
    if (holdsAny(token, "\r\n")) throw std::invalid_argument("invalid token for a request (CR or LF)");
    std::string request = "GET " + path + " HTTP/1.0\r\nHost: " + host + "\r\n";
    if (!token.empty()) request += "Authorization: Bearer " + token + "\r\n";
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

Clock::time_point exchangeDeadline(const HttpsTimeouts& limits) {
    return Clock::now() + std::chrono::milliseconds(limits.exchangeMs);
}

[[noreturn]] void headTooLarge(const std::string& host) {
    throw std::runtime_error("HTTPS reply head larger than " + std::to_string(kMaxReplyHeadBytes) + " bytes: " + host);
}

[[noreturn]] void bodyTooLarge(const std::string& host) {
    throw std::runtime_error("HTTPS reply larger than " + std::to_string(kMaxJsonReplyBytes) + " bytes: " + host);
}

// Reads the reply within the connection's deadline and the head and JSON bounds.
Reply readJsonReply(HttpsConnection& connection) {
    std::string text;
    size_t bodyStart = std::string::npos;
    int64_t length = -1;
    char buffer[kGetReadSize];
    for (;;) {
        if (bodyStart != std::string::npos && length >= 0 && text.size() - bodyStart >= static_cast<size_t>(length))
            break;
        const size_t n = connection.readSome(buffer, sizeof buffer);
        if (n == 0) break;
        const size_t before = text.size();
        text.append(buffer, n);
        if (bodyStart == std::string::npos) {
            const size_t end = text.find("\r\n\r\n", before >= 3 ? before - 3 : 0);
            if (end == std::string::npos) {
                if (text.size() > kMaxReplyHeadBytes) headTooLarge(connection.host());
                continue;
            }
            if (end + 4 > kMaxReplyHeadBytes) headTooLarge(connection.host());
            bodyStart = end + 4;
            length = contentLengthOf(std::string_view(text).substr(0, end));
            if (length > static_cast<int64_t>(kMaxJsonReplyBytes)) bodyTooLarge(connection.host());
        }
        if (length < 0 && text.size() - bodyStart > kMaxJsonReplyBytes) bodyTooLarge(connection.host());
    }
    Reply reply;
    reply.statusLine = text.substr(0, text.find("\r\n"));
    if (bodyStart == std::string::npos) {
        reply.body = std::move(text);
        return reply;
    }
    if (length >= 0 && text.size() - bodyStart < static_cast<size_t>(length))
        throw std::runtime_error("HTTPS reply cut short: " + connection.host() + " (" +
                                 std::to_string(text.size() - bodyStart) + " of " + std::to_string(length) + " bytes)");
    reply.body = text.substr(bodyStart, length >= 0 ? static_cast<size_t>(length) : std::string::npos);
    return reply;
}

// Sends the request and reads the reply, all within one exchange deadline.
Reply exchange(const std::string& host, int32_t port, const std::string& request, const HttpsTimeouts& limits,
               const TlsFailureTexts& texts = {}) {
    std::unique_ptr<HttpsConnection> connection = connectTls(host, port, exchangeDeadline(limits), limits, texts);
    connection->sendAll(request);
    return readJsonReply(*connection);
}

}  // namespace

std::string httpsGet(const std::string& host, int32_t port, const std::string& path, const std::string& token,
                     const HttpsTimeouts& timeouts) {
    return exchange(host, port, buildGetRequest(host, path, token), timeouts).body;
}

std::string buildPostRequest(const std::string& host, const std::string& path, const std::string& body) {
    if (holdsAny(host, "\r\n ") || host.empty()) throw std::invalid_argument("invalid host for a request: " + host);
    if (holdsAny(path, "\r\n ")) throw std::invalid_argument("invalid path for a request (CR, LF or space)");
    return "POST " + path + " HTTP/1.0\r\nHost: " + host +
           "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
           body;
}

std::string httpsPostJson(const std::string& host, int32_t port, const std::string& path, const std::string& body,
                          const HttpsTimeouts& timeouts) {
    static constexpr TlsFailureTexts kPostTexts{"Failed to create SSL_CTX", "Failed to create BIO"};
    const Reply reply = exchange(host, port, buildPostRequest(host, path, body), timeouts, kPostTexts);
    logLine(LogLevel::Debug, "[https] POST %s%s -> %s", host.c_str(), path.c_str(), reply.statusLine.c_str());
    return reply.body;
}

namespace {

// The body's destination, opened once the reply's header has been judged.
class BodyFile {
public:
    explicit BodyFile(std::string path) : path_(std::move(path)) {}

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
    FileFetch(const FileTransfer& transfer, HttpsConnection& connection)
        : transfer_(transfer),
          connection_(connection),
          limits_(transfer.timeouts),
          file_(transfer.localPath),
          buffer_(kFileReadSize),
          kept_(transfer.startOffset > 0 ? transfer.startOffset : 0) {}

    TransferResult run() {
        t0_ = Clock::now();
        while (!bodyComplete()) {
            const size_t n = readOnce();
            if (n == 0) break;
            if (headerSeen_) writeBody(buffer_.data(), n);
            else takeHead(n);
            if (publishProgress()) {
                file_.close();
                throw TransferCancelled();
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
                if (!headerSeen_) throw;
                nextWindow();
            }
        }
    }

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
        if (status != 200 && status != 206)
            throw HttpStatusError(status, "download failed: HTTP status " +
                                              (status < 0 ? "unreadable" : std::to_string(status)) + " (" + statusLine +
                                              ")");
        if (kept_ > 0 && status != 206) {
            logLine(LogLevel::Warn, "[mgmt] 서버가 Range 요청 무시(%s) — 처음부터 재다운로드: %s", statusLine.c_str(),
                    transfer_.label.c_str());
            kept_ = 0;
        }
        result_.status = status;
        result_.contentLength = contentLengthOf(std::string_view(header_).substr(0, end));
        file_.open(kept_ > 0);
        if (transfer_.onStart) transfer_.onStart(kept_ > 0);
        connection_.setDeadline(Clock::now() + std::chrono::milliseconds(limits_.progressWindowMs));
        size_t bodyBytes = header_.size() - (end + 4);
        if (result_.contentLength >= 0) bodyBytes = static_cast<size_t>(std::min<int64_t>(bodyBytes, result_.contentLength));
        writeBody(header_.data() + end + 4, bodyBytes);
        header_.clear();
        header_.shrink_to_fit();
    }

    void writeBody(const char* data, size_t size) {
        const int64_t reached = kept_ + written_ + static_cast<int64_t>(size);
        if (transfer_.maxFileBytes >= 0 && reached > transfer_.maxFileBytes)
            throw TransferTooLarge(transfer_.maxFileBytes, reached);
        file_.write(data, size);
        written_ += static_cast<int64_t>(size);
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
    HttpsConnection& connection_;
    const HttpsTimeouts limits_;
    BodyFile file_;
    std::vector<char> buffer_;
    std::string header_;
    bool headerSeen_ = false;
    TransferResult result_;
    int64_t kept_;
    int64_t written_ = 0;
    int64_t windowStartBytes_ = 0;
    Clock::time_point t0_;
};

}  // namespace

TransferResult fetchToFile(const FileTransfer& transfer) {
    const UrlParts url = parseUrl(transfer.url);
    const std::string request = buildGetRequest(url.host, url.path, transfer.token, transfer.startOffset);
    std::unique_ptr<HttpsConnection> connection =
        connectTls(url.host, url.port, exchangeDeadline(transfer.timeouts), transfer.timeouts);
    connection->sendAll(request);
    return FileFetch(transfer, *connection).run();
}

}  // namespace ostrel
