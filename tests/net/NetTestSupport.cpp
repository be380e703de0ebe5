/*
 * Runs a TcpServer on loopback and talks to it through plain sockets. In the client, receiveMore
 * is the one place that reads the socket: it appends to pending_ and sets eof_, while the public
 * readers call it in slices of at most 50 ms until their condition or deadline is met. The fixture
 * and the log capture change settings of the whole process, so their effect reaches the server's
 * threads too.
 */
#include "NetTestSupport.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <thread>

#include "server/foundation/Logger.h"
#include "server/net/HttpConnection.h"
#include "server/net/TunnelPorts.h"

namespace ostrel::nettest {

TestClient::TestClient(int port, bool asTunnel) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (asTunnel) {
        // The port in the address is still 0, so the kernel picks one here. That makes the local
        // port known, and recorded, before the server can see the connection.
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("bind failed");
        tunnelPorts::record(localPort(), port);
    }
    a.sin_port = htons(static_cast<uint16_t>(port));
    // A refused connection does not throw; it leaves fd_ at -1, which connected() reports.
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

TestClient::~TestClient() {
    if (fd_ >= 0) ::close(fd_);
}

int TestClient::localPort() const {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) return 0;
    return ntohs(a.sin_port);
}

void TestClient::send(const std::string& bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
        // MSG_NOSIGNAL makes a write to a closed connection return an error instead of raising
        // SIGPIPE, which would end the test process. A partial write continues from the bytes
        // already sent.
        ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return;
        sent += static_cast<size_t>(n);
    }
}

void TestClient::shutdownSending() { ::shutdown(fd_, SHUT_WR); }

bool TestClient::receiveMore(int timeoutMs) {
    if (eof_) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) <= 0) return false;
    char buf[65536];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    // An orderly close (0) and a socket error such as a reset (-1) both count as end of stream. A
    // time-out also returns false but leaves eof_ unset, which is how callers tell them apart.
    if (n <= 0) {
        eof_ = true;
        return false;
    }
    pending_.append(buf, static_cast<size_t>(n));
    return true;
}

std::string TestClient::readUntilClose(int timeoutMs) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!eof_ && std::chrono::steady_clock::now() < deadline) receiveMore(50);
    std::string all;
    all.swap(pending_);
    return all;
}

std::string TestClient::readReplyBytes(int timeoutMs) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        size_t consumed = 0;
        // Parsing restarts from the first pending byte each round, since a reply may arrive in
        // pieces; consumed then tells where it ends.
        test::HttpReply r = test::parseReply(pending_, &consumed);
        // A reply without a length runs to the end of the stream.
        bool bounded = !r.header("content-length").empty() || r.header("transfer-encoding") == "chunked";
        if (r.ok && (bounded || eof_)) {
            std::string bytes = pending_.substr(0, consumed);
            pending_.erase(0, consumed);
            return bytes;
        }
        // Tested after the parse, so a reply completed by the last bytes before the close is still
        // returned.
        if (eof_ || std::chrono::steady_clock::now() >= deadline) return {};
        receiveMore(50);
    }
}

test::HttpReply TestClient::readReply(int timeoutMs) {
    std::string bytes = readReplyBytes(timeoutMs);
    if (bytes.empty()) return {};
    return test::parseReply(bytes);
}

bool TestClient::received(size_t count, int timeoutMs) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (pending_.size() < count && !eof_ && std::chrono::steady_clock::now() < deadline) receiveMore(50);
    return pending_.size() >= count;
}

bool TestClient::closedByServer(int timeoutMs) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!eof_ && std::chrono::steady_clock::now() < deadline) receiveMore(50);
    // Unread bytes make this false even after a close, so a test has to read the expected replies
    // first.
    return eof_ && pending_.empty();
}

void TestClient::resetConnection() {
    // Lingering switched on with a time of zero makes close drop the connection with a reset.
    linger l{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    ::close(fd_);
    // Keeps the destructor from closing the same number again, which may belong to another socket
    // by then.
    fd_ = -1;
}

LiveServer::LiveServer(TcpPeerHandler handler, TcpServerOptions options) {
    if (!handler) {
        // Static because the handler refers to it without capturing it and runs long after this
        // constructor has returned.
        static const HttpSite emptySite;
        handler = [](Peer* peer) { HttpServ(peer, emptySite); };
    }
    // Another process can take the port between the lookup and start(), so a failed start is
    // repeated with a newly chosen port, up to 20 times.
    for (int attempt = 0; attempt < 20; ++attempt) {
        port_ = test::freeLoopbackPort();
        server_ = TcpServer::create("127.0.0.1", static_cast<uint16_t>(port_), options);
        // Passed without a move, because a further attempt needs the handler again.
        server_->setPeerHandler(handler);
        try {
            server_->start();
            return;
        } catch (const std::exception&) {
            server_.reset();
        }
    }
    throw std::runtime_error("no free loopback port");
}

LiveServer::~LiveServer() {
    if (server_) server_->stop();
}

void WebAppTest::SetUp() {
    // The snapshot must come before the update, or TearDown would put the test's own values back.
    saved_ = settingsSnapshot();
    fs::create_directories(webRoot());
    updateSettings([this](ServerSettings& s) {
        s.WEBAPP_FILE_PATH = webRoot().string();
        s.WEBAPP_PUBLIC_PATH = "";
        s.SERV_IP = "127.0.0.1";
        s.OSTREL_EXPORT = false;
    });
}

void WebAppTest::TearDown() {
    ServerSettings saved = saved_;
    updateSettings([&saved](ServerSettings& s) { s = saved; });
}

void WebAppTest::writeWeb(const std::string& rel, const std::string& bytes) {
    fs::path p = webRoot() / rel;
    fs::create_directories(p.parent_path());
    test::writeFile(p, bytes);
}

void WebAppTest::setExport(bool on) {
    updateSettings([on](ServerSettings& s) { s.OSTREL_EXPORT = on; });
}

LogCapture::LogCapture(int level) : savedLevel_(logThreshold()) {
    file_ = std::tmpfile();
    setLogOutput(file_);
    setLogLevel(level);
}

LogCapture::~LogCapture() {
    setLogLevel(savedLevel_);
    setLogOutput(stdout);
    // The file stays open: a connection thread that is just finishing may still write to it.
}

std::string LogCapture::text() const {
    std::fflush(file_);
    // The position is at the end of what was written, so it gives the size of the text.
    long end = std::ftell(file_);
    std::string out(static_cast<size_t>(end), '\0');
    std::rewind(file_);
    size_t n = std::fread(out.data(), 1, out.size(), file_);
    out.resize(n);
    // Reading moved the shared position; going back to the end lets later log lines follow the
    // earlier ones.
    std::fseek(file_, 0, SEEK_END);
    return out;
}

std::string wireReply(const std::string& statusLine, const std::string& contentType, const std::string& body) {
    return statusLine + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nContent-Type: " + contentType +
           "\r\nConnection: keep-alive\r\n\r\n" + body;
}

}  // namespace ostrel::nettest
