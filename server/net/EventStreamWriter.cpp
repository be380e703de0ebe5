/*
 * Sends events as HTTP chunks over one connection and turns a lost client into a kept state
 * instead of an exception in mid-stream. begin comes first and lets its own failure through; after
 * it, event and done pass their text to chunk, and end closes the reply. failure_ is the shared
 * switch: once it is set, chunk and end do nothing.
 */
#include "server/net/EventStreamWriter.h"

#include <chrono>
#include <cstdio>
#include <utility>

#include "platform/PosixSocket.h"
#include "server/net/HttpReplies.h"

namespace ostrel {
namespace {

constexpr std::chrono::milliseconds kLongYield{1};

}  // namespace

EventStreamWriter::EventStreamWriter(HttpRequestHandler& connection, std::function<void()> onClientGone)
    : connection_(connection), onClientGone_(std::move(onClientGone)) {}

void EventStreamWriter::begin(Response& response) {
    response.headers["Content-Type"] = "text/event-stream";
    response.headers["Cache-Control"] = "no-cache";
    response.headers["X-Accel-Buffering"] = "no";
    beginChunked(connection_, response);
}

void EventStreamWriter::event(const std::string& name, const Json& data) {
    chunk(sseEvent(name, dumpCompact(data)));
}

void EventStreamWriter::event(const std::string& name, const OrderedJson& data) {
    chunk(sseEvent(name, dumpCompact(data)));
}

void EventStreamWriter::done() {
    chunk("data: [DONE]\n\n");
}

void EventStreamWriter::end() {
    if (failure_) return;
    try {
        endChunked(connection_);
    } catch (const IOException& e) {
        failure_.emplace(e);
        if (onClientGone_) onClientGone_();
    }
}

void EventStreamWriter::yieldToClient() {
    // The client reads in microseconds; a yield that takes longer gave the core to other
    // programs, and the stream stops yielding rather than wait like that for every event.
    const auto started = std::chrono::steady_clock::now();
    platform::yieldToWokenReader();
    if (std::chrono::steady_clock::now() - started > kLongYield) yielding_ = false;
}

void EventStreamWriter::chunk(std::string_view text) {
    // Empty text is skipped because a chunk of length zero would end the chunked reply.
    if (failure_ || text.empty()) return;
    char head[24];
    // The length is in hex and leaves out the line ends: the 14 bytes of the [DONE] event give
    // "e", and 19 bytes are written in all.
    const int n = std::snprintf(head, sizeof head, "%zx\r\n", text.size());
    buffer_.assign(head, static_cast<size_t>(n));
    buffer_.append(text);
    buffer_.append("\r\n");
    try {
        connection_.outputStream->write(buffer_.data(), buffer_.size());
        connection_.outputStream->flush();
        if (yielding_) yieldToClient();
    } catch (const IOException& e) {
        // Kept before the callback runs, so that an event sent from inside the callback returns at
        // once.
        failure_.emplace(e);
        if (onClientGone_) onClientGone_();
    }
}

}  // namespace ostrel
