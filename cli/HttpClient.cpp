/*
 * Sends one HTTP/1.0 request per connection and hands back the body of the reply, as text or as
 * parsed JSON. The public calls build the request text and pass it to exchange, which checks the
 * host, connects, sends, then reads until the connection ends. The status line and headers are
 * dropped there, so callers can judge a reply only by its body. Calls share no state, and a failed
 * connection, a time-out or a reply that is not JSON reaches the caller as std::runtime_error.
 */
#include "cli/HttpClient.h"

#include <arpa/inet.h>

#include <chrono>
#include <stdexcept>

#include "cli/Json.h"
#include "platform/PosixSocket.h"

namespace ostrel::cli {
namespace {

constexpr int kConnectTimeoutMs = 10000;
constexpr int kIoTimeoutMs = 30000;
constexpr auto kExchangeLimit = std::chrono::seconds(120);
constexpr size_t kMaxResponseBytes = size_t{16} << 20;
const char* const kNoConnection = "Could not connect to ostrelsrv — is running?";

// Owns a connected socket of platform's connectTcp.
class Socket {
public:
    explicit Socket(int fd) : fd_(fd) {}
    ~Socket() { platform::closeSocket(fd_); }
    // A copy would close the same descriptor a second time, perhaps after the number had been
    // given to another file.
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    int fd() const { return fd_; }

private:
    int fd_;
};

// A connection within the connect time-out; sends and every receive bounded as well.
int connectWithTimeout(const std::string& host, uint16_t port) {
    platform::ConnectError error;
    int fd = platform::connectTcp(host, port, platform::ConnectWaits{kConnectTimeoutMs}, error);
    if (fd == platform::kNoSocket) {
        throw std::runtime_error(error.kind == platform::ConnectFailure::NoSocket ? "Failed to create socket" : kNoConnection);
    }
    platform::setReceiveTimeout(fd, kIoTimeoutMs);
    platform::setSendTimeout(fd, kIoTimeoutMs);
    return fd;
}

void sendAll(const Socket& s, const std::string& bytes) {
    size_t sent = 0;
    // A send may take only part of the bytes: if 4096 of 5000 go out, the next pass offers the
    // remaining 904. An interrupted send leaves the offset as it was and is retried.
    while (sent < bytes.size()) {
        ssize_t n = platform::sendSome(s.fd(), bytes.data() + sent, bytes.size() - sent);
        if (n < 0 && platform::isInterruptedError(platform::lastSocketError())) continue;
        if (n <= 0) return;  // a dead peer: whatever it answered is read below
        sent += static_cast<size_t>(n);
    }
}

std::string receiveAll(const Socket& s) {
    std::string response;
    char buffer[4096];
    auto start = std::chrono::steady_clock::now();
    for (;;) {
        ssize_t n = platform::receiveSome(s.fd(), buffer, sizeof buffer);
        if (n > 0) {
            // Tested before the append, so the buffer never passes the cap. Headers count too:
            // 16777216 bytes in all are accepted, one more throws.
            if (response.size() + static_cast<size_t>(n) > kMaxResponseBytes)
                throw std::runtime_error("ostrelsrv's reply is larger than 16 MiB");
            response.append(buffer, static_cast<size_t>(n));
            // The receive time-out starts anew with each piece, so a peer sending one byte every
            // 20 seconds would never reach it. This limit covers the whole reply and is tested as
            // each piece arrives.
            if (std::chrono::steady_clock::now() - start > kExchangeLimit)
                throw std::runtime_error("ostrelsrv did not finish its reply within 120 seconds");
            continue;
        }
        if (n < 0 && platform::isTimeoutError(platform::lastSocketError()))
            throw std::runtime_error("ostrelsrv did not answer within 30 seconds");
        return response;  // closed, or reset: the bytes so far are the reply
    }
}

std::string exchange(const std::string& host, uint16_t port, const std::string& request) {
    in_addr address{};
    // The parsed address is not used further; the call only restricts the host to dotted-decimal
    // IPv4, so a name such as "localhost" throws before a socket is opened.
    if (::inet_pton(AF_INET, host.c_str(), &address) != 1) throw std::runtime_error("Invalid host: " + host);
    Socket s(connectWithTimeout(host, port));
    sendAll(s, request);
    std::string response = receiveAll(s);
    // The first blank line ends the headers. In "HTTP/1.0 200 OK\r\n\r\n{}" it is found at 15, and
    // the body starts at 19. Without one, everything received is returned.
    size_t blank = response.find("\r\n\r\n");
    return blank == std::string::npos ? response : response.substr(blank + 4);
}

// A request with a JSON body.
std::string requestWithBody(const char* method, const std::string& host, const std::string& path,
                            const std::string& body) {
    // Content-Length is a count of bytes, not characters, which is what size() gives for UTF-8
    // text.
    return std::string(method) + " " + path + " HTTP/1.0\r\nHost: " + host +
           "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + body;
}

}  // namespace

std::string httpGet(const std::string& host, uint16_t port, const std::string& path) {
    return exchange(host, port, "GET " + path + " HTTP/1.0\r\nHost: " + host + "\r\nConnection: close\r\n\r\n");
}

std::string httpPost(const std::string& host, uint16_t port, const std::string& path, const std::string& body) {
    return exchange(host, port, requestWithBody("POST", host, path, body));
}

std::string httpPatch(const std::string& host, uint16_t port, const std::string& path, const std::string& body) {
    return exchange(host, port, requestWithBody("PATCH", host, path, body));
}

nlohmann::json parseReply(const std::string& body) {
    try {
        return parseJson(body);
    } catch (const nlohmann::json::parse_error&) {
        throw std::runtime_error("could not parse ostrelsrv response.\nRaw response: " + body);
    }
}

nlohmann::json postJson(const std::string& host, uint16_t port, const std::string& path, const std::string& body) {
    return parseReply(httpPost(host, port, path, body));
}

nlohmann::json patchJson(const std::string& host, uint16_t port, const std::string& path, const std::string& body) {
    return parseReply(httpPatch(host, port, path, body));
}

// Unlike parseReply, passes on the parser's own message without the raw reply.
nlohmann::json getJson(const std::string& host, uint16_t port, const std::string& path) {
    std::string body = httpGet(host, port, path);
    try {
        return parseJson(body);
    } catch (const nlohmann::json::parse_error& e) {
        throw std::runtime_error(e.what());
    }
}

}  // namespace ostrel::cli
