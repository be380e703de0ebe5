/*
 * Runs an EventStreamWriter over memory streams and compares the exact bytes of the event stream.
 * The calls follow the order a handler uses: begin writes the head, event and done each write a
 * chunk, and end writes the closing chunk. Output streams with a byte limit stand for a client
 * that goes away, either during the events or before the head.
 */
#include <gtest/gtest.h>

#include <string>

#include "server/foundation/Json.h"
#include "server/net/EventStreamWriter.h"
#include "server/net/HttpRequestHandler.h"
#include "server/net/IOException.h"
#include "server/net/MemoryStreams.h"

namespace ostrel {
namespace {

const char* kHead =
    "HTTP/1.1 200 OK\r\nCache-Control: no-cache\r\nContent-Type: text/event-stream\r\n"
    "X-Accel-Buffering: no\r\nTransfer-Encoding: chunked\r\nConnection: keep-alive\r\n\r\n";

TEST(EventStreamWriter, WholeStreamOneWritePerEvent) {
    MemoryInputStream in("");
    MemoryOutputStream out;
    HttpRequestHandler connection(WebAppSettings{}, nullptr, &in, &out);
    EventStreamWriter events(connection);
    Response response;
    events.begin(response);
    // Taken after begin, so the count below covers the events alone.
    const int headWrites = out.writes;
    // The byte FF is not valid UTF-8 and goes out as the replacement character EF BF BD. Json
    // sorts its keys, so id comes before text, while OrderedJson keeps z before a.
    events.event("token", Json{{"text", std::string("a\xFF")}, {"id", 1}});
    OrderedJson ordered = OrderedJson::object();
    ordered["z"] = 1;
    ordered["a"] = "x";
    events.event("generation.progress", ordered);
    EXPECT_EQ(out.writes - headWrites, 2);
    events.done();
    events.end();
    EXPECT_FALSE(events.clientGone());
    EXPECT_FALSE(connection.chunkedOpen);
    // Sizes are hexadecimal byte counts: the token event has 13 bytes in its first line and 30 in
    // the rest, 43 or 2b, with the replacement character counted as three.
    EXPECT_EQ(out.bytes, std::string(kHead) +
                             "2b\r\nevent: token\ndata: {\"id\":1,\"text\":\"a\xEF\xBF\xBD\"}\n\n\r\n"
                             "32\r\nevent: generation.progress\ndata: {\"z\":1,\"a\":\"x\"}\n\n\r\n"
                             "e\r\ndata: [DONE]\n\n\r\n"
                             "0\r\n\r\n");
}

// The first failed write: the callback runs once, nothing more is written, and the failure is
// kept for raise(); the last chunk is not written either.
TEST(EventStreamWriter, AGoneClientIsReportedOnceAndRaisedLater) {
    MemoryInputStream in("");
    // The head fits with ten bytes to spare, so the first event's chunk is the write that fails.
    MemoryOutputStream out(std::string(kHead).size() + 10);
    HttpRequestHandler connection(WebAppSettings{}, nullptr, &in, &out);
    int gone = 0;
    EventStreamWriter events(connection, [&gone] { ++gone; });
    Response response;
    events.begin(response);
    events.event("token", Json{{"text", "0123456789"}});
    EXPECT_TRUE(events.clientGone());
    events.event("token", Json{{"text", "x"}});
    events.done();
    events.end();
    EXPECT_EQ(gone, 1);
    EXPECT_EQ(out.bytes, kHead);
    // The flag stays set because the reply was never finished on the wire.
    EXPECT_TRUE(connection.chunkedOpen);
    EXPECT_THROW(events.raise(), IOException);
}

TEST(EventStreamWriter, AHeadThatCannotBeWrittenThrows) {
    MemoryInputStream in("");
    MemoryOutputStream out(0);
    HttpRequestHandler connection(WebAppSettings{}, nullptr, &in, &out);
    int gone = 0;
    EventStreamWriter events(connection, [&gone] { ++gone; });
    Response response;
    // A failed head is thrown at once and does not run the callback, unlike a failed event.
    EXPECT_THROW(events.begin(response), IOException);
    EXPECT_EQ(gone, 0);
}

}  // namespace
}  // namespace ostrel
