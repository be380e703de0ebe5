// Who may reach what, through the real server: the management API only from this computer,
// tunnel connections only to "/v1/", browser requests only from the server's own origin.
#include <gtest/gtest.h>
#include <unistd.h>

#include "AppTestSupport.h"
#include "server/net/AccessControl.h"
#include "server/net/HttpConnection.h"
#include "server/net/PeerOverride.h"
#include "server/net/TunnelPorts.h"

namespace ostrel {
namespace {

using LiveServer = apptest::SiteServer;
using nettest::TestClient;
using nettest::wireReply;

// The buffer is zeroed and gethostname is given one byte less than its size, so the result stays
// terminated even when a long name is cut off. If the call fails, the name is empty.
std::string hostName() {
    char name[256] = {};
    ::gethostname(name, sizeof name - 1);
    return name;
}

// The message goes into the JSON unescaped, so it must hold no quotes or backslashes. Replies are
// compared byte for byte, which makes the key order and the missing spaces part of the check.
std::string forbidden(const std::string& message) {
    return wireReply("HTTP/1.1 403 Forbidden", "application/json",
                     "{\"error\":{\"code\":\"forbidden\",\"httpStatus\":403,\"message\":\"" + message + "\"}}");
}

// Runs two live servers over the same site, so that one request can be judged for a local and for
// a network peer. Both really accept loopback connections; only the peer address that the request
// handling sees differs.
class Access : public nettest::WebAppTest {
protected:
    void SetUp() override {
        WebAppTest::SetUp();
        writeWeb("index.html", "home");
        updateSettings([](ServerSettings& s) { s.SERV_IP = "10.1.2.3"; });
        local_ = std::make_unique<LiveServer>();
        // The same server as a remote client on the network would reach it.
        remote_ = std::make_unique<LiveServer>([](Peer* peer) {
            // The override lives on the stack of the connection handler for as long as HttpServ
            // runs, so the replaced address holds for every request on the connection.
            PeerOverride remote(peer, "192.168.1.20", 40000);
            HttpServ(&remote, serverSite());
        });
    }
    void TearDown() override {
        // Both servers stop before the base fixture is torn down, in reverse of SetUp, so none is
        // still serving while the fixture goes away.
        local_.reset();
        remote_.reset();
        WebAppTest::TearDown();
    }
    // Status line and body of one request.
    std::string ask(int port, const std::string& method, const std::string& path, const std::string& headers) {
        // Each call opens a connection of its own. The headers must be empty or whole lines that
        // each end in CRLF, because the blank line that closes the head is added right after them.
        TestClient client(port);
        client.send(method + " " + path + " HTTP/1.1\r\n" + headers + "\r\n");
        return client.readReplyBytes();
    }
    std::string hostHeader(int port) const { return "Host: 127.0.0.1:" + std::to_string(port) + "\r\n"; }

    std::unique_ptr<LiveServer> local_;
    std::unique_ptr<LiveServer> remote_;
};

const std::string kMgmtOnlyHere = "The management API is only available on this computer";
const std::string kNotFoundMgmt =
    "{\"error\":{\"code\":\"not_found\",\"httpStatus\":404,\"message\":\"Unknown endpoint: /mgmt-api/no-such-route\"}}";

TEST_F(Access, ManagementOnlyForLoopbackPeers) {
    int remote = remote_->port();
    EXPECT_EQ(ask(remote, "GET", "/mgmt-api/cli/status", ""), forbidden(kMgmtOnlyHere));
    // Naming the server's own address as Host does not help: the peer address decides for the
    // management API.
    EXPECT_EQ(ask(remote, "POST", "/mgmt-api/cli/shutdown", "Host: 10.1.2.3\r\n"), forbidden(kMgmtOnlyHere));
    // Pages and the inference API stay reachable from the network under the server's own
    // names; a foreign Host is refused from the network too (a rebinding page in a browser there).
    EXPECT_EQ(test::parseReply(ask(remote, "GET", "/", "Host: 10.1.2.3\r\n")).body, "home");
    EXPECT_EQ(ask(remote, "GET", "/", "Host: box.example\r\n"), forbidden("Unknown Host refused"));
    // The 503 comes from the inference service being switched off, which shows that the request
    // got past the access check.
    EXPECT_EQ(test::parseReply(ask(remote, "GET", "/v1/nuvikes", "")).status, 503);

    // A route that does not exist is asked for on purpose: its own 404 proves that access was
    // granted without running any management action.
    std::string here = ask(local_->port(), "GET", "/mgmt-api/no-such-route", hostHeader(local_->port()));
    EXPECT_EQ(test::parseReply(here).body, kNotFoundMgmt);
}

TEST_F(Access, TunnelConnectionsReachOnlyTheInferenceApi) {
    // The second argument makes this a tunnel connection. Its peer address is loopback all the
    // same, so the refusals below can only come from the tunnel mark.
    TestClient tunnel(local_->port(), true);
    const std::string refused = forbidden("Only the inference API is reachable through the tunnel");
    tunnel.send("GET /mgmt-api/cli/status HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    EXPECT_EQ(tunnel.readReplyBytes(), refused);
    tunnel.send("GET / HTTP/1.1\r\n\r\n");
    EXPECT_EQ(tunnel.readReplyBytes(), refused);
    // The cloud's own Host and Origin pass on "/v1/".
    tunnel.send("GET /v1/nuvikes HTTP/1.1\r\nHost: cloud.example\r\nOrigin: https://cloud.example\r\n\r\n");
    // The same kind of foreign Host gets 403 on an ordinary connection, so a 503 here means that
    // the Host and Origin checks were passed over for the tunnel.
    EXPECT_EQ(test::parseReply(tunnel.readReplyBytes()).status, 503);
    // The mark stays with the connection until it closes.
    tunnel.send("GET /mgmt-api/no-such-route HTTP/1.1\r\n\r\n");
    EXPECT_EQ(tunnel.readReplyBytes(), refused);
    // Its accept took the record: the next connection from this computer is a local one.
    TestClient here(local_->port());
    here.send("GET /mgmt-api/no-such-route HTTP/1.1\r\n\r\n");
    EXPECT_EQ(test::parseReply(here.readReplyBytes()).body, kNotFoundMgmt);
}

TEST_F(Access, ForeignOriginsAndHostsAreRefused) {
    int port = local_->port();
    std::string p = std::to_string(port);
    struct Case {
        std::string headers;
        std::string refusal;  // empty: allowed
    };
    const Case cases[] = {
        {"", ""},
        {"Host: 127.0.0.1\r\n", ""},
        {"Host: localhost:" + p + "\r\n", ""},
        {"Host: LOCALHOST\r\n", ""},
        {"Host: 10.1.2.3:" + p + "\r\n", ""},
        {"Host: evil.example\r\n", "Unknown Host refused"},
        {"Host: evil.example:" + p + "\r\n", "Unknown Host refused"},
        {"Host: localhost:1\r\n", "Unknown Host refused"},
        {"Host: localhost.evil.example\r\n", "Unknown Host refused"},
        {"Host: [::1]:" + p + "\r\n", ""},
        {"Host: [::1]:1\r\n", "Unknown Host refused"},
        {"Host: " + hostName() + ":" + p + "\r\n", ""},
        {"Host: 127.0.0.1:" + p + ":" + p + "\r\n", "Unknown Host refused"},
        {"Origin: http://localhost:" + p + "\r\n", ""},
        {"Origin: http://127.0.0.1:" + p + "\r\n", ""},
        {"Origin: http://10.1.2.3:" + p + "\r\n", ""},
        {"Origin: http://evil.example\r\n", "Cross-origin request refused"},
        {"Origin: http://localhost:1\r\n", "Cross-origin request refused"},
        {"Origin: http://localhost\r\n", "Cross-origin request refused"},
        {"Origin: https://localhost:" + p + "\r\n", "Cross-origin request refused"},
        {"Origin: null\r\n", "Cross-origin request refused"},
    };
    for (const Case& c : cases) {
        for (const char* path : {"/", "/mgmt-api/cli/status", "/v1/nuvikes"}) {
            std::string reply = ask(port, "GET", path, c.headers);
            if (c.refusal.empty()) {
                // An allowed request is only required not to be 403, since the three paths have
                // different answers of their own, such as 503 for "/v1/" while the service is off.
                EXPECT_NE(test::parseReply(reply).status, 403) << c.headers << path;
            } else {
                EXPECT_EQ(reply, forbidden(c.refusal)) << c.headers << path;
            }
        }
    }
    // A foreign Origin is refused from the network too.
    EXPECT_EQ(ask(remote_->port(), "GET", "/", "Origin: http://evil.example\r\n"),
              forbidden("Cross-origin request refused"));
}

std::string notFound(const std::string& path) {
    return wireReply("HTTP/1.1 404 Not Found", "application/json",
                     "{\"error\":{\"code\":\"not_found\",\"httpStatus\":404,\"message\":\"Unknown endpoint: " + path +
                         "\"}}");
}

// Builds the head alone. The caller appends the body, so a test can declare more bytes than it
// sends.
std::string withLength(const std::string& requestLine, uint64_t length, const std::string& headers = "") {
    return requestLine + " HTTP/1.1\r\n" + headers + "Content-Length: " + std::to_string(length) + "\r\n\r\n";
}

// Access and the route are judged on the head: what goes no further never has its body read.
TEST_F(Access, RefusedOrUnroutedRequestIsAnsweredBeforeItsBodyAndClosed) {
    enum class From { Here, Network, Tunnel };
    struct Case {
        From from;
        bool exportOn;
        std::string requestLine;
        std::string headers;
        std::string reply;
    };
    const std::string tunnelOnly = "Only the inference API is reachable through the tunnel";
    // Export is on in the "/v1/" rows that must get past the 503 gate to the route check; the PUT
    // row shows that the method is part of the match. The last row does have a route: its declared
    // 67108864 bytes are within the general limit, but over the 50MB that this route names, so the
    // length header alone decides.
    const Case cases[] = {
        {From::Here, false, "POST /mgmt-api/nuvikCreate", "Host: evil.example\r\n", forbidden("Unknown Host refused")},
        {From::Here, true, "POST /v1/nuvik", "Host: evil.example\r\n", forbidden("Unknown Host refused")},
        {From::Here, false, "POST /mgmt-api/nuvikCreate", "Origin: http://evil.example\r\n",
         forbidden("Cross-origin request refused")},
        {From::Network, false, "POST /mgmt-api/nuvikCreate", "", forbidden(kMgmtOnlyHere)},
        {From::Tunnel, false, "POST /mgmt-api/nuvikCreate", "", forbidden(tunnelOnly)},
        {From::Here, false, "POST /no/such/route", "", notFound("/no/such/route")},
        {From::Here, false, "POST /mgmt-api/no-such-route", "", notFound("/mgmt-api/no-such-route")},
        {From::Here, true, "PUT /v1/nuvik", "", notFound("/v1/nuvik")},
        {From::Here, false, "POST /v1/nuvik", "",
         wireReply("HTTP/1.1 503 Service Unavailable", "application/json",
                   "{\"error\":{\"code\":\"inference_service_down\",\"message\":\"Inference service is not active. "
                   "Run 'ostrel up' to activate.\"}}")},
        {From::Here, true, "POST /v1/nuvik/x/files/big.bin", "",
         wireReply("HTTP/1.1 400 Bad Request", "application/json",
                   "{\"error\":{\"code\":\"bad_request\",\"httpStatus\":400,\"message\":\"file too large (max 50MB)\"}}")},
    };
    for (const Case& c : cases) {
        setExport(c.exportOn);
        // A tunnel case uses the local server too; what sets it apart is the mark given to the
        // client below.
        const int port = c.from == From::Network ? remote_->port() : local_->port();
        TestClient client(port, c.from == From::Tunnel);
        // The largest body a request may declare, of which only 1000 bytes are ever sent.
        client.send(withLength(c.requestLine, 64u * 1024u * 1024u, c.headers) + std::string(1000, '{'));
        // A server that waited for the whole body would not answer here, as the remaining bytes
        // never come.
        EXPECT_EQ(client.readReplyBytes(), c.reply) << c.requestLine << " " << c.headers;
        // The connection has to close: body bytes that were not read would otherwise be taken for
        // the next request line.
        EXPECT_TRUE(client.closedByServer()) << c.requestLine << " " << c.headers;
    }
    // Without a body nothing is left unread, and the connection goes on.
    TestClient client(local_->port());
    // Two requests in one send: a refused one without a body, and an unrouted one that declares a
    // length of 0. Neither leaves bytes behind, so both are answered in order and the connection
    // also takes a third.
    client.send("GET /mgmt-api/cli/status HTTP/1.1\r\nHost: evil.example\r\n\r\n" + withLength("POST /nowhere", 0));
    EXPECT_EQ(client.readReplyBytes(), forbidden("Unknown Host refused"));
    EXPECT_EQ(client.readReplyBytes(), notFound("/nowhere"));
    client.send("GET /nowhere HTTP/1.1\r\n\r\n");
    EXPECT_EQ(client.readReplyBytes(), notFound("/nowhere"));
}

TEST(AccessRules, LoopbackAddresses) {
    for (const char* a : {"127.0.0.1", "127.1.2.3", "::1", "::ffff:127.0.0.1"}) EXPECT_TRUE(isLoopbackAddress(a)) << a;
    for (const char* a : {"", "10.0.0.1", "1127.0.0.1", "::2", "::ffff:10.0.0.1"}) EXPECT_FALSE(isLoopbackAddress(a)) << a;
    // Only a literal address parsed whole: names and short or other-radix forms that merely
    // begin like one are not.
    for (const char* a : {"127.255.255.254", "0:0:0:0:0:0:0:1", "::ffff:127.9.8.7", "::ffff:7f00:1"})
        EXPECT_TRUE(isLoopbackAddress(a)) << a;
    for (const char* a : {"127.0.0.1.evil.example", "127.1", "127.0.0.1x", "127.0.0.1.", "127.0.0.01", "0x7f.0.0.1",
                          "2130706433", "127.0.0.1:80", " 127.0.0.1", "127.0.0.1 ", "127..0.1", "::ffff:127.0.0.1.evil",
                          "::127.0.0.1", "::1%lo", "[::1]", "128.0.0.1", "localhost"})
        EXPECT_FALSE(isLoopbackAddress(a)) << a;
}

// Host and Origin values as a rebinding page would send them, judged for a loopback peer on
// port 9080 of a server whose SERV_IP is 10.1.2.3.
TEST(AccessRules, OnlyLiteralLoopbackAddressesAndLocalhostAreOwnNames) {
    // The rules are called directly, without sockets, so the port is fixed and the values can be
    // literals.
    const ConnectionOrigin loopback{"127.0.0.1", 50000, 9080, "10.1.2.3"};
    const struct {
        const char* header;
        const char* value;
        bool own;
    } cases[] = {
        {"host", "127.0.0.1", true},
        {"host", "127.0.0.1:9080", true},
        {"host", "127.3.4.5:9080", true},
        {"host", "localhost:9080", true},
        {"host", "[::1]", true},
        {"host", "[::1]:9080", true},
        {"host", "::1", true},
        {"host", "[::ffff:127.0.0.1]:9080", true},
        {"host", "10.1.2.3:9080", true},
        {"host", "127.0.0.1.evil.example", false},
        {"host", "127.0.0.1.evil.example:9080", false},
        {"host", "127.1", false},
        {"host", "127.1:9080", false},
        {"host", "127.0.0.1x", false},
        {"host", "127.0.0.1x:9080", false},
        {"host", "127.0.0.1.:9080", false},
        {"host", "2130706433:9080", false},
        {"host", "0x7f000001", false},
        {"host", "[127.0.0.1]:9080", false},
        {"host", "[::1].evil.example", false},
        {"host", "[::2]:9080", false},
        {"host", "::1:9080", false},
        {"host", "localhost.evil.example", false},
        {"origin", "http://127.0.0.1:9080", true},
        {"origin", "http://localhost:9080", true},
        {"origin", "http://127.0.0.1.evil.example:9080", false},
        {"origin", "http://127.1:9080", false},
        {"origin", "http://127.0.0.1x:9080", false},
    };
    for (const auto& c : cases) {
        for (const char* path : {"/mgmt-api/cli/status", "/v1/nuvikes", "/"}) {
            Request request;
            request.path = path;
            request.headers[c.header] = c.value;
            std::optional<std::string> refusal = accessRefusal(request, loopback);
            if (c.own) {
                // The refusal is dereferenced only when the expectation fails, and then it holds a
                // value.
                EXPECT_FALSE(refusal) << c.header << ": " << c.value << " " << path << ": " << *refusal;
            } else {
                // An empty optional equals no string, so a foreign value that is let through fails
                // here as well.
                EXPECT_EQ(refusal, std::string(std::string(c.header) == "host" ? "Unknown Host refused"
                                                                                : "Cross-origin request refused"))
                    << c.header << ": " << c.value << " " << path;
            }
        }
    }
}

// Records are counted for each pair of client port and server port, not kept as a set: two equal
// records allow two claims. Every record made here is claimed or withdrawn, so none is left for a
// later connection.
TEST(AccessRules, EachTunnelRecordIsTakenByOneAccept) {
    tunnelPorts::record(50001, 9080);
    tunnelPorts::record(50001, 9080);
    tunnelPorts::record(50002, 9080);
    tunnelPorts::withdraw(50002, 9080);
    // A claim that does not match must not use up a record, or one of the two claims that follow
    // would fail.
    EXPECT_FALSE(tunnelPorts::claim(50001, 9081));  // a connection to another port
    EXPECT_TRUE(tunnelPorts::claim(50001, 9080));
    EXPECT_TRUE(tunnelPorts::claim(50001, 9080));
    EXPECT_FALSE(tunnelPorts::claim(50001, 9080));
    EXPECT_FALSE(tunnelPorts::claim(50002, 9080));
    // Withdrawing an absent record must neither fail nor leave something that can be claimed.
    tunnelPorts::withdraw(50003, 9080);  // nothing to withdraw
    EXPECT_FALSE(tunnelPorts::claim(50003, 9080));
}

}  // namespace
}  // namespace ostrel
