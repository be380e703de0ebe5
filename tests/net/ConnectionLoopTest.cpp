// The request loop over memory streams: what it answers for the exceptions that escape a
// handler, and when it ends the connection.
#include <gtest/gtest.h>

#include "NetTestSupport.h"
#include "server/net/HttpConnection.h"
#include "server/net/HttpExceptions.h"
#include "server/net/HttpReplies.h"
#include "server/net/IOException.h"
#include "server/net/MemoryStreams.h"

namespace ostrel {
namespace {

using nettest::wireReply;

// Answers each path with the matching behaviour.
class ScriptedHandler : public HttpRequestHandler {
public:
    using HttpRequestHandler::HttpRequestHandler;
    // Only the last branch returns normally; the others leave by an exception, so what the client
    // then gets is decided by ioProcessingHandler.
    void handle(HttpRequestHandler& connection, const Request& request, Response& response) override {
        const std::string& p = request.path;
        if (p == "/bad") throw HttpBadRequestException("bad input");
        if (p == "/missing") throw HttpNotFoundException("no such thing");
        if (p == "/denied") throw HttpForbiddenException("not yours");
        if (p == "/other") throw std::logic_error("broken");
        // The reply is already on the wire when this throws. The loop must then add no 500 of its
        // own: the test expects the empty 200 followed directly by the next reply.
        if (p == "/late") {
            sendResponse(connection, response);
            throw std::runtime_error("after the reply");
        }
        if (p == "/io") throw IOException("write failed: Broken pipe", 32);
        // An int is not a std::exception, so a catch for that type does not see it, and the test
        // expects it to leave the loop unchanged.
        if (p == "/strange") throw 42;
        response.setBody("ok " + p);
        sendResponse(connection, response);
    }
};

// Plays the input as one whole connection and returns every reply byte. An exception that escapes
// the loop passes through and the output is lost, so tests of that case build the streams
// themselves.
std::string run(const std::string& input) {
    MemoryInputStream in(input);
    MemoryOutputStream out;
    ScriptedHandler handler(WebAppSettings{}, nullptr, &in, &out);
    ioProcessingHandler(handler);
    return out.bytes;
}

// For "/next" the body is "ok /next", eight bytes, so the head carries Content-Length: 8.
std::string okReply(const std::string& path) {
    std::string body = "ok " + path;
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: keep-alive\r\n\r\n" +
           body;
}

TEST(ConnectionLoop, EscapedExceptionsAreAnsweredAndTheConnectionGoesOn) {
    struct Case {
        const char* path;
        std::string reply;
    };
    // A plain std::exception becomes a 500 that carries its what() text, so such a text reaches
    // the client.
    const Case cases[] = {
        {"/bad", wireReply("HTTP/1.1 400 Bad Request", "text/plain", "bad input")},
        {"/missing", wireReply("HTTP/1.1 404 Not Found", "text/plain", "no such thing")},
        {"/denied", wireReply("HTTP/1.1 403 Forbidden", "text/plain", "not yours")},
        {"/other", wireReply("HTTP/1.1 500 Internal Server Error", "text/plain", "broken")},
        {"/late", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: keep-alive\r\n\r\n"},
    };
    // The second request in the same input shows that the loop survived the first: without its
    // reply the comparison fails.
    for (const Case& c : cases) {
        EXPECT_EQ(run(std::string("GET ") + c.path + " HTTP/1.1\r\n\r\nGET /next HTTP/1.1\r\n\r\n"),
                  c.reply + okReply("/next"))
            << c.path;
    }
}

TEST(ConnectionLoop, ConnectionFailuresEndTheLoop) {
    MemoryInputStream in("GET /io HTTP/1.1\r\n\r\nGET /next HTTP/1.1\r\n\r\n");
    MemoryOutputStream out;
    ScriptedHandler handler(WebAppSettings{}, nullptr, &in, &out);
    EXPECT_THROW(ioProcessingHandler(handler), IOException);
    // No 500 is attempted, since the exception reports that the connection itself failed.
    EXPECT_EQ(out.bytes, "");
    EXPECT_EQ(handler.lastRequest, "GET /io");

    MemoryInputStream in2("GET /strange HTTP/1.1\r\n\r\nGET /next HTTP/1.1\r\n\r\n");
    // The output stream is shared with the first half; the check below works because that half
    // left it empty.
    ScriptedHandler handler2(WebAppSettings{}, nullptr, &in2, &out);
    EXPECT_THROW(ioProcessingHandler(handler2), int);
    EXPECT_EQ(out.bytes, "");
}

TEST(ConnectionLoop, KeepAliveRules) {
    // An HTTP/1.0 request ends the connection after one reply, although that reply still says
    // keep-alive.
    EXPECT_EQ(run("GET /a HTTP/1.0\r\n\r\nGET /b HTTP/1.1\r\n\r\n"), okReply("/a"));
    // The word close counts anywhere in the comma-separated list, not just as the whole value.
    EXPECT_EQ(run("GET /a HTTP/1.1\r\nConnection: upgrade, close\r\n\r\nGET /b HTTP/1.1\r\n\r\n"), okReply("/a"));
    EXPECT_EQ(run("GET /a HTTP/1.1\r\nConnection: keep-alive\r\n\r\nGET /b HTTP/1.1\r\n\r\n"),
              okReply("/a") + okReply("/b"));
    // The version is compared with its case, so "http/1.0" is not taken for HTTP/1.0 and the
    // connection stays open.
    EXPECT_EQ(run("GET /a http/1.0\r\n\r\nGET /b HTTP/1.1\r\n\r\n"), okReply("/a") + okReply("/b"));
}

TEST(ConnectionLoop, LastRequestDescribesTheConnection) {
    MemoryInputStream in("GET /a?q=1 HTTP/1.1\r\n\r\n");
    MemoryOutputStream out;
    ScriptedHandler handler(WebAppSettings{}, nullptr, &in, &out);
    EXPECT_EQ(handler.lastRequest, "(요청 없음)");
    ioProcessingHandler(handler);
    // The query is left out, and the Korean suffix says that the loop is waiting for the next
    // request. A request that fails, like /io above, never gets that suffix.
    EXPECT_EQ(handler.lastRequest, "GET /a (이후 다음 요청 대기 중)");
}

TEST(ConnectionLoop, BaseHandlerAnswersNotFound) {
    MemoryInputStream in("GET /x HTTP/1.1\r\n\r\n");
    MemoryOutputStream out;
    HttpRequestHandler handler(WebAppSettings{}, nullptr, &in, &out);
    ioProcessingHandler(handler);
    EXPECT_EQ(out.bytes, wireReply("HTTP/1.1 404 Not Found", "text/plain", "Not Found"));
}

TEST(ConnectionLoop, AttributesAreNamedValues) {
    MemoryInputStream in("");
    MemoryOutputStream out;
    HttpRequestHandler handler(WebAppSettings{}, nullptr, &in, &out);
    EXPECT_FALSE(handler.hasAttribute("enable_cache"));
    // Reading a missing attribute throws, so callers have to ask hasAttribute first or use
    // attributeAs.
    EXPECT_THROW(handler.attribute("enable_cache"), std::out_of_range);
    handler.setAttribute("enable_cache", false);
    handler.setAttribute("enable_cache", true);
    EXPECT_TRUE(std::any_cast<bool>(handler.attribute("enable_cache")));
    // The stored type must match exactly: a bool asked for as int gives null, not a conversion.
    EXPECT_EQ(handler.attributeAs<int>("enable_cache"), nullptr);
    ASSERT_NE(handler.attributeAs<bool>("enable_cache"), nullptr);
}

}  // namespace
}  // namespace ostrel
