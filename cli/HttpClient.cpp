#include "cli/HttpClient.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <stdexcept>

#include "cli/Json.h"

namespace ostrel::cli {
namespace {

constexpr int kConnectTimeoutMs = 10000;
constexpr int kIoTimeoutMs = 30000;
constexpr auto kExchangeLimit = std::chrono::seconds(120);
constexpr size_t kMaxResponseBytes = size_t{16} << 20;
const char* const kNoConnection = "Could not connect to ostrelsrv — is running?";

class Socket {
public:
    Socket() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        if (fd_ < 0) throw std::runtime_error("Failed to create socket");
    }
    ~Socket() { ::close(fd_); }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    int fd() const { return fd_; }

private:
    int fd_;
};

void connectWithTimeout(const Socket& s, const sockaddr_in& address) {
    int flags = ::fcntl(s.fd(), F_GETFL);
    ::fcntl(s.fd(), F_SETFL, flags | O_NONBLOCK);
    int rc = ::connect(s.fd(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
    if (rc != 0) {
        if (errno != EINPROGRESS) throw std::runtime_error(kNoConnection);
        pollfd p{s.fd(), POLLOUT, 0};
        int ready;
        do ready = ::poll(&p, 1, kConnectTimeoutMs);
        while (ready < 0 && errno == EINTR);
        int soError = 0;
        socklen_t len = sizeof soError;
        if (ready <= 0 || ::getsockopt(s.fd(), SOL_SOCKET, SO_ERROR, &soError, &len) != 0 || soError != 0)
            throw std::runtime_error(kNoConnection);
    }
    ::fcntl(s.fd(), F_SETFL, flags);
    timeval tv{kIoTimeoutMs / 1000, 0};
    ::setsockopt(s.fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(s.fd(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

void sendAll(const Socket& s, const std::string& bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
        ssize_t n = ::send(s.fd(), bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;  // a dead peer: whatever it answered is read below
        sent += static_cast<size_t>(n);
    }
}

std::string receiveAll(const Socket& s) {
    std::string response;
    char buffer[4096];
    auto start = std::chrono::steady_clock::now();
    for (;;) {
        ssize_t n = ::recv(s.fd(), buffer, sizeof buffer, 0);
        if (n > 0) {
            if (response.size() + static_cast<size_t>(n) > kMaxResponseBytes)
                throw std::runtime_error("ostrelsrv's reply is larger than 16 MiB");
            response.append(buffer, static_cast<size_t>(n));
            if (std::chrono::steady_clock::now() - start > kExchangeLimit)
                throw std::runtime_error("ostrelsrv did not finish its reply within 120 seconds");
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            throw std::runtime_error("ostrelsrv did not answer within 30 seconds");
        return response;  // closed, or reset: the bytes so far are the reply
    }
}

std::string exchange(const std::string& host, uint16_t port, const std::string& request) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    if (::inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1)
        throw std::runtime_error("Invalid host: " + host);
    Socket s;
    connectWithTimeout(s, address);
    sendAll(s, request);
    std::string response = receiveAll(s);
    size_t blank = response.find("\r\n\r\n");
    return blank == std::string::npos ? response : response.substr(blank + 4);
}

}  // namespace

std::string httpGet(const std::string& host, uint16_t port, const std::string& path) {
    return exchange(host, port, "GET " + path + " HTTP/1.0\r\nHost: " + host + "\r\nConnection: close\r\n\r\n");
}

std::string httpPost(const std::string& host, uint16_t port, const std::string& path, const std::string& body) {
    return exchange(host, port,
                    "POST " + path + " HTTP/1.0\r\nHost: " + host +
                        "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                        "\r\nConnection: close\r\n\r\n" + body);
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

nlohmann::json getJson(const std::string& host, uint16_t port, const std::string& path) {
    std::string body = httpGet(host, port, path);
    try {
        return parseJson(body);
    } catch (const nlohmann::json::parse_error& e) {
        throw std::runtime_error(e.what());
    }
}

}  // namespace ostrel::cli
