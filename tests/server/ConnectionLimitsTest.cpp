// Connections that try to hold the server, requests that arrive under a foreign name and
// paths that would cut a file name short, through the real server.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/TestEnv.h"

namespace ostrel::test {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A plain TCP client to one address of this machine.
class RawClient {
public:
    // A failed connect does not throw; it is recorded for connected(), which tests check before
    // relying on the socket.
    explicit RawClient(int port, const std::string& address = "127.0.0.1") {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        ::inet_pton(AF_INET, address.c_str(), &a.sin_addr);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    ~RawClient() {
        if (fd_ >= 0) ::close(fd_);
    }
    // Not copyable, because two objects holding the same descriptor would both close it.
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    bool connected() const { return connected_; }
    // What the server has sent and no readReply has taken.
    const std::string& received() const { return received_; }
    bool send(const std::string& bytes) {
        return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
    }
    // True when the server has closed the connection (end of stream or reset).
    bool closedByServer(int waitMs = 0) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, waitMs) <= 0) return false;
        char buffer[4096];
        ssize_t n = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n > 0) received_.append(buffer, static_cast<size_t>(n));
        return n <= 0;
    }
    // Reads until one whole reply has arrived.
    HttpReply readReply(std::chrono::milliseconds timeout = 20s) {
        const auto end = Clock::now() + timeout;
        HttpReply reply;
        while (Clock::now() < end) {
            size_t used = 0;
            reply = parseReply(received_, &used);
            if (reply.ok) {
                received_.erase(0, used);
                return reply;
            }
            if (closedByServer(50) && !parseReply(received_).ok) break;
        }
        return parseReply(received_);
    }

private:
    int fd_ = -1;
    bool connected_ = false;
    std::string received_;
};

std::string get(const std::string& path, const std::string& host) {
    // Without a Connection header, HTTP/1.1 keeps the connection open, which lets a test hold it
    // and send again.
    return "GET " + path + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n";
}

ServerProcess::Options withConf(const std::string& conf) {
    ServerProcess::Options options;
    options.extraConf = conf;
    return options;
}

// GET / until it is not refused for want of a free connection (a closed connection frees its
// place a moment after the client sees the end), or 20 s have passed; the last reply.
HttpReply getOnceThereIsRoom(int port) {
    HttpReply reply;
    for (const auto end = Clock::now() + 20s; Clock::now() < end;) {
        reply = httpRequest(port, "GET", "/");
        if (reply.ok && reply.status != 503) break;
        std::this_thread::sleep_for(100ms);
    }
    return reply;
}

TEST(ConnectionLimits, SlowHeadOrBodyIsDroppedAtItsDeadlineWhileOthersAreServed) {
    ServerProcess server(withConf("REQUEST_HEAD_TIMEOUT_SEC=2\nREQUEST_BODY_WINDOW_SEC=2\n"));
    ASSERT_TRUE(server.start()) << server.stderrText();
    const std::string host = "127.0.0.1:" + std::to_string(server.port());
    struct Case {
        std::string start;   // sent at once
        std::string trickle; // then one byte now and then, never finishing the request
    };
    const Case cases[] = {
        {"GET / HTTP/1.1\r\n", "X"},
        {"PATCH /mgmt-api/runtime_properties HTTP/1.1\r\nHost: " + host + "\r\nContent-Length: 40000\r\n\r\n{", " "},
    };
    for (const Case& c : cases) {
        RawClient slow(server.port());
        ASSERT_TRUE(slow.connected());
        const auto started = Clock::now();
        ASSERT_TRUE(slow.send(c.start));
        bool closed = false;
        while (!closed && Clock::now() - started < 30s) {
            slow.send(c.trickle);
            HttpReply fresh = httpRequest(server.port(), "GET", "/");
            ASSERT_TRUE(fresh.ok) << fresh.raw;
            closed = slow.closedByServer(300);
        }
        EXPECT_TRUE(closed) << "the slow client was never dropped: " << c.start;
        EXPECT_GE(Clock::now() - started, 1500ms) << c.start;
    }
}

TEST(ConnectionLimits, ConnectionOverTheCapGets503AndIsClosed) {
    ServerProcess server(withConf("MAX_CONNECTIONS=3\n"));
    ASSERT_TRUE(server.start()) << server.stderrText();
    const std::string host = "127.0.0.1:" + std::to_string(server.port());
    std::vector<std::unique_ptr<RawClient>> held;
    for (int i = 0; i < 3; ++i) {
        held.push_back(std::make_unique<RawClient>(server.port()));
        ASSERT_TRUE(held.back()->send(get("/", host)));
        ASSERT_TRUE(held.back()->readReply().ok) << i;
    }
    RawClient over(server.port());
    ASSERT_TRUE(over.connected());
    HttpReply refused = over.readReply();
    ASSERT_EQ(refused.status, 503) << refused.raw;
    EXPECT_EQ(Json::parse(refused.body)["error"]["code"], "service_unavailable");
    EXPECT_TRUE(over.closedByServer(10000));
    // The held connections still work, and a freed place is taken again.
    ASSERT_TRUE(held[0]->send(get("/", host)));
    EXPECT_TRUE(held[0]->readReply().ok);
    held.pop_back();
    HttpReply again = getOnceThereIsRoom(server.port());
    EXPECT_TRUE(again.ok && again.status != 503) << again.raw;
}

std::string withLength(const std::string& requestLine, const std::string& host, uint64_t length) {
    return requestLine + " HTTP/1.1\r\nHost: " + host + "\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
}

// A route that reads its body and refuses one that is not JSON with 400, changing nothing.
const std::string kBodyRoute = "PATCH /mgmt-api/runtime_properties";
constexpr uint64_t kLargestBody = 64u * 1024u * 1024u;

TEST(RequestBodies, RefusedOrUnroutedRequestIsAnsweredBeforeItsBodyAndClosed) {
    ServerProcess server;
    ASSERT_TRUE(server.start()) << server.stderrText();
    const std::string host = "127.0.0.1:" + std::to_string(server.port());
    struct Case {
        std::string head;
        int status;
        std::string code;
    };
    const Case cases[] = {
        {withLength("POST /no/such/route", "evil.example", kLargestBody), 403, "forbidden"},
        {withLength(kBodyRoute, "evil.example", kLargestBody), 403, "forbidden"},
        {withLength("POST /no/such/route", host, kLargestBody), 404, "not_found"},
        {withLength("POST /mgmt-api/no-such-route", host, kLargestBody), 404, "not_found"},
    };
    for (const Case& c : cases) {
        // Sixteen at once, as many clients that each declare the largest body and send none of it.
        std::vector<std::unique_ptr<RawClient>> clients;
        for (int i = 0; i < 16; ++i) {
            clients.push_back(std::make_unique<RawClient>(server.port()));
            ASSERT_TRUE(clients.back()->send(c.head));
        }
        for (auto& client : clients) {
            HttpReply reply = client->readReply();
            ASSERT_EQ(reply.status, c.status) << c.head << reply.raw;
            EXPECT_EQ(Json::parse(reply.body)["error"]["code"], c.code) << c.head;
            EXPECT_TRUE(client->closedByServer(10000)) << c.head;
        }
    }
    EXPECT_EQ(httpRequest(server.port(), "GET", "/").status, 200);
}

TEST(RequestBodies, DripBelowTheRateIsCutOffAndItsSlotServesANewClient) {
    ServerProcess server(withConf("MAX_CONNECTIONS=20\nREQUEST_BODY_WINDOW_SEC=1\n"));
    ASSERT_TRUE(server.start()) << server.stderrText();
    const std::string host = "127.0.0.1:" + std::to_string(server.port());
    // Every slot held by a body that brings one byte now and then.
    std::vector<std::unique_ptr<RawClient>> drips;
    for (int i = 0; i < 20; ++i) {
        drips.push_back(std::make_unique<RawClient>(server.port()));
        ASSERT_TRUE(drips.back()->connected());
        ASSERT_TRUE(drips.back()->send(withLength(kBodyRoute, host, 1024 * 1024) + "{"));
    }
    std::vector<bool> closed(drips.size(), false);
    size_t open = drips.size();
    for (const auto end = Clock::now() + 20s; open > 0 && Clock::now() < end;) {
        for (size_t i = 0; i < drips.size(); ++i) {
            if (closed[i]) continue;
            drips[i]->send(" ");
            if (drips[i]->closedByServer(5)) {
                closed[i] = true;
                --open;
            }
        }
    }
    EXPECT_EQ(open, 0u) << "slow bodies were never cut off";
    for (const auto& drip : drips) EXPECT_EQ(drip->received(), "") << "a slow body was answered, not cut off";

    HttpReply fresh = getOnceThereIsRoom(server.port());
    EXPECT_EQ(fresh.status, 200) << fresh.raw;
}

TEST(RequestBodies, BodyBeyondTheBudgetGets503AndCloseWhileOthersAreServed) {
    ServerProcess server(withConf("REQUEST_BODY_BUDGET_MB=1\n"));
    ASSERT_TRUE(server.start()) << server.stderrText();
    const std::string host = "127.0.0.1:" + std::to_string(server.port());
    RawClient over(server.port());
    ASSERT_TRUE(over.send(withLength(kBodyRoute, host, 2 * 1024 * 1024)));
    HttpReply refused = over.readReply();
    ASSERT_EQ(refused.status, 503) << refused.raw;
    EXPECT_EQ(Json::parse(refused.body)["error"]["code"], "service_unavailable");
    EXPECT_TRUE(over.closedByServer(10000));

    RawClient within(server.port());
    ASSERT_TRUE(within.send(withLength(kBodyRoute, host, 1024 * 1024) + std::string(1024 * 1024, 'x')));
    EXPECT_EQ(within.readReply().status, 400);
}

// An IPv4 address of this machine that is not loopback, if it has one.
std::optional<std::string> lanAddress() {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return std::nullopt;
    std::optional<std::string> found;
    for (const ifaddrs* entry = list; entry != nullptr && !found; entry = entry->ifa_next) {
        // getifaddrs may list an interface without an address, so the null check has to come
        // before the family is read.
        if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) continue;
        const auto* in = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
        char text[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
        if (std::string(text).rfind("127.", 0) != 0) found = text;
    }
    ::freeifaddrs(list);
    return found;
}

TEST(HostCheck, ForeignHostThroughTheLanAddressIsRefused) {
    const std::optional<std::string> lan = lanAddress();
    if (!lan) GTEST_SKIP() << "this machine has no non-loopback IPv4 address";
    // Listens on all interfaces, which makes the server reachable through the LAN address.
    ServerProcess server(withConf("SERV_IP=0.0.0.0\n"));
    ASSERT_TRUE(server.start()) << server.stderrText();
    const std::string port = std::to_string(server.port());
    // Passing one byte less than the buffer keeps the last zero in place, so the name stays
    // terminated even if it is cut.
    char name[256] = {};
    ::gethostname(name, sizeof name - 1);
    struct Case {
        std::string host;
        bool allowed;
    };
    // The connection goes to the LAN address in each case and only the Host header differs. An own
    // address is accepted with the right port or with none, but refused with port 1.
    const Case cases[] = {
        {"evil.example", false},
        {"evil.example:" + port, false},
        {*lan + ":1", false},
        {*lan + ":" + port, true},
        {*lan, true},
        {std::string(name) + ":" + port, true},
        {"localhost:" + port, true},
    };
    for (const Case& c : cases) {
        RawClient client(server.port(), *lan);
        ASSERT_TRUE(client.connected());
        ASSERT_TRUE(client.send(get("/", c.host)));
        HttpReply reply = client.readReply();
        ASSERT_TRUE(reply.ok) << c.host;
        if (c.allowed) {
            EXPECT_EQ(reply.status, 200) << c.host << "\n" << reply.raw.substr(0, 300);
        } else {
            EXPECT_EQ(reply.status, 403) << c.host;
            EXPECT_EQ(Json::parse(reply.body)["error"]["code"], "forbidden") << c.host;
        }
    }
}

TEST(StaticPaths, NulByteInThePathIsNotFound) {
    ServerProcess server;
    ASSERT_TRUE(server.start()) << server.stderrText();
    writeFile(server.dir() / "webapp/assets/inner.txt", "inner");
    const std::string host = "127.0.0.1:" + std::to_string(server.port());
    RawClient plain(server.port());
    ASSERT_TRUE(plain.send(get("/assets/inner.txt", host)));
    // Shows that the file is served under its plain name, so the 404 below is due to the NUL byte
    // and not to a missing file.
    EXPECT_EQ(plain.readReply().body, "inner");
    RawClient cut(server.port());
    // The explicit length of 22 covers 17 characters of path, the NUL and the 4 of ".png". Without
    // it the string would end at the NUL and ask for the plain file again.
    ASSERT_TRUE(cut.send(get(std::string("/assets/inner.txt\0.png", 22), host)));
    HttpReply reply = cut.readReply();
    EXPECT_EQ(reply.status, 404) << reply.raw.substr(0, 300);
    EXPECT_NE(reply.body, "inner");
    EXPECT_NE(reply.header("content-type"), "image/png");
}

}  // namespace
}  // namespace ostrel::test
