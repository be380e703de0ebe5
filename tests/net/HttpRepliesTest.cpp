/*
 * Checks the exact bytes that the reply functions put on a connection, and the flags they leave on
 * it. A reply goes out either whole through sendResponse, or as a head from beginChunked, chunks
 * from writeChunk and a last chunk from endChunked. responseSent and chunkedOpen on the connection
 * record how far that got, and they must change only when the bytes were really written.
 */
#include <gtest/gtest.h>

#include "server/net/HttpReplies.h"
#include "server/net/HttpRequestHandler.h"
#include "server/net/IOException.h"
#include "server/net/MemoryStreams.h"

namespace ostrel {
namespace {

class Replies : public ::testing::Test {
protected:
    MemoryInputStream in_{""};
    MemoryOutputStream out_;
    // Holds pointers to both streams, so it has to stay declared after them: members are built in
    // order and destroyed in reverse.
    HttpRequestHandler conn_{WebAppSettings{}, nullptr, &in_, &out_};
};

TEST_F(Replies, EmptyReplyIsFourLines) {
    sendResponse(conn_, Response{});
    EXPECT_EQ(out_.bytes, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: keep-alive\r\n\r\n");
    // With no body there is no second write.
    EXPECT_EQ(out_.writes, 1);
    EXPECT_TRUE(conn_.responseSent);
}

TEST_F(Replies, HeadersFollowTheirByteOrder) {
    Response r;
    r.headers["x-lower"] = "1";
    r.setBody("{}");
    r.headers["Content-Type"] = "application/json";
    // This is a different key from the Content-Length that goes with the body, because names are
    // compared with their case. Both lines go out, and upper-case names sort before lower-case
    // ones; Connection is added after them all.
    r.headers["content-length"] = "99";
    r.headers["Allow"] = "GET";
    sendResponse(conn_, r);
    EXPECT_EQ(out_.bytes,
              "HTTP/1.1 200 OK\r\nAllow: GET\r\nContent-Length: 2\r\nContent-Type: application/json\r\n"
              "content-length: 99\r\nx-lower: 1\r\nConnection: keep-alive\r\n\r\n{}");
    EXPECT_EQ(out_.writes, 2);  // head, then body
}

TEST_F(Replies, LowerCaseContentLengthDoesNotReplaceTheWrittenOne) {
    Response r;
    r.headers["content-length"] = "5";
    // Set directly and not through setBody, so the length is worked out by sendResponse and
    // written after the caller's own headers.
    r.body = "hello";
    sendResponse(conn_, r);
    EXPECT_EQ(out_.bytes, "HTTP/1.1 200 OK\r\ncontent-length: 5\r\nContent-Length: 5\r\nConnection: keep-alive\r\n\r\nhello");
}

TEST_F(Replies, ChunkedStream) {
    Response r;
    r.headers["X-Accel-Buffering"] = "no";
    r.headers["Content-Type"] = "text/event-stream";
    r.headers["Cache-Control"] = "no-cache";
    beginChunked(conn_, r);
    EXPECT_TRUE(conn_.responseSent);
    EXPECT_TRUE(conn_.chunkedOpen);
    // 26 letters give the hexadecimal size 1a.
    writeChunk(conn_, "abcdefghijklmnopqrstuvwxyz");
    // Must write nothing, because a chunk of size zero would end the stream for the client.
    writeChunk(conn_, "");
    // 21 bytes for the event line and 15 for the data line with its blank line make 36, or 24 in
    // hexadecimal.
    writeChunk(conn_, sseEvent("message.delta", "{\"a\":1}"));
    endChunked(conn_);
    EXPECT_FALSE(conn_.chunkedOpen);
    EXPECT_EQ(out_.bytes,
              "HTTP/1.1 200 OK\r\nCache-Control: no-cache\r\nContent-Type: text/event-stream\r\n"
              "X-Accel-Buffering: no\r\nTransfer-Encoding: chunked\r\nConnection: keep-alive\r\n\r\n"
              "1a\r\nabcdefghijklmnopqrstuvwxyz\r\n"
              "24\r\nevent: message.delta\ndata: {\"a\":1}\n\n\r\n"
              "0\r\n\r\n");
}

TEST_F(Replies, ErrorBodies) {
    EXPECT_EQ(buildErrorBody("not_found", "Unknown endpoint: /x", 404),
              "{\"error\":{\"code\":\"not_found\",\"httpStatus\":404,\"message\":\"Unknown endpoint: /x\"}}");
    // A status of zero or below leaves httpStatus out of the body.
    EXPECT_EQ(buildErrorBody("c", "m", 0), "{\"error\":{\"code\":\"c\",\"message\":\"m\"}}");
    EXPECT_EQ(buildErrorBody("c", "m", -1), "{\"error\":{\"code\":\"c\",\"message\":\"m\"}}");
    EXPECT_EQ(buildErrorBody("c", "모델 \"x\"", 400),
              "{\"error\":{\"code\":\"c\",\"httpStatus\":400,\"message\":\"모델 \\\"x\\\"\"}}");
    // Invalid UTF-8 throws here, whereas EventStreamWriter replaces it.
    EXPECT_ANY_THROW(buildErrorBody("c", "bad \xff", 400));
}

TEST_F(Replies, JsonErrorKeepsTheReasonPhrase) {
    Response r;
    // Only the status number is set; the reason keeps the Response's default, hence "409 OK".
    sendJsonError(conn_, r, 409, "nuvik_inferring", "busy");
    const std::string body = "{\"error\":{\"code\":\"nuvik_inferring\",\"httpStatus\":409,\"message\":\"busy\"}}";
    EXPECT_EQ(out_.bytes, "HTTP/1.1 409 OK\r\nContent-Length: " + std::to_string(body.size()) +
                              "\r\nContent-Type: application/json\r\nConnection: keep-alive\r\n\r\n" + body);
}

TEST_F(Replies, LineBreaksNeverReachAHeader) {
    // One change for each place a line break could enter the head: a header value, a header name
    // and the reason.
    for (auto change : std::vector<std::function<void(Response&)>>{
             [](Response& r) { r.headers["X-Name"] = "a\r\nSet-Cookie: x"; },
             [](Response& r) { r.headers["X\nY"] = "v"; },
             [](Response& r) { r.reason = "OK\r\n"; },
         }) {
        Response r;
        change(r);
        EXPECT_THROW(sendResponse(conn_, r), std::invalid_argument);
        EXPECT_THROW(beginChunked(conn_, r), std::invalid_argument);
        // The fixture's stream and connection are shared by all three rows, so this also shows
        // that the check comes before the first write.
        EXPECT_EQ(out_.bytes, "");
        EXPECT_FALSE(conn_.responseSent);
    }
}

TEST(RepliesFailure, FailedWriteLeavesTheReplyUnsent) {
    MemoryInputStream in("");
    // Ten bytes cannot hold the head, so the first write fails.
    MemoryOutputStream out(10);
    HttpRequestHandler conn(WebAppSettings{}, nullptr, &in, &out);
    Response r;
    r.setBody("body");
    EXPECT_THROW(sendResponse(conn, r), IOException);
    // The flag stays false, which lets a caller tell that no reply went out.
    EXPECT_FALSE(conn.responseSent);
}

}  // namespace
}  // namespace ostrel
