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

std::atomic<int32_t> gConnectMs{HttpsTimeouts{}.connectMs};
std::atomic<int32_t> gHandshakeMs{HttpsTimeouts{}.handshakeMs};
std::atomic<int32_t> gReadMs{HttpsTimeouts{}.readMs};

constexpr size_t kGetReadSize = 8192;
constexpr size_t kFileReadSize = 65536;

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
    if (file && *file) return SSL_CTX_load_verify_locations(context, file, nullptr) == 1;
    return SSL_CTX_set_default_verify_paths(context) == 1;
}

// The host the certificate must match, and SNI (never for an address literal).
bool bindPeerName(SSL* session, const std::string& host) {
    X509_VERIFY_PARAM* param = SSL_get0_param(session);
    if (isIpAddress(host)) return X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) == 1;
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    return SSL_set1_host(session, host.c_str()) == 1 && SSL_set_tlsext_host_name(session, host.c_str()) == 1;
}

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

HttpsTimeouts httpsTimeouts() { return {gConnectMs.load(), gHandshakeMs.load(), gReadMs.load()}; }

void setHttpsTimeouts(const HttpsTimeouts& timeouts) {
    gConnectMs = timeouts.connectMs;
    gHandshakeMs = timeouts.handshakeMs;
    gReadMs = timeouts.readMs;
}

TlsConnection::TlsConnection(std::string host, void* context, void* session, int fd)
    : host_(std::move(host)), context_(context), session_(session), fd_(fd) {}

TlsConnection::~TlsConnection() {
    SSL_free(static_cast<SSL*>(session_));
    SSL_CTX_free(static_cast<SSL_CTX*>(context_));
    platform::closeSocket(fd_);
}

void TlsConnection::sendAll(std::string_view bytes) {
    SSL* ssl = static_cast<SSL*>(session_);
    while (!bytes.empty()) {
        size_t sent = 0;
        if (SSL_write_ex(ssl, bytes.data(), bytes.size(), &sent) != 1) {
            ERR_clear_error();
            throw std::runtime_error("HTTPS send failed: " + host_);
        }
        bytes.remove_prefix(sent);
    }
}

size_t TlsConnection::readSome(char* buffer, size_t size) {
    SSL* ssl = static_cast<SSL*>(session_);
    size_t got = 0;
    errno = 0;
    if (SSL_read_ex(ssl, buffer, size, &got) == 1) return got;
    const int failure = SSL_get_error(ssl, 0);
    const int systemError = errno;
    const std::string detail = takeSslErrors();
    if (failure == SSL_ERROR_ZERO_RETURN) return 0;
    if ((failure == SSL_ERROR_SYSCALL || failure == SSL_ERROR_WANT_READ || failure == SSL_ERROR_WANT_WRITE) &&
        platform::isTimeoutError(systemError))
        throw std::runtime_error("HTTPS read timed out: " + host_);
    std::string cause = detail.empty() ? platform::socketErrorText(systemError) : detail;
    throw std::runtime_error("HTTPS read failed: " + host_ + ": " + cause);
}

std::unique_ptr<TlsConnection> connectTls(const std::string& host, int32_t port) {
    // OpenSSL writes to the socket with write(): a peer that has gone must not end the process.
    platform::ignoreBrokenPipe();
    const HttpsTimeouts limits = httpsTimeouts();
    SSL_CTX* context = SSL_CTX_new(TLS_client_method());
    if (!context) throw std::runtime_error("SSL_CTX_new failed");
    SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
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

    std::string error;
    int fd = platform::connectTcp(host, port, limits.connectMs, error);
    if (fd == platform::kNoSocket) {
        SSL_CTX_free(context);
        connectionFailed(host, "connect to port " + std::to_string(port) + ": " + error);
    }
    SSL* session = SSL_new(context);
    if (!session) {
        platform::closeSocket(fd);
        SSL_CTX_free(context);
        throw std::runtime_error("failed to create BIO");
    }
    std::unique_ptr<TlsConnection> connection(new TlsConnection(host, context, session, fd));
    platform::setReceiveTimeout(fd, limits.handshakeMs);
    platform::setSendTimeout(fd, limits.handshakeMs);
    if (!bindPeerName(session, host) || SSL_set_fd(session, fd) != 1)
        connectionFailed(host, "session setup: " + takeSslErrors());
    errno = 0;
    if (SSL_connect(session) != 1) {
        const int systemError = errno;
        std::string cause = takeSslErrors();
        long verify = SSL_get_verify_result(session);
        if (verify != X509_V_OK) cause = std::string("certificate: ") + X509_verify_cert_error_string(verify);
        if (cause.empty()) cause = platform::socketErrorText(systemError);
        connectionFailed(host, "handshake: " + cause);
    }
    platform::setReceiveTimeout(fd, limits.readMs);
    platform::setSendTimeout(fd, limits.readMs);
    return connection;
}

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

// Sends the request, reads the reply to the end of the stream.
std::string exchange(const std::string& host, int32_t port, const std::string& request) {
    std::string reply;
    std::unique_ptr<TlsConnection> connection = connectTls(host, port);
    connection->sendAll(request);
    char buffer[kGetReadSize];
    while (size_t n = connection->readSome(buffer, sizeof buffer)) reply.append(buffer, n);
    return reply;
}

std::string bodyOf(const std::string& reply) {
    size_t end = reply.find("\r\n\r\n");
    return end == std::string::npos ? reply : reply.substr(end + 4);
}

}  // namespace

std::string httpsGet(const std::string& host, int32_t port, const std::string& path, const std::string& token) {
    return bodyOf(exchange(host, port, buildGetRequest(host, path, token)));
}

std::string buildPostRequest(const std::string& host, const std::string& path, const std::string& body) {
    if (holdsAny(host, "\r\n ") || host.empty()) throw std::invalid_argument("invalid host for a request: " + host);
    if (holdsAny(path, "\r\n ")) throw std::invalid_argument("invalid path for a request (CR, LF or space)");
    return "POST " + path + " HTTP/1.0\r\nHost: " + host +
           "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
           body;
}

std::string httpsPostJson(const std::string& host, int32_t port, const std::string& path, const std::string& body) {
    const std::string reply = exchange(host, port, buildPostRequest(host, path, body));
    const std::string statusLine = reply.substr(0, reply.find("\r\n"));
    logLine(LogLevel::Debug, "[https] POST %s%s -> %s", host.c_str(), path.c_str(), statusLine.c_str());
    return bodyOf(reply);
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

}  // namespace

TransferResult fetchToFile(const FileTransfer& transfer) {
    const UrlParts url = parseUrl(transfer.url);
    const std::string request = buildGetRequest(url.host, url.path, transfer.token, transfer.startOffset);
    std::unique_ptr<TlsConnection> connection = connectTls(url.host, url.port);
    connection->sendAll(request);

    BodyFile file(transfer.localPath);
    std::vector<char> buffer(kFileReadSize);
    std::string header;
    bool headerSeen = false;
    TransferResult result;
    int64_t kept = transfer.startOffset > 0 ? transfer.startOffset : 0;
    int64_t written = 0;
    auto writeBody = [&](const char* data, size_t size) {
        file.write(data, size);
        written += static_cast<int64_t>(size);
        if (transfer.onBody && size > 0) transfer.onBody(std::string_view(data, size));
    };
    const auto t0 = std::chrono::steady_clock::now();
    while (size_t n = connection->readSome(buffer.data(), buffer.size())) {
        if (headerSeen) {
            writeBody(buffer.data(), n);
        } else {
            const size_t before = header.size();
            header.append(buffer.data(), n);
            // The blank line may straddle two reads: search from three bytes back.
            size_t end = header.find("\r\n\r\n", before >= 3 ? before - 3 : 0);
            if (end != std::string::npos) {
                headerSeen = true;
                const std::string statusLine = header.substr(0, header.find("\r\n"));
                const int status = statusCodeOf(statusLine);
                if (status != 200 && status != 206)
                    throw HttpStatusError(status, "download failed: HTTP status " +
                                                      (status < 0 ? "unreadable" : std::to_string(status)) + " (" +
                                                      statusLine + ")");
                if (kept > 0 && status != 206) {
                    logLine(LogLevel::Warn, "[mgmt] 서버가 Range 요청 무시(%s) — 처음부터 재다운로드: %s", statusLine.c_str(),
                            transfer.label.c_str());
                    kept = 0;
                }
                result.status = status;
                result.contentLength = contentLengthOf(std::string_view(header).substr(0, end));
                file.open(kept > 0);
                if (transfer.onStart) transfer.onStart(kept > 0);
                const size_t bodyStart = end + 4;
                writeBody(header.data() + bodyStart, header.size() - bodyStart);
                header.clear();
                header.shrink_to_fit();
            }
        }
        TransferProgress progress;
        progress.fileBytes = kept + written;
        progress.written = written;
        progress.elapsedMs =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
        if (transfer.onProgress && transfer.onProgress(progress)) {
            file.close();
            throw std::runtime_error(kCancelledMarker);
        }
    }
    if (!headerSeen) throw std::runtime_error("download failed: the reply ended inside its header");
    file.close();
    result.written = written;
    result.fileBytes = kept + written;
    return result;
}

}  // namespace ostrel
