/*
 * Checks outbound HTTPS, from splitting URLs and building request text to whole transfers over
 * TLS. The first tests call plain functions and compare exact strings. The later ones use a
 * fixture that runs a fake cloud on localhost and points SSL_CERT_FILE at the test CA: a test
 * registers a reply for a path, calls httpsGet or fetchToFile, then looks at the result and often
 * at the requests the cloud recorded. Certificate, connection and time-out failures are told apart
 * by their message.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <thread>

#include "server/outbound/CloudHosts.h"
#include "server/outbound/HttpsClient.h"
#include "support/FakeCloud.h"
#include "support/LoopbackListener.h"
#include "support/ShortDeadlines.h"
#include "support/TestEnv.h"

namespace ostrel {
namespace {

using test::CertMode;
using test::EnvOverride;
using test::FakeCloud;
using test::FakeReply;
using test::testCa;

TEST(ParseUrl, SchemeDecidesTheDefaultPortOnly) {
    struct Case {
        const char* url;
        const char* host;
        int port;
        const char* path;
    };
    // The query stays part of the path, and a missing path becomes "/". The port is read like a
    // leading number: "12ab" gives 12 and " 77" gives 77. With no digits at all, or a number too
    // large, the parser throws, as checked below.
    for (const Case& c : {Case{"http://example.com/a/b", "example.com", 80, "/a/b"},
                          Case{"example.com:8443/x/y?q=1&r=2", "example.com", 8443, "/x/y?q=1&r=2"},
                          Case{"https://example.com", "example.com", 443, "/"},
                          Case{"https://h:12ab/p", "h", 12, "/p"},
                          Case{"https://h: 77", "h", 77, "/"}}) {
        UrlParts parts = parseUrl(c.url);
        EXPECT_EQ(parts.host, c.host) << c.url;
        EXPECT_EQ(parts.port, c.port) << c.url;
        EXPECT_EQ(parts.path, c.path) << c.url;
    }
    EXPECT_THROW(parseUrl("https://h:ab/p"), std::invalid_argument);
    EXPECT_THROW(parseUrl("https://h:99999999999/p"), std::out_of_range);
}

TEST(GetRequest, ExactBytesAndRefusedFields) {
    EXPECT_EQ(buildGetRequest("cloud.example", "/a?b=1", ""), "GET /a?b=1 HTTP/1.0\r\nHost: cloud.example\r\n\r\n");
    // An offset of 4096 asks for everything from that byte on. An empty token, as in the case
    // above, leaves the Authorization line out.
    EXPECT_EQ(buildGetRequest("h", "/f", "tok", 4096),
              "GET /f HTTP/1.0\r\nHost: h\r\nAuthorization: Bearer tok\r\nRange: bytes=4096-\r\n\r\n");
    // A blank would split the request line, and a line break would let the path or host add header
    // lines of its own.
    for (auto [host, path] : {std::pair{"h", "/a b"}, std::pair{"h", "/a\r\nX: 1"}, std::pair{"h", "/a\n"},
                              std::pair{"h x", "/"}, std::pair{"h\r", "/"}, std::pair{"", "/"}}) {
        EXPECT_THROW(buildGetRequest(host, path, ""), std::invalid_argument) << path;
    }
    // The token is a credential, so the error about it must not repeat its text.
    try {
        buildGetRequest("h", "/", "secret\r\nX: 1");
        ADD_FAILURE() << "token with CR LF accepted";
    } catch (const std::invalid_argument& e) {
        EXPECT_EQ(std::string(e.what()).find("secret"), std::string::npos);
    }
}

TEST(HostSetting, HostOrHostAndPort) {
    EXPECT_EQ(parseHostSetting("cloud.example", "CLOUD_API_HOST").port, 443);
    // Blanks around the setting are trimmed, while the blank inside "a b:1" below is refused.
    HostPort hp = parseHostSetting(" localhost:8443 ", "CLOUD_API_HOST");
    EXPECT_EQ(hp.host, "localhost");
    EXPECT_EQ(hp.port, 8443);
    try {
        // The second argument is only the setting's name; the error quotes it so that the reader
        // knows which entry to fill in.
        parseHostSetting("", "CATALOG_PROXY_HOST");
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "CATALOG_PROXY_HOST is not set in conf/serv.conf");
    }
    // Ports run from 1 to 65535, so 0 and 65536 fall just outside on either side. Unlike in
    // parseUrl, text after a colon must be a whole valid number.
    for (const char* bad : {"h:0", "h:65536", "h:x", "h:", ":443", "a b:1", "h/x", "h:1:2"})
        EXPECT_THROW(parseHostSetting(bad, "CLOUD_API_HOST"), std::runtime_error) << bad;
}

// Each test gets a new fixture object, so the cloud's list of recorded requests starts empty.
class HttpsGet : public ::testing::Test {
protected:
    FakeCloud cloud_;
    EnvOverride trust_{"SSL_CERT_FILE", testCa().caFile.string()};
};

TEST_F(HttpsGet, SendsOneHttp10RequestAndReturnsTheBodyWhateverTheStatus) {
    // The reply is registered by path alone, and the request with a query string still finds it.
    // The 404 does not make httpsGet throw; the caller gets just the body.
    cloud_.on("/ostrel/api/x", [](const test::FakeRequest&) { return FakeReply::http(404, "{\"retcode\":7}"); });
    EXPECT_EQ(httpsGet("localhost", cloud_.port(), "/ostrel/api/x?a=%20b&c=d", "", HttpsTimeouts{}), "{\"retcode\":7}");
    EXPECT_EQ(httpsGet("localhost", cloud_.port(), "/ostrel/api/x", "tok", HttpsTimeouts{}), "{\"retcode\":7}");
    auto requests = cloud_.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].raw, "GET /ostrel/api/x?a=%20b&c=d HTTP/1.0\r\nHost: localhost\r\n\r\n");
    EXPECT_EQ(requests[1].raw, "GET /ostrel/api/x HTTP/1.0\r\nHost: localhost\r\nAuthorization: Bearer tok\r\n\r\n");
    EXPECT_EQ(cloud_.count("/ostrel/api/x"), 2);
}

TEST_F(HttpsGet, AReplyWithoutBlankLineIsReturnedWhole) {
    cloud_.on("/raw", [](const test::FakeRequest&) {
        FakeReply reply;
        // With no blank line there is no end of headers to cut at, so nothing may be dropped from
        // the text.
        reply.pieces = {"no header at all"};
        return reply;
    });
    EXPECT_EQ(httpsGet("localhost", cloud_.port(), "/raw", "", HttpsTimeouts{}), "no header at all");
}

TEST_F(HttpsGet, UntrustedOrWrongCertificatesAreRefusedBeforeAnyRequestByte) {
    struct Case {
        CertMode mode;
        bool trustTestCa;
    };
    // In the first two cases the test CA stays trusted, so the certificate itself must be the
    // reason for the refusal. In the third the Localhost certificate is presented while only
    // another one is trusted.
    for (Case c : {Case{CertMode::WrongHost, true}, Case{CertMode::SelfSigned, true},
                   Case{CertMode::Localhost, false}}) {
        cloud_.setCertMode(c.mode);
        // Trusting only another certificate replaces the trust store.
        EnvOverride trust("SSL_CERT_FILE", c.trustTestCa ? testCa().caFile.string() : testCa().selfSignedCert.string());
        const int failuresBefore = cloud_.handshakeFailures();
        try {
            httpsGet("localhost", cloud_.port(), "/ostrel/api/modelCatalog", "", HttpsTimeouts{});
            ADD_FAILURE() << "certificate accepted, mode " << static_cast<int>(c.mode);
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "HTTPS connection failed: localhost");
        }
        // The cloud counts a failed handshake on its own thread, perhaps after the client has
        // already thrown. This polls for up to 500 times 10 ms, or five seconds.
        for (int i = 0; i < 500 && cloud_.handshakeFailures() == failuresBefore; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_GT(cloud_.handshakeFailures(), failuresBefore);
    }
    // No request was recorded in any of the three cases, so the refusal came before the path or a
    // token could be sent.
    EXPECT_TRUE(cloud_.requests().empty());
}

TEST_F(HttpsGet, UnreachablePortFailsAsAConnection) {
    int closedPort = test::freeLoopbackPort();
    // The inner catch checks the message and rethrows, so EXPECT_THROW still sees the exception.
    // If nothing is thrown, EXPECT_THROW reports that.
    EXPECT_THROW(
        {
            try {
                httpsGet("localhost", closedPort, "/", "", HttpsTimeouts{});
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), "HTTPS connection failed: localhost");
                throw;
            }
        },
        std::runtime_error);
}

TEST_F(HttpsGet, SilentPeersTimeOutInHandshakeAndRead) {
    // A listener that never answers: the TCP connect succeeds, the handshake never does.
    {
        const test::LoopbackListener silent;
        try {
            // Only the middle value is short, and it bounds the handshake. The last one, shortened
            // in the second half of this test, bounds a read and leads to a different message.
            httpsGet("localhost", silent.port(), "/", "", HttpsTimeouts{10000, 500, 10000});
            ADD_FAILURE() << "handshake with a silent peer succeeded";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "HTTPS connection failed: localhost");
        }
    }

    // A reply that stops half-way: the read fails instead of ending the reply.
    cloud_.serveFile("/slow", std::string(1000, 's'), test::FileMode::Stall);
    try {
        httpsGet("localhost", cloud_.port(), "/slow", "", HttpsTimeouts{10000, 10000, 500});
        ADD_FAILURE() << "stalled read returned";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "HTTPS read timed out: localhost");
    }
    // Lets go of the held reply before the fixture is torn down.
    cloud_.releaseStall();
}

TEST_F(HttpsGet, AFileBodyOutlivesTheDeadlineWhileEveryWindowBringsItsBytes) {
    // Twenty bytes a window of 300 ms: far past one window, never too slow.
    HttpsTimeouts moving = test::shortDeadlines(300);
    // One byte within a window is enough to count as progress.
    moving.progressBytes = 1;
    const std::string body(60, 'b');
    FakeReply reply = FakeReply::http(200, body);
    const std::string text = reply.text();
    // The first piece is the header block alone, found by cutting the body's length off the end.
    // The body then follows as 60 pieces of one byte, and with pauses of 20 ms that takes about
    // 1.2 seconds, or four windows.
    reply.pieces = {text.substr(0, text.size() - body.size())};
    for (char c : body) reply.pieces.emplace_back(1, c);
    reply.pauseMs = 20;
    cloud_.on("/moving", [reply](const test::FakeRequest&) { return reply; });
    test::TempDir dir;
    FileTransfer transfer;
    transfer.url = cloud_.url("/moving");
    transfer.localPath = (dir / "f").string();
    transfer.timeouts = moving;
    // The count covers the body only, without the header bytes.
    EXPECT_EQ(fetchToFile(transfer).written, 60);
    EXPECT_EQ(test::readFile(dir / "f"), body);
}

}  // namespace
}  // namespace ostrel
