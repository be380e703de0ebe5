// The TLS layer against the fake cloud over real TLS: which trust store judges the peer, and
// a read that waits for ever ends when another thread stops it.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "server/outbound/TlsConnection.h"
#include "support/FakeCloud.h"
#include "support/TestEnv.h"

namespace ostrel {
namespace {

using test::EnvOverride;
using test::FakeCloud;
using test::FakeReply;
using test::testCa;

// ASSERT macros cannot be used in a function that returns a value, so a failure is only recorded
// here. Callers must check the pointer before they use it.
std::unique_ptr<TlsClientContext> contextFor(const TlsTrust& trust) {
    TlsClientContext::Failure failure{};
    std::string detail;
    auto context = TlsClientContext::create(trust, failure, detail);
    EXPECT_TRUE(context) << detail;
    return context;
}

// Only the handshake wait is set. A test that wants to stop the connection from outside adds its
// own running flag and slot.
TlsEndpoint endpointOf(const FakeCloud& cloud) {
    TlsEndpoint endpoint;
    endpoint.host = "localhost";
    endpoint.port = cloud.port();
    endpoint.handshake.waitMs = 10000;
    return endpoint;
}

TEST(TlsConnection, AConfiguredCaFileReplacesTheOneSslCertFileNames) {
    const std::string ca = testCa().caFile.string();
    const std::string other = testCa().selfSignedCert.string();
    // sslCertFile is a label that the loop maps to a path, while caFile is a path, or empty for
    // none. Rows three and four show that a given caFile wins both ways: it opens the connection
    // despite a wrong variable and blocks it despite a right one. In the last row neither file
    // fits, but verification is off, so the connection opens.
    const struct {
        const char* sslCertFile;
        std::string caFile;
        bool verify;
        bool opens;
    } cases[] = {
        {"ca", "", true, true},
        {"other", "", true, false},
        {"other", ca, true, true},
        {"ca", other, true, false},
        {"other", other, false, true},
    };
    FakeCloud cloud;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.sslCertFile) + " / " + c.caFile);
        EnvOverride trust("SSL_CERT_FILE", std::string(c.sslCertFile) == "ca" ? ca : other);
        auto context = contextFor({c.caFile, c.verify});
        ASSERT_TRUE(context);
        TlsOpenFailure failure;
        auto connection = TlsConnection::open(*context, endpointOf(cloud), failure);
        EXPECT_EQ(connection != nullptr, c.opens);
        // A non-zero verify result shows that the certificate check ended the handshake, and not a
        // broken connection.
        if (!c.opens) {
            EXPECT_EQ(failure.step, TlsOpenFailure::Step::Handshake);
            EXPECT_NE(failure.verifyResult, 0);
        }
    }
}

TEST(TlsConnection, AMissingCaFileIsATrustStoreFailure) {
    TlsClientContext::Failure failure{};
    std::string detail;
    // No context comes back, so the two output arguments are the only account of what went wrong.
    EXPECT_FALSE(TlsClientContext::create({"/nonexistent/ca.pem", true}, failure, detail));
    EXPECT_EQ(failure, TlsClientContext::Failure::TrustStore);
    EXPECT_FALSE(detail.empty());
}

TEST(TlsConnection, AReadWithoutDeadlineEndsOnAStopOrAShutdown) {
    EnvOverride trust("SSL_CERT_FILE", testCa().caFile.string());
    auto context = contextFor({});
    ASSERT_TRUE(context);
    for (const bool byShutdown : {false, true}) {
        SCOPED_TRACE(byShutdown ? "shutdown" : "running flag");
        FakeCloud cloud;
        // The reply is held back before its first piece, so the client's read finds no byte and
        // has to wait.
        cloud.on("/held", [](const test::FakeRequest&) {
            FakeReply reply = FakeReply::http(200, "late");
            reply.stallBefore = 0;
            return reply;
        });
        // The flag and the slot are declared before the connection because the endpoint passes on
        // pointers to them, and locals are destroyed in reverse order.
        std::atomic<bool> running{true};
        SocketSlot slot;
        TlsEndpoint endpoint = endpointOf(cloud);
        endpoint.handshake.running = &running;
        endpoint.slot = &slot;
        TlsOpenFailure failure;
        auto connection = TlsConnection::open(*context, endpoint, failure);
        ASSERT_TRUE(connection);
        // No time limit is set here, so the read can end only through the flag or the socket.
        TlsWaits forever;
        forever.running = &running;
        TlsFault fault;
        ASSERT_TRUE(connection->writeAll("GET /held HTTP/1.0\r\nHost: localhost\r\n\r\n", forever, fault));
        // Makes sure that the request has arrived and the reply is being held before the stopper
        // runs.
        ASSERT_TRUE(cloud.waitForStall());
        // The stopper may run before the read has begun to wait. Both signals last, since the flag
        // stays false and the socket stays shut down, so the read must end in either order.
        std::thread stopper([&] {
            if (byShutdown) slot.shutdown();
            else running.store(false);
        });
        char buffer[64];
        size_t got = 0;
        const bool read = connection->read(buffer, sizeof buffer, got, forever, fault);
        stopper.join();
        EXPECT_FALSE(read);
        // Only the flag has to be reported as Stopped. For a shutdown the test asks just that the
        // read fails and leaves the kind open.
        if (!byShutdown) {
            EXPECT_EQ(fault.kind, TlsFault::Kind::Stopped);
        }
        // Emptied while the connection still exists, so that the slot does not outlast the socket
        // it refers to.
        slot.clear();
    }
}

}  // namespace
}  // namespace ostrel
