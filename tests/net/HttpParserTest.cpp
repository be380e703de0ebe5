/*
 * Feeds request bytes to parseRequestFrom through memory streams and checks the three ways it can
 * end. It returns true with a filled Request, returns false when the stream ends before a request
 * is complete, or throws for input it refuses. One stream may hold several requests, so each call
 * must stop exactly where its request ends.
 */
#include <gtest/gtest.h>

#include "server/net/HttpExceptions.h"
#include "server/net/HttpRequestParser.h"
#include "server/net/MemoryStreams.h"

namespace ostrel {
namespace {

// With expectOk false the stream is expected to end too early. An exception from the parser is not
// caught here and fails the calling test.
Request parseOne(const std::string& bytes, bool expectOk = true) {
    MemoryInputStream in(bytes, 3);  // small reads, as a slow client sends
    Request r;
    EXPECT_EQ(parseRequestFrom(in, "10.0.0.9", RequestLimits{}, r), expectOk) << bytes;
    return r;
}

TEST(HttpParser, RequestLineAndTarget) {
    // Tabs and runs of spaces both separate the words, and words after the version are ignored.
    // The target is split at its first question mark, so the second one stays in the query, and
    // %20 is not decoded.
    Request r = parseOne("POST\t/a%20b?b?c  HTTP/1.1 extra words\r\n\r\n");
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, "/a%20b?b?c");
    EXPECT_EQ(r.path, "/a%20b");
    EXPECT_EQ(r.query, "b?c");
    EXPECT_EQ(r.version, "HTTP/1.1");
    EXPECT_EQ(r.remoteAddress, "10.0.0.9");
    EXPECT_GT(r.receivedAtMs, 0);
    // A bare line feed ends a line too, and neither the method's case nor the version is checked.
    EXPECT_EQ(parseOne("get / x\n\n").method, "get");
    EXPECT_EQ(parseOne("GET /x HTTP/1.1\r\n\r\n").query, "");
}

TEST(HttpParser, HeadersAreTrimmedLowerCasedAndReplaced) {
    Request r = parseOne(
        "GET / HTTP/1.1\r\nX-Test:  a b \r\nno colon here\r\nx-TEST: second\r\n"
        "Empty:\r\n:nameless\r\nHost: h:80\r\n\r\n");
    // The four are x-test, empty, the nameless one and host: the line without a colon is skipped,
    // and x-TEST replaces X-Test.
    EXPECT_EQ(r.headers.size(), 4u);
    EXPECT_EQ(r.header("x-test"), "second");
    EXPECT_EQ(r.header("empty"), "");
    EXPECT_EQ(r.header(""), "nameless");
    EXPECT_EQ(r.header("host"), "h:80");
    EXPECT_EQ(parseOne("GET / HTTP/1.1\r\nX-Test:  a b \r\n\r\n").header("x-test"), "a b");
}

TEST(HttpParser, BodyIsReadByContentLengthOnly) {
    // The next request starts right after the fifth body byte, so reading one byte more or less
    // would spoil it.
    MemoryInputStream in("POST /a HTTP/1.1\r\nContent-Length: 5\r\n\r\nhelloGET /b HTTP/1.1\r\n\r\n", 2);
    Request r;
    ASSERT_TRUE(parseRequestFrom(in, "", RequestLimits{}, r));
    EXPECT_EQ(r.body, "hello");
    ASSERT_TRUE(parseRequestFrom(in, "", RequestLimits{}, r));
    EXPECT_EQ(r.path, "/b");
    // The same Request object is used again, so the old body must not survive.
    EXPECT_EQ(r.body, "");
    EXPECT_FALSE(parseRequestFrom(in, "", RequestLimits{}, r));

    EXPECT_EQ(parseOne("POST / HTTP/1.1\r\nContent-Length: 0\r\n\r\n").body, "");
    EXPECT_EQ(parseOne("POST / HTTP/1.1\r\nContent-Length:  007 \r\n\r\n1234567").body, "1234567");
    parseOne("POST / HTTP/1.1\r\nContent-Length: 5\r\n\r\nabc", false);
}

TEST(HttpParser, EndOfStreamBeforeOrInsideARequest) {
    // One empty line before a request is skipped, but a second one ends the parse with false, even
    // though a full request follows.
    for (const char* bytes : {"", "\r\n", "\r\n\r\nGET / HTTP/1.1\r\n\r\n", "GET / HTTP/1.1\r\nHost: x\r\n",
                              "GET / HTTP/1.1"}) {
        parseOne(bytes, false);
    }
    EXPECT_EQ(parseOne("\r\nGET /x HTTP/1.1\r\n\r\n").path, "/x");
}

TEST(HttpParser, MalformedRequestLine) {
    MemoryInputStream in("GET /only-two\r\n\r\n");
    Request r;
    try {
        parseRequestFrom(in, "", RequestLimits{}, r);
        FAIL();
    } catch (const HttpRequestRejected&) {
        // Listed first so that an HttpRequestRejected fails the test whether or not it derives
        // from the class caught below.
        FAIL() << "not a limit";
    } catch (const HttpBadRequestException& e) {
        EXPECT_STREQ(e.what(), "Malformed request line: GET /only-two");
    }
}

TEST(HttpParser, LimitsFollowTheHandlersSettings) {
    RequestLimits tight;
    tight.maxLineBytes = 30;
    tight.maxHeaderLines = 2;
    tight.maxBodyBytes = 4;
    // 5 + 16 + 9 = 30 bytes, exactly the limit; the line ending is not counted.
    const std::string line30 = "GET /" + std::string(16, 'a') + " HTTP/1.1";
    struct Case {
        std::string bytes;
        int status;  // 0: accepted
    };
    // A line that is too long gives 414 for the request line and 431 for a header: "X: " with 27
    // more bytes is 30 and passes, with 28 it is refused. The same 431 answers a third header
    // line. A length of 5 exceeds the body limit of 4 and gives 413, while a length that is not
    // plain digits gives 400.
    const Case cases[] = {
        {line30 + "\r\n\r\n", 0},
        {line30 + "\n\n", 0},
        {"GET /" + std::string(17, 'a') + " HTTP/1.1\r\n\r\n", 414},
        {"\r\n" + line30 + "x\r\n\r\n", 414},
        {"GET / H\r\nA: 1\r\nB: 2\r\n\r\n", 0},
        {"GET / H\r\nA: 1\r\nB: 2\r\nC: 3\r\n\r\n", 431},
        {"GET / H\r\nX: " + std::string(27, 'x') + "\r\n\r\n", 0},
        {"GET / H\r\nX: " + std::string(28, 'x') + "\r\n\r\n", 431},
        {"GET / H\r\n" + std::string(40, '\r') + "\n\r\n", 431},
        {"GET / H\r\nContent-Length: 4\r\n\r\nabcd", 0},
        {"GET / H\r\nContent-Length: 5\r\n\r\nabcde", 413},
        {"GET / H\r\nContent-Length: +4\r\n\r\nabcd", 400},
        {"GET / H\r\nContent-Length: 0x4\r\n\r\nabcd", 400},
        {"GET / H\r\nContent-Length:\r\n\r\n", 400},
        {"GET / H\r\nTransfer-Encoding: x\r\n\r\n", 400},
    };
    for (const Case& c : cases) {
        MemoryInputStream in(c.bytes);
        Request r;
        // Both outcomes are compared with the row's status, so a row that should fail but parses
        // is caught as well as the reverse.
        try {
            EXPECT_TRUE(parseRequestFrom(in, "", tight, r)) << c.bytes;
            EXPECT_EQ(c.status, 0) << c.bytes;
        } catch (const HttpRequestRejected& e) {
            EXPECT_EQ(e.status, c.status) << c.bytes;
        }
    }
}

}  // namespace
}  // namespace ostrel
