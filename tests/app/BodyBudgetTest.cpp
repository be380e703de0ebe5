// Request bodies through the server's own site share one budget: a body that does not fit
// beside those held is refused before it is read.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

#include "AppTestSupport.h"
#include "server/net/BodyBudget.h"
#include "server/net/HttpConnection.h"
#include "support/WaitUntil.h"

namespace ostrel {
namespace {

using LiveServer = apptest::SiteServer;
using nettest::TestClient;
using nettest::wireReply;

std::string withLength(const std::string& requestLine, uint64_t length, const std::string& headers = "") {
    return requestLine + " HTTP/1.1\r\n" + headers + "Content-Length: " + std::to_string(length) + "\r\n\r\n";
}

// The server's site with a budget of its own, which the test can watch.
class BodyBudgetTest : public nettest::WebAppTest {
protected:
    static constexpr uint64_t kBudget = 1000;
    void SetUp() override {
        WebAppTest::SetUp();
        budget_ = std::make_shared<BodyBudget>(kBudget);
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

TEST_F(BodyBudgetTest, BodiesBeyondTheBudgetGet503AndCloseWhileOthersProceed) {
    const std::string overBudget =
        wireReply("HTTP/1.1 503 Service Unavailable", "application/json",
                  "{\"error\":{\"code\":\"service_unavailable\",\"httpStatus\":503,\"message\":\"Too many request "
                  "bodies in flight\"}}");
    TestClient held(live_->port());
    held.send(withLength(kBodyRoute, 700) + std::string(10, 'x'));
    ASSERT_TRUE(test::waitUntil([&] { return budget_->inUse() == 700; }));

    TestClient refused(live_->port());
    refused.send(withLength(kBodyRoute, 301));
    EXPECT_EQ(refused.readReplyBytes(), overBudget);
    EXPECT_TRUE(refused.closedByServer());

    TestClient fits(live_->port());
    fits.send(withLength(kBodyRoute, 300) + std::string(300, 'x'));
    EXPECT_EQ(fits.readReply().status, 400);

    held.send(std::string(690, 'x'));
    EXPECT_EQ(held.readReply().status, 400);
    ASSERT_TRUE(test::waitUntil([&] { return budget_->inUse() == 0; }));

    TestClient whole(live_->port());
    whole.send(withLength(kBodyRoute, kBudget) + std::string(kBudget, 'x'));
    EXPECT_EQ(whole.readReply().status, 400);
    TestClient never(live_->port());
    never.send(withLength(kBodyRoute, kBudget + 1));
    EXPECT_EQ(never.readReplyBytes(), overBudget);
    EXPECT_TRUE(never.closedByServer());
}

}  // namespace
}  // namespace ostrel
