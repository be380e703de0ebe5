// The HTTPS client of every outgoing exchange: one GET spoken as HTTP/1.0 over its own
// verified TLS connection, read to the end of the stream.
//
// Verification: the peer's chain is checked against the system's trust store (replaced by the
// file that SSL_CERT_FILE names, when set) and its certificate must match the host; SNI is
// set. Connect, handshake and each read have time-outs, and a read that fails is an error,
// never the end of the reply. No log line or error text shows a token.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

namespace ostrel {

struct UrlParts {
    std::string host;
    int32_t port = 443;
    std::string path;  // begins with "/"; a query stays in it
};

// "https://" gives port 443, "http://" port 80 (the connection is TLS all the same), no
// scheme 443; "host:port" overrides it. The port text is read by std::stoi (leading blanks,
// digits up to the first other character), which throws std::invalid_argument or
// std::out_of_range.
UrlParts parseUrl(const std::string& url);

struct HttpsTimeouts {
    int32_t connectMs = 10000;    // TCP connect, all addresses together
    int32_t handshakeMs = 10000;  // each receive of the TLS handshake
    int32_t readMs = 60000;       // a read that gets no byte for this long fails
};
// The process-wide time-outs; tests shorten them.
HttpsTimeouts httpsTimeouts();
void setHttpsTimeouts(const HttpsTimeouts& timeouts);

// One connected, verified TLS stream. Owns its socket, session and context; the destructor
// releases the session first, then the context, then closes the socket.
class TlsConnection {
public:
    TlsConnection(const TlsConnection&) = delete;
    TlsConnection& operator=(const TlsConnection&) = delete;
    ~TlsConnection();

    // Writes all bytes; throws std::runtime_error when the peer fails or times out.
    void sendAll(std::string_view bytes);
    // Bytes read (1 or more), or 0 at the end of the stream. Throws std::runtime_error on a
    // read error or time-out.
    size_t readSome(char* buffer, size_t size);

    const std::string& host() const { return host_; }

private:
    friend std::unique_ptr<TlsConnection> connectTls(const std::string& host, int32_t port);
    TlsConnection(std::string host, void* context, void* session, int fd);

    std::string host_;
    void* context_;  // SSL_CTX
    void* session_;  // SSL
    int fd_;
};

// Connects, verifies and completes the handshake. Throws std::runtime_error
// "SSL_CTX_new failed", or "HTTPS connection failed: " + host for a failed connect,
// handshake or verification (the cause is logged at level 1). Nothing is sent.
std::unique_ptr<TlsConnection> connectTls(const std::string& host, int32_t port);

// "GET " path " HTTP/1.0", "Host: " host (no port), "Authorization: Bearer " token when the
// token is not empty, "Range: bytes=" start "-" when rangeStart > 0, then the blank line.
// Throws std::invalid_argument when the host or path holds CR, LF or a space, or the token CR
// or LF (the message never shows the token).
std::string buildGetRequest(const std::string& host, const std::string& path, const std::string& token,
                            int64_t rangeStart = 0);

// The reply body (everything after the first blank line; the whole reply when there is none),
// whatever the status. Reads 8192 bytes at a time. Throws as connectTls and readSome do.
std::string httpsGet(const std::string& host, int32_t port, const std::string& path, const std::string& token);

// "POST " path " HTTP/1.0", "Host: " host (no port), "Content-Type: application/json",
// "Content-Length: " the body's byte count, the blank line, then the body. Throws
// std::invalid_argument when the host or path holds CR, LF or a space.
std::string buildPostRequest(const std::string& host, const std::string& path, const std::string& body);

// One JSON POST in one write; the reply body as httpsGet returns it, whatever the status.
// Logs "[https] POST " host path " -> " the status line at level 9. Throws as httpsGet does.
std::string httpsPostJson(const std::string& host, int32_t port, const std::string& path, const std::string& body);

// What a file transfer reports after every read.
struct TransferProgress {
    int64_t fileBytes = 0;  // bytes of the file on disk: the kept start plus `written`
    int64_t written = 0;    // body bytes written by this transfer
    int64_t elapsedMs = 0;  // since just before the first read
};

// One GET streamed into a file.
struct FileTransfer {
    std::string url;
    std::string token;
    std::string localPath;
    // Bytes already in the file: above 0 asks for the rest with a Range header and appends
    // when the reply is 206; a 200 reply starts the file again.
    int64_t startOffset = 0;
    // Called after every read, header-only reads included, without any lock; true stops the
    // transfer with "__cancelled__" after the bytes of that read are written.
    std::function<bool(const TransferProgress&)> onProgress;
    // Names the transfer in the warning about an ignored range.
    std::string label;
    // Called once the reply's status is accepted, before any body byte is written: true when
    // the body is appended to the kept start, false when the file starts again from byte 0.
    std::function<void(bool appending)> onStart;
    // Called with every piece of the body, in order, after it is written.
    std::function<void(std::string_view piece)> onBody;
};

// What a finished transfer received.
struct TransferResult {
    int status = 0;              // 200 or 206
    int64_t contentLength = -1;  // the reply's Content-Length; -1 when absent or unreadable
    int64_t written = 0;         // body bytes written
    int64_t fileBytes = 0;       // bytes of the file: the kept start plus `written`
};

// A reply whose status is neither 200 nor 206 (-1 when the status line is unreadable).
class HttpStatusError : public std::runtime_error {
public:
    HttpStatusError(int httpStatus, const std::string& message) : std::runtime_error(message), status(httpStatus) {}
    int status;
};

// The stop marker of a transfer that was asked to stop.
inline constexpr const char* kCancelledMarker = "__cancelled__";

// Streams the body of the reply into localPath, 65536 bytes a read; the parent folders are
// created. The header is never written. A reply whose status is not 200 or 206, or whose
// header never ends, throws "download failed: " + the reason before anything of it reaches
// the file, and leaves the file as it was; so does a 416 to a resume. A file that cannot be
// opened throws "failed to open file: " + path. Read errors throw; the bytes written so far
// stay in the file, as they do on "__cancelled__". A refused status throws HttpStatusError.
TransferResult fetchToFile(const FileTransfer& transfer);

}  // namespace ostrel
