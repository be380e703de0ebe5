// The writer of one server-sent event stream, used by every streaming route: the stream
// headers, the head of the chunked reply, each event as one chunk in a single write, the
// "[DONE]" line and the last chunk. Event data is JSON written compact, with bytes that are
// not UTF-8 replaced by U+FFFD, so that a running stream never fails on a text.
//
// After each event the writing thread yields its core, so that the client it woke reads the
// event before the producer's next computation, not after it; once a yield has kept it
// waiting for other programs (a millisecond or more), the stream yields no more.
//
// The first failed write means that the client has gone: `onClientGone` runs once (for
// example to abort the generation that feeds the stream), nothing more is written, and the
// failure is kept for raise(), which the route calls once its producer has returned.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "server/foundation/Json.h"
#include "server/net/HttpMessages.h"
#include "server/net/HttpRequestHandler.h"
#include "server/net/IOException.h"

namespace ostrel {

class EventStreamWriter {
public:
    // Writes through `connection`, which must outlive the writer.
    explicit EventStreamWriter(HttpRequestHandler& connection, std::function<void()> onClientGone = {});
    EventStreamWriter(const EventStreamWriter&) = delete;
    EventStreamWriter& operator=(const EventStreamWriter&) = delete;

    // Sets "Content-Type: text/event-stream", "Cache-Control: no-cache" and
    // "X-Accel-Buffering: no" on the response and writes the head of the chunked reply.
    // Throws IOException (nothing streamed yet) when the head cannot be written.
    void begin(Response& response);
    // "event: " + name + "\ndata: " + compact JSON + "\n\n" as one chunk.
    void event(const std::string& name, const Json& data);
    void event(const std::string& name, const OrderedJson& data);
    // "data: [DONE]\n\n" as one chunk.
    void done();
    // The zero-length last chunk.
    void end();

    bool clientGone() const { return failure_.has_value(); }
    // Throws the write failure; only when clientGone().
    [[noreturn]] void raise() const { throw *failure_; }

private:
    void chunk(std::string_view text);
    void yieldToClient();

    HttpRequestHandler& connection_;
    std::function<void()> onClientGone_;
    std::string buffer_;
    std::optional<IOException> failure_;
    bool yielding_ = true;
};

}  // namespace ostrel
