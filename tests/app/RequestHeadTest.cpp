// Requests judged on their head through the server's own site: one that is refused or that
// no route takes is answered before its body is read, and bodies share one budget.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

#include "AppTestSupport.h"
#include "server/net/BodyBudget.h"
#include "server/net/HttpConnection.h"
#include "server/net/PeerOverride.h"

namespace ostrel {
namespace {

using LiveServer = apptest::SiteServer;
using nettest::TestClient;
using nettest::wireReply;

// The pieces are pasted into the JSON unescaped, so code and message must hold no quotes or
// backslashes. Field order and spacing count, because the tests compare whole replies as text.
std::string jsonError(const std::string& statusLine, const std::string& code, int status, const std::string& message) {
    return wireReply(statusLine, "application/json",
                     "{\"error\":{\"code\":\"" + code + "\",\"httpStatus\":" + std::to_string(status) +
                         ",\"message\":\"" + message + "\"}}");
}

std::string forbidden(const std::string& message) {
    return jsonError("HTTP/1.1 403 Forbidden", "forbidden", 403, message);
}

std::string notFound(const std::string& path) {
    return jsonError("HTTP/1.1 404 Not Found", "not_found", 404, "Unknown endpoint: " + path);
}

// Builds the head alone: the length is declared but no body is added, so a caller can promise more
// than it sends. A header passed in must bring its own line end, or Content-Length would run into
// it.
std::string withLength(const std::string& requestLine, uint64_t length, const std::string& headers = "") {
    return requestLine + " HTTP/1.1\r\n" + headers + "Content-Length: " + std::to_string(length) + "\r\n\r\n";
}

// Waits until `done` holds or 10 s have passed.
template <typename Condition>
bool waitFor(Condition done) {
    // A steady clock keeps the limit right when the system time is changed. The condition is tried
    // before the deadline is looked at, so one that already holds returns at once.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// Runs two servers over the same site and settings. They differ only in the peer the site is
// shown, so a differing answer comes from where the request seems to originate.
class HeadJudgement : public nettest::WebAppTest {
protected:
    void SetUp() override {
        WebAppTest::SetUp();
        updateSettings([](ServerSettings& s) { s.SERV_IP = "10.1.2.3"; });
        local_ = std::make_unique<LiveServer>();
        remote_ = std::make_unique<LiveServer>([](Peer* peer) {
            PeerOverride remote(peer, "192.168.1.20", 40000);
            HttpServ(&remote, serverSite());
        });
    }
    void TearDown() override {
        // The servers go first, while what the base fixture set up still stands.
        local_.reset();
        remote_.reset();
        WebAppTest::TearDown();
    }

    std::unique_ptr<LiveServer> local_;
    std::unique_ptr<LiveServer> remote_;
};

// A server that waited for the declared body would have nothing to answer, since the rest never
// comes. Getting the exact reply therefore shows that the head alone decided it.
TEST_F(HeadJudgement, RefusedOrUnroutedRequestIsAnsweredBeforeItsBodyAndClosed) {
    enum class From { Here, Network, Tunnel };
    struct Case {
        From from;
        bool exportOn;
        std::string requestLine;
        std::string headers;
        std::string reply;
    };
    const std::string tunnelOnly = "Only the inference API is reachable through the tunnel";
    // The rows also fix which check wins: a foreign Host is refused on the inference route even
    // with the export on. In the last row the declared 67,108,864 bytes exceed the route's own
    // 50MB limit, so Content-Length is enough to refuse it.
    const Case cases[] = {
        {From::Here, false, "POST /mgmt-api/nuvikCreate", "Host: evil.example\r\n", forbidden("Unknown Host refused")},
        {From::Here, true, "POST /v1/nuvik", "Host: evil.example\r\n", forbidden("Unknown Host refused")},
        {From::Here, false, "POST /mgmt-api/nuvikCreate", "Origin: http://evil.example\r\n",
         forbidden("Cross-origin request refused")},
        {From::Network, false, "POST /mgmt-api/nuvikCreate", "",
         forbidden("The management API is only available on this computer")},
        {From::Tunnel, false, "POST /mgmt-api/nuvikCreate", "", forbidden(tunnelOnly)},
        {From::Here, false, "POST /no/such/route", "", notFound("/no/such/route")},
        {From::Here, false, "POST /mgmt-api/no-such-route", "", notFound("/mgmt-api/no-such-route")},
        {From::Here, true, "PUT /v1/nuvik", "", notFound("/v1/nuvik")},
        {From::Here, false, "POST /v1/nuvik", "",
         wireReply("HTTP/1.1 503 Service Unavailable", "application/json",
                   "{\"error\":{\"code\":\"inference_service_down\",\"message\":\"Inference service is not active. "
                   "Run 'ostrel up' to activate.\"}}")},
        {From::Here, true, "POST /v1/nuvik/x/files/big.bin", "",
         jsonError("HTTP/1.1 400 Bad Request", "bad_request", 400, "file too large (max 50MB)")},
    };
    for (const Case& c : cases) {
        // Set anew for each row, on servers that are already running, so no row inherits the
        // switch from the one before.
        setExport(c.exportOn);
        const int port = c.from == From::Network ? remote_->port() : local_->port();
        // Tunnel rows use the local server too; only the second argument tells them apart from the
        // Here rows.
        TestClient client(port, c.from == From::Tunnel);
        // The largest body a request may declare, of which only 1000 bytes are ever sent.
        client.send(withLength(c.requestLine, 64u * 1024u * 1024u, c.headers) + std::string(1000, '{'));
        EXPECT_EQ(client.readReplyBytes(), c.reply) << c.requestLine << " " << c.headers;
        // The unread body would otherwise be taken for the start of the next request, so the
        // connection cannot be kept.
        EXPECT_TRUE(client.closedByServer()) << c.requestLine << " " << c.headers;
    }
    // Without a body nothing is left unread, and the connection goes on.
    TestClient client(local_->port());
    // Both requests go out in one send. The first has no Content-Length and the second declares 0,
    // so the refusal leaves the stream at a request boundary and the second can be answered in
    // turn.
    client.send("GET /mgmt-api/cli/status HTTP/1.1\r\nHost: evil.example\r\n\r\n" + withLength("POST /nowhere", 0));
    EXPECT_EQ(client.readReplyBytes(), forbidden("Unknown Host refused"));
    EXPECT_EQ(client.readReplyBytes(), notFound("/nowhere"));
    // Sent only after both replies were read, which shows the connection outlives the 404 as well.
    client.send("GET /nowhere HTTP/1.1\r\n\r\n");
    EXPECT_EQ(client.readReplyBytes(), notFound("/nowhere"));
}

// The server's site with a budget of its own, which the test can watch.
class BodyBudgetTest : public nettest::WebAppTest {
protected:
    static constexpr uint64_t kBudget = 1000;
    void SetUp() override {
        WebAppTest::SetUp();
        budget_ = std::make_shared<BodyBudget>(kBudget);
        // The site is copied so that the small budget stays out of the shared one. The handler
        // captures the pointer by value, which keeps the copy alive while the server can still
        // call it.
        auto site = std::make_shared<HttpSite>(serverSite());
        site->limits.bodyBudget = budget_;
        live_ = std::make_unique<LiveServer>([site](Peer* peer) { HttpServ(peer, *site); });
    }
    void TearDown() override {
        live_.reset();
        WebAppTest::TearDown();
    }

    std::shared_ptr<BodyBudget> budget_;
    std::unique_ptr<LiveServer> live_;
};

// A route that reads its body and refuses one that is not JSON with 400, changing nothing.
const std::string kBodyRoute = "PATCH /mgmt-api/runtime_properties";

// The sums run along the edge of 1000: with 700 held, 301 more would make 1001 and is refused,
// while 300 makes exactly 1000 and is admitted.
TEST_F(BodyBudgetTest, BodiesBeyondTheBudgetGet503AndCloseWhileOthersProceed) {
    const std::string overBudget = jsonError("HTTP/1.1 503 Service Unavailable", "service_unavailable", 503,
                                             "Too many request bodies in flight");
    TestClient held(live_->port());
    // Ten of 700 bytes keep this request unfinished. The budget must then show 700, not 10,
    // because the declared length is what counts.
    held.send(withLength(kBodyRoute, 700) + std::string(10, 'x'));
    // Without this wait the next request could be judged before the 700 are taken, and would then
    // fit.
    ASSERT_TRUE(waitFor([&] { return budget_->inUse() == 700; }));

    TestClient refused(live_->port());
    refused.send(withLength(kBodyRoute, 301));
    EXPECT_EQ(refused.readReplyBytes(), overBudget);
    EXPECT_TRUE(refused.closedByServer());

    TestClient fits(live_->port());
    fits.send(withLength(kBodyRoute, 300) + std::string(300, 'x'));
    // The 400 comes from the route after it has read the body, so here it means the budget let the
    // request in.
    EXPECT_EQ(fits.readReply().status, 400);

    // 10 + 690 completes the declared 700, and the held request can finish.
    held.send(std::string(690, 'x'));
    EXPECT_EQ(held.readReply().status, 400);
    // The client may see its reply before the server gives the bytes back, and the next request
    // needs the whole budget.
    ASSERT_TRUE(waitFor([&] { return budget_->inUse() == 0; }));

    TestClient whole(live_->port());
    whole.send(withLength(kBodyRoute, kBudget) + std::string(kBudget, 'x'));
    EXPECT_EQ(whole.readReply().status, 400);
    TestClient never(live_->port());
    // 1001 exceeds even an empty budget, so no wait is needed for the previous body to be given
    // back.
    never.send(withLength(kBodyRoute, kBudget + 1));
    EXPECT_EQ(never.readReplyBytes(), overBudget);
    EXPECT_TRUE(never.closedByServer());
}

}  // namespace
}  // namespace ostrel
