// The HTTP layer on a real loopback connection, checked byte for byte.
#include <gtest/gtest.h>

#include <thread>

#include "AppTestSupport.h"
#include "server/net/HttpConnection.h"
#include "server/net/HttpReplies.h"
#include "server/net/HttpRequestHandler.h"
#include "support/WaitUntil.h"

namespace ostrel {
namespace {

using LiveServer = apptest::SiteServer;
using nettest::TestClient;
using nettest::wireReply;

std::string notFoundReply(const std::string& path) {
    return wireReply("HTTP/1.1 404 Not Found", "application/json",
                     "{\"error\":{\"code\":\"not_found\",\"httpStatus\":404,\"message\":\"Unknown endpoint: " + path +
                         "\"}}");
}

// The extra text must be empty or whole header lines, each with its CRLF. The Host line added here
// counts towards the header limit.
std::string get(const std::string& target, const std::string& extra = "") {
    return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra + "\r\n";
}

class HttpWire : public nettest::WebAppTest {
protected:
    void SetUp() override {
        WebAppTest::SetUp();
        // The page holds a template tag, so a reply with the version in its place shows that the
        // page was rendered and not sent as a raw file.
        writeWeb("index.html", "<p>home <%= APP_VERSION %></p>");
        live_ = std::make_unique<LiveServer>();
    }
    void TearDown() override {
        live_.reset();
        WebAppTest::TearDown();
    }
    int port() const { return live_->port(); }
    std::unique_ptr<LiveServer> live_;
};

TEST_F(HttpWire, UnknownPathGetsTheJsonNotFoundAndTheConnectionStays) {
    TestClient client(port());
    client.send(get("/nope"));
    EXPECT_EQ(client.readReplyBytes(), notFoundReply("/nope"));
    // A second answer on the same client is the proof that the 404 did not end the connection.
    client.send(get("/again"));
    EXPECT_EQ(client.readReplyBytes(), notFoundReply("/again"));
}

TEST_F(HttpWire, MalformedRequestLineGets400ThenClose) {
    TestClient client(port());
    // The request line lacks the HTTP version. Reading until the close also shows that nothing
    // follows the error reply.
    client.send("GET /\r\nHost: x\r\n\r\n");
    EXPECT_EQ(client.readUntilClose(),
              wireReply("HTTP/1.1 400 Bad Request", "text/plain", "Malformed request line: GET /"));
}

TEST_F(HttpWire, ConnectionEndsAfterHttp10OrAskedClose) {
    // HTTP/1.0 closes by default. The last request shows that Connection is read as a
    // comma-separated list in any letter case, and that close wins over keep-alive.
    const std::string requests[] = {
        "GET /nope HTTP/1.0\r\n\r\n",
        get("/nope", "Connection: close\r\n"),
        get("/nope", "Connection: Keep-Alive, CLOSE\r\n"),
    };
    for (const std::string& request : requests) {
        TestClient client(port());
        client.send(request);
        // The reply still says keep-alive; the connection ends after it.
        EXPECT_EQ(client.readUntilClose(), notFoundReply("/nope")) << request;
    }
}

// A route that reads its body and refuses one that is not JSON, changing nothing.
const std::string kBodyRoute = "PATCH /mgmt-api/runtime_properties HTTP/1.1\r\n";

TEST_F(HttpWire, PipelinedRequestsAreAnsweredInOrder) {
    TestClient client(port());
    // The 11 body bytes "GET /c HTTP" look like the start of a request. If the body were not read
    // to its exact length, they would be parsed as one and the replies would no longer line up.
    // The CRLF after them is the one empty line allowed before a request.
    client.send(get("/a") + kBodyRoute + "Content-Length: 11\r\n\r\nGET /c HTTP" + "\r\n" + get("/"));
    EXPECT_EQ(client.readReplyBytes(), notFoundReply("/a"));
    EXPECT_EQ(client.readReply().status, 400);
    test::HttpReply home = client.readReply();
    EXPECT_EQ(home.status, 200);
    EXPECT_EQ(home.body, "<p>home 1.0.11</p>");
}

TEST_F(HttpWire, LeadingEmptyLineIsSkippedButTwoEndTheConnection) {
    TestClient one(port());
    one.send("\r\n" + get("/nope"));
    EXPECT_EQ(one.readReplyBytes(), notFoundReply("/nope"));

    TestClient two(port());
    two.send("\r\n\r\n" + get("/nope"));
    EXPECT_EQ(two.readUntilClose(), "");
}

TEST_F(HttpWire, ShortBodyThenCloseGetsNoReply) {
    TestClient client(port());
    client.send(kBodyRoute + "Content-Length: 5\r\n\r\nabc");
    // Only the sending side is shut, so the client could still read a reply. The server sees the
    // end after 3 of the 5 declared bytes and has to close without a word.
    client.shutdownSending();
    EXPECT_EQ(client.readUntilClose(), "");
}

TEST_F(HttpWire, RequestsOverTheLimitsAreRefusedAndTheConnectionCloses) {
    std::string manyHeaders;
    // These 101 lines are already over the limit of 100, even without the Host line from get().
    for (int i = 0; i < 101; ++i) manyHeaders += "X-H" + std::to_string(i) + ": v\r\n";
    struct Case {
        std::string request;
        std::string statusLine;
        std::string body;
    };
    // A length too big for 64 bits is still a number, so it gets 413 and not the 400 for malformed
    // values; 67108865 is one byte over the limit. The two differing lengths are spelled in
    // different letter case, so the names have to be matched without regard to case for the
    // conflict to show.
    const Case cases[] = {
        {"GET /" + std::string(8200, 'a') + " HTTP/1.1\r\n\r\n", "HTTP/1.1 414 URI Too Long", "Request line too long"},
        {get("/x", "X-Big: " + std::string(8200, 'b') + "\r\n"), "HTTP/1.1 431 Request Header Fields Too Large",
         "Header line too long"},
        {get("/x", manyHeaders), "HTTP/1.1 431 Request Header Fields Too Large", "Too many header lines"},
        {get("/x", "Content-Length: -1\r\n"), "HTTP/1.1 400 Bad Request", "Invalid Content-Length: -1"},
        {get("/x", "Content-Length: abc\r\n"), "HTTP/1.1 400 Bad Request", "Invalid Content-Length: abc"},
        {get("/x", "Content-Length: 5abc\r\n"), "HTTP/1.1 400 Bad Request", "Invalid Content-Length: 5abc"},
        {get("/x", "Content-Length: 99999999999999999999999\r\n"), "HTTP/1.1 413 Payload Too Large",
         "Request body too large (limit 67108864 bytes)"},
        {get("/x", "Content-Length: 67108865\r\n"), "HTTP/1.1 413 Payload Too Large",
         "Request body too large (limit 67108864 bytes)"},
        {get("/x", "Content-Length: 3\r\ncontent-length: 4\r\n"), "HTTP/1.1 400 Bad Request",
         "Conflicting Content-Length headers"},
        {"POST /x HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nGET\r\n0\r\n\r\n", "HTTP/1.1 400 Bad Request",
         "Transfer-Encoding is not supported on requests"},
    };
    for (const Case& c : cases) {
        TestClient client(port());
        client.send(c.request);
        EXPECT_EQ(client.readUntilClose(), wireReply(c.statusLine, "text/plain", c.body)) << c.statusLine;
    }
}

TEST_F(HttpWire, RequestsAtTheLimitsAreServed) {
    std::string headers;
    for (int i = 0; i < 100; ++i) headers += "X-H" + std::to_string(i) + ": v\r\n";
    // The 14 stands for "GET " (4), the leading slash (1) and " HTTP/1.1" (9).
    std::string path = "/" + std::string(8192 - 14, 'a');  // "GET " + path + " HTTP/1.1" is 8192 bytes
    TestClient client(port());
    // The request is built by hand because the Host line from get() would make it 101 headers.
    client.send("GET " + path + " HTTP/1.1\r\n" + headers + "\r\n");
    EXPECT_EQ(client.readReplyBytes(), notFoundReply(path));
    client.send(kBodyRoute + "Content-Length: 4\r\n\r\nbody" + get("/y"));
    EXPECT_EQ(client.readReply().status, 400);
    EXPECT_EQ(client.readReplyBytes(), notFoundReply("/y"));
}

TEST_F(HttpWire, ExportGateAnswers503ForV1WhilePagesAndManagementStillAnswer) {
    // Unlike the other JSON errors, this body has no httpStatus field.
    const std::string gate = wireReply(
        "HTTP/1.1 503 Service Unavailable", "application/json",
        "{\"error\":{\"code\":\"inference_service_down\",\"message\":\"Inference service is not active. Run 'ostrel "
        "up' to activate.\"}}");
    TestClient client(port());
    // The gate answers before any route is looked up: "/v1/anything" gets 503 here and turns into
    // a 404 once export is on.
    for (const char* request : {"GET /v1/nuvikes HTTP/1.1\r\n\r\n", "POST /v1/anything HTTP/1.1\r\n\r\n",
                                "HEAD /v1/x HTTP/1.1\r\n\r\n"}) {
        client.send(request);
        EXPECT_EQ(client.readReplyBytes(), gate) << request;
    }
    client.send(get("/mgmt-api/nothing-here"));
    EXPECT_EQ(client.readReplyBytes(), notFoundReply("/mgmt-api/nothing-here"));
    client.send(get("/"));
    EXPECT_EQ(client.readReply().status, 200);

    // The switch takes effect on the connection that is already open.
    setExport(true);
    client.send(get("/v1/anything"));
    EXPECT_EQ(client.readReplyBytes(), notFoundReply("/v1/anything"));
    // OPTIONS gets no special answer, so a browser's preflight request ends as an unknown
    // endpoint.
    client.send("OPTIONS /v1/nuvikes HTTP/1.1\r\n\r\n");
    EXPECT_EQ(client.readReplyBytes(), notFoundReply("/v1/nuvikes"));
}

TEST_F(HttpWire, ErrorBodyThatCannotBeBuiltGetsTheInternalError) {
    // The unknown-endpoint body cannot hold invalid UTF-8; the failure is answered 500.
    TestClient client(port());
    // The byte 0xff cannot occur in valid UTF-8, so putting this path into the JSON error message
    // fails.
    client.send(get("/bad\xff"));
    test::HttpReply reply = client.readReply();
    EXPECT_EQ(reply.statusLine, "HTTP/1.1 500 Internal Server Error");
    EXPECT_EQ(reply.header("content-type"), "application/json");
    EXPECT_NE(reply.body.find("\"code\":\"internal_error\",\"httpStatus\":500"), std::string::npos) << reply.body;
    // The failure came before any reply byte was sent, so a whole 500 could be written and the
    // connection stays usable.
    client.send(get("/nope"));
    EXPECT_EQ(client.readReplyBytes(), notFoundReply("/nope"));
}

TEST_F(HttpWire, ClientResetInTheMiddleOfAReplyLeavesTheServerServing) {
    writeWeb("assets/big.txt", std::string(16 * 1024 * 1024, 'z'));
    {
        TestClient quitter(port());
        quitter.send(get("/assets/big.txt"));
        ASSERT_TRUE(quitter.received(1));  // the reply has begun; far more than the buffers hold follows
        quitter.resetConnection();
    }
    for (int i = 0; i < 3; ++i) {
        TestClient client(port());
        client.send(get("/nope"));
        EXPECT_EQ(client.readReplyBytes(), notFoundReply("/nope"));
    }
    // The broken connection must also leave the peer list; this is polled because its handler ends
    // in its own time.
    EXPECT_TRUE(test::waitUntil([&] { return live_->server().peers().empty(); }));
}

TEST(HttpIdle, IdleConnectionIsClosedAfterTheReceiveTimeOut) {
    nettest::LogCapture log(9);
    TcpServerOptions options;
    options.receiveTimeoutMs = 300;
    // The empty handler selects the site's own one.
    LiveServer live({}, options);
    TestClient client(live.port());
    client.send(get("/nope"));
    EXPECT_EQ(client.readReplyBytes(), notFoundReply("/nope"));
    auto started = std::chrono::steady_clock::now();
    EXPECT_TRUE(client.closedByServer(5000));
    // Measured from the first reply, the close must come well within 3 seconds, so that the 300 ms
    // set above is what caused it and not some longer default.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    const std::string line =
        "[HttpServ] idle keep-alive connection closed by timeout (last_request=GET /nope (이후 다음 요청 대기 중))";
    // The client may see the close before the log line is written, so the log is polled until the
    // deadline.
    while (log.text().find(line) == std::string::npos && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_NE(log.text().find(line), std::string::npos) << log.text();
}

// Begins a chunked reply, writes one chunk and fails.
class BrokenStreamHandler : public HttpRequestHandler {
public:
    using HttpRequestHandler::HttpRequestHandler;
    void handle(HttpRequestHandler& connection, const Request& request, Response& response) override {
        if (request.path != "/stream") return HttpRequestHandler::handle(connection, request, response);
        response.headers["Content-Type"] = "text/event-stream";
        beginChunked(connection, response);
        writeChunk(connection, "data: 1\n\n");
        // The status line and a chunk are already out, so this failure can no longer become a 500
        // reply.
        throw std::runtime_error("generation failed");
    }
};

TEST(HttpStream, FailureAfterAChunkedHeadClosesTheConnection) {
    LiveServer live([](Peer* peer) {
        BrokenStreamHandler handler(WebAppSettings{}, peer, peer->inputStream(), peer->outputStream());
        ioProcessingHandler(handler);
    });
    TestClient client(live.port());
    // The second request is sent along at once, to show that it goes unanswered after the failure.
    client.send("GET /stream HTTP/1.1\r\n\r\nGET /other HTTP/1.1\r\n\r\n");
    // The 9 is the chunk length in hex, for "data: 1" and two newlines. The closing zero-length
    // chunk is absent, and that is how a client can tell a broken stream from a finished one.
    EXPECT_EQ(client.readUntilClose(),
              "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n"
              "Connection: keep-alive\r\n\r\n9\r\ndata: 1\n\n\r\n");
}

}  // namespace
}  // namespace ostrel
