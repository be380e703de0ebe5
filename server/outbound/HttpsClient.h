// The HTTPS client of every outgoing exchange: one request spoken as HTTP/1.0 over its own
// verified TLS connection; the reply ends at its Content-Length, else at the end of the stream.
//
// Verification: the peer's chain is checked against the system's trust store (replaced by the
// file that SSL_CERT_FILE names, when set) and its certificate must match the host; SNI is
// set (TlsConnection). No log line or error text shows a token.
//
// Bounds on what a peer sends: a reply head holds at most kMaxReplyHeadBytes; a JSON reply's
// body at most kMaxJsonReplyBytes; a file at most its FileTransfer::maxFileBytes. Every wait
// (connect, handshake, each send and read) has its own time-out, and an exchange has a deadline
// for its whole duration, all of them taken from the call's HttpsTimeouts (whose defaults are in
// server/foundation/HttpsTimeouts.h): a JSON exchange `exchangeMs` from its start to the end of
// its reply; a file transfer `exchangeMs` up to the end of the reply head, then its body must
// bring `progressBytes` in every `progressWindowMs`. A read that fails is an error, never the
// end of the reply; bytes after a reply complete by its Content-Length are never read, so a
// reset that follows them does not matter.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "server/foundation/HttpsTimeouts.h"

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

// The most bytes of a reply's status line and headers, blank line included.
inline constexpr size_t kMaxReplyHeadBytes = 64 * 1024;
// The most bytes of the body of a JSON reply (httpsGet, httpsPostJson).
inline constexpr size_t kMaxJsonReplyBytes = 16 * 1024 * 1024;

// The deadline of the exchange passed: "HTTPS exchange deadline passed: " + host, or, for a
// file body that brings too few bytes in a window, "HTTPS transfer too slow: " + host + ...
class HttpsDeadlineError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The failure texts of the two local set-up steps, which differ between callers.
struct TlsFailureTexts {
    const char* noContext = "SSL_CTX_new failed";
    const char* noSession = "failed to create BIO";
};

// "GET " path " HTTP/1.0", "Host: " host (no port), "Authorization: Bearer " token when the
// token is not empty, "Range: bytes=" start "-" when rangeStart > 0, then the blank line.
// Throws std::invalid_argument when the host or path holds CR, LF or a space, or the token CR
// or LF (the message never shows the token).
std::string buildGetRequest(const std::string& host, const std::string& path, const std::string& token,
                            int64_t rangeStart = 0);

// The reply body (everything after the first blank line; the whole reply when there is none),
// whatever the status. Reads 8192 bytes at a time, within the exchange deadline. Throws
// std::runtime_error "SSL_CTX_new failed" or "failed to create BIO" when a local set-up step
// fails; "HTTPS connection failed: " + host for a failed connect, handshake or verification, a
// time-out or a passed deadline included (the cause is logged at level 1); "HTTPS send
// failed: ", "HTTPS read timed out: " or "HTTPS read failed: " + host (+ ": " + the cause) when
// the peer fails or one wait passes its time-out; HttpsDeadlineError once the exchange
// deadline has passed; and std::runtime_error for a head of more than
// kMaxReplyHeadBytes, a body of more than kMaxJsonReplyBytes (by its Content-Length or by what
// arrives), or a reply that ends before its Content-Length.
std::string httpsGet(const std::string& host, int32_t port, const std::string& path, const std::string& token,
                     const HttpsTimeouts& timeouts);

// "POST " path " HTTP/1.0", "Host: " host (no port), "Content-Type: application/json",
// "Content-Length: " the body's byte count, the blank line, then the body. Throws
// std::invalid_argument when the host or path holds CR, LF or a space.
std::string buildPostRequest(const std::string& host, const std::string& path, const std::string& body);

// One JSON POST in one write; the reply body as httpsGet returns it, whatever the status.
// Logs "[https] POST " host path " -> " the status line at level 9. Throws as httpsGet does,
// with the set-up failure texts "Failed to create SSL_CTX" and "Failed to create BIO".
std::string httpsPostJson(const std::string& host, int32_t port, const std::string& path, const std::string& body,
                          const HttpsTimeouts& timeouts);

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
    // transfer with TransferCancelled after the bytes of that read are written.
    std::function<bool(const TransferProgress&)> onProgress;
    // Names the transfer in the warning about an ignored range.
    std::string label;
    // Called once the reply's status is accepted, before any body byte is written: true when
    // the body is appended to the kept start, false when the file starts again from byte 0.
    std::function<void(bool appending)> onStart;
    // Called with every piece of the body, in order, after it is written.
    std::function<void(std::string_view piece)> onBody;
    // The most bytes the file may hold (kept start included); negative: no bound but the
    // reply's Content-Length.
    int64_t maxFileBytes = -1;
    // The transfer's time-outs and deadlines.
    HttpsTimeouts timeouts;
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

// A reply that would take the file past FileTransfer::maxFileBytes; nothing past it is written.
class TransferTooLarge : public std::runtime_error {
public:
    TransferTooLarge(int64_t limitBytes, int64_t reachedBytes)
        : std::runtime_error("download failed: the file passes its expected size of " + std::to_string(limitBytes) +
                             " bytes"),
          limit(limitBytes),
          reached(reachedBytes) {}
    int64_t limit;
    int64_t reached;  // the file's bytes with the read that passed the bound
};

// A transfer that its onProgress asked to stop.
class TransferCancelled : public std::runtime_error {
public:
    TransferCancelled() : std::runtime_error("the transfer was stopped on request") {}
};

// Streams the body of the reply into localPath, 65536 bytes a read; the parent folders are
// created. The header is never written. A reply whose status is not 200 or 206, or whose
// header never ends or passes kMaxReplyHeadBytes, throws "download failed: " + the reason
// before anything of it reaches the file, and leaves the file as it was; so does a 416 to a
// resume. A file that cannot be opened throws "failed to open file: " + path. The body ends
// at the reply's Content-Length (a shorter body is left to the caller's checks); a read that
// would pass maxFileBytes throws TransferTooLarge. Read errors and deadlines throw; the bytes
// written so far stay in the file, as they do on TransferCancelled. A refused status throws
// HttpStatusError.
TransferResult fetchToFile(const FileTransfer& transfer);

}  // namespace ostrel
