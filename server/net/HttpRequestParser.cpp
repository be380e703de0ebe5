/*
 * Turns the bytes of a stream into a Request in two steps, so that a caller can judge the head
 * before the body is read. The head step splits the request line, collects the headers and takes
 * the body length from Content-Length alone; the body step then reads exactly that many bytes.
 * Both run under a time limit set on the stream. False means that the input ended early and no
 * reply is due, while a malformed or oversized head is thrown as an exception for the caller to
 * answer.
 */
#include "server/net/HttpRequestParser.h"

// The reader depends only on the streams, the messages and the clock and text helpers, so
// that it can be built on its own for fuzzing.
#include <algorithm>
#include <cstdint>
#include <vector>

#include "server/foundation/Clock.h"
#include "server/foundation/Text.h"
#include "server/net/HttpExceptions.h"

namespace ostrel {
namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f'; }

// Runs of blanks count as one separator, so no word is empty; blanks at the end of the line leave
// start == i and add nothing.
std::vector<std::string> splitWords(const std::string& line) {
    std::vector<std::string> words;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && isSpace(line[i])) ++i;
        size_t start = i;
        while (i < line.size() && !isSpace(line[i])) ++i;
        if (i > start) words.emplace_back(line, start, i - start);
    }
    return words;
}

// A "content-length" value: decimal digits only (no sign, no other text). Values too large
// for 64 bits saturate, which every limit refuses.
bool parseLength(const std::string& text, uint64_t& value) {
    if (text.empty()) return false;
    value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        uint64_t digit = static_cast<uint64_t>(c - '0');
        // The test is made before multiplying, so the product cannot wrap: 18446744073709551615 is
        // still exact, while a final digit of 6 saturates. Once saturated, the value stays there
        // for the remaining digits.
        value = value > (UINT64_MAX - digit) / 10 ? UINT64_MAX : value * 10 + digit;
    }
    return true;
}

// Removes the stream's time limit when the request has been read (or reading it failed).
struct ReadTimeLimit {
    InputStream& input;
    ReadTimeLimit(InputStream& in, int64_t ms) : input(in) { input.setReadTimeLimit(ms); }
    ~ReadTimeLimit() { input.setReadTimeLimit(0); }
    ReadTimeLimit(const ReadTimeLimit&) = delete;
    ReadTimeLimit& operator=(const ReadTimeLimit&) = delete;
};

[[noreturn]] void rejectLongRequestLine() {
    throw HttpRequestRejected(414, "URI Too Long", "Request line too long");
}

[[noreturn]] void rejectHeaders(const std::string& message) {
    throw HttpRequestRejected(431, "Request Header Fields Too Large", message);
}

}  // namespace

bool parseRequestHead(InputStream& input, const std::string& remoteAddress, const RequestLimits& limits,
                      Request& request, uint64_t& bodyLength) {
    // Clears whatever an earlier request left in the caller's object, and gives bodyLength its
    // value for a head without Content-Length.
    request = Request{};
    bodyLength = 0;
    // One limit covers the whole head, so a client cannot extend it by sending line after line.
    // The destructor lifts it on each return and throw.
    ReadTimeLimit timeLimit(input, limits.headTimeoutMs);

    std::string line;
    int n = input.readLine(line, limits.maxLineBytes);
    if (n == InputStream::kLineTooLong) rejectLongRequestLine();
    if (n < 0) return false;
    // One empty line before the request line is skipped; a second one ends the connection like an
    // end of input.
    if (line.empty()) {
        n = input.readLine(line, limits.maxLineBytes);
        if (n == InputStream::kLineTooLong) rejectLongRequestLine();
        if (n < 0 || line.empty()) return false;
    }

    std::vector<std::string> words = splitWords(line);
    if (words.size() < 3) throw HttpBadRequestException("Malformed request line: " + line);
    request.method = words[0];
    request.target = words[1];
    request.version = words[2];
    size_t question = request.target.find('?');
    if (question == std::string::npos) {
        request.path = request.target;
    } else {
        request.path = request.target.substr(0, question);
        request.query = request.target.substr(question + 1);
    }
    request.remoteAddress = remoteAddress;
    request.receivedAtMs = nowMs();

    size_t headerLines = 0;
    std::string firstLength;
    bool sawLength = false;
    for (;;) {
        std::string headerLine;
        n = input.readLine(headerLine, limits.maxLineBytes);
        if (n == InputStream::kLineTooLong) rejectHeaders("Header line too long");
        if (n < 0) return false;
        if (headerLine.empty()) break;
        if (++headerLines > limits.maxHeaderLines) rejectHeaders("Too many header lines");
        size_t colon = headerLine.find(':');
        // A line without a colon is dropped, but it has already counted towards maxHeaderLines.
        if (colon == std::string::npos) continue;
        std::string name = lowerAscii(trimWhitespace(std::string_view(headerLine).substr(0, colon)));
        std::string value = trimWhitespace(std::string_view(headerLine).substr(colon + 1));
        if (name == "content-length") {
            // Repeats are compared as text, so "5" twice passes while "5" and "05" conflict. Other
            // repeated headers keep their last value.
            if (sawLength && value != firstLength)
                throw HttpRequestRejected(400, "Bad Request", "Conflicting Content-Length headers");
            sawLength = true;
            firstLength = value;
        }
        request.headers[name] = std::move(value);
    }

    // The body is framed by Content-Length only; if a chunked body were let through, its bytes
    // would stay in the stream and be read as the next request.
    if (request.hasHeader("transfer-encoding"))
        throw HttpRequestRejected(400, "Bad Request", "Transfer-Encoding is not supported on requests");

    auto length = request.headers.find("content-length");
    if (length == request.headers.end()) return true;
    uint64_t size = 0;
    if (!parseLength(length->second, size))
        throw HttpRequestRejected(400, "Bad Request", "Invalid Content-Length: " + length->second);
    if (size > limits.maxBodyBytes)
        throw HttpRequestRejected(413, "Payload Too Large",
                                  "Request body too large (limit " + std::to_string(limits.maxBodyBytes) + " bytes)");
    bodyLength = size;
    return true;
}

bool readRequestBody(InputStream& input, const RequestLimits& limits, uint64_t length, std::string& body) {
    body.clear();
    // Reserves the full declared length before a byte arrives, so the length must already have
    // passed the maxBodyBytes check in parseRequestHead().
    body.reserve(static_cast<size_t>(length));
    // Each window ends where the sender has brought its share; the last share is what is left.
    ReadTimeLimit window(input, limits.bodyWindowMs);
    const uint64_t share = std::max<uint64_t>(limits.minBodyBytesPerWindow, 1);
    uint64_t windowStart = 0;
    char buffer[65536];
    while (body.size() < length) {
        // Never asks for more than the rest of this body, which leaves the bytes of a following
        // request in the stream.
        size_t want = static_cast<size_t>(std::min<uint64_t>(sizeof buffer, length - body.size()));
        int got = input.read(buffer, want);
        if (got <= 0) return false;
        body.append(buffer, static_cast<size_t>(got));
        // Counting restarts at the current size, so bytes beyond the share earn no credit for the
        // next window. With the default share of 65536, a body of 100000 bytes whose first 65536
        // have arrived gets a new window for the other 34464.
        if (body.size() - windowStart >= share) {
            windowStart = body.size();
            input.setReadTimeLimit(limits.bodyWindowMs);
        }
    }
    return true;
}

// Does both steps in one call, with the route's length check between them; it neither takes a
// share of bodyBudget nor lets a handler judge the head, as ioProcessingHandler() does.
bool parseRequestFrom(InputStream& input, const std::string& remoteAddress, const RequestLimits& limits,
                      Request& request) {
    uint64_t length = 0;
    if (!parseRequestHead(input, remoteAddress, limits, request, length)) return false;
    if (!request.hasHeader("content-length")) return true;
    if (limits.checkBodyLength) limits.checkBodyLength(request, length);
    return readRequestBody(input, limits, length, request.body);
}

}  // namespace ostrel
