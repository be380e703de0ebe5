// The body reader: one buffer sized from the declared length, and the minimum rate counted
// in windows on a scripted clock (byte counts, no real time).
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

#include "server/net/HttpRequestParser.h"
#include "server/net/IOException.h"
#include "server/net/MemoryStreams.h"

namespace ostrel {
namespace {

// Hands out bytes from memory and, before each read, notes where the body under construction
// lives and how much room it has.
class WatchingStream : public MemoryInputStream {
public:
    WatchingStream(std::string data, size_t maxRead, const std::string& watched)
        : MemoryInputStream(std::move(data), maxRead), watched_(watched) {}

    int read(char* buffer, size_t size) override {
        if (!watched_.empty()) seen.push_back({watched_.data(), watched_.capacity()});
        return MemoryInputStream::read(buffer, size);
    }

    struct Seen {
        const char* data;
        size_t capacity;
    };
    std::vector<Seen> seen;

private:
    const std::string& watched_;
};

TEST(RequestBodyReader, BufferIsSizedOnceFromTheContentLength) {
    const size_t length = 3 * 1024 * 1024 + 1;
    Request request;
    WatchingStream in("POST /x HTTP/1.1\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n" +
                          std::string(length, 'b'),
                      16384, request.body);
    ASSERT_TRUE(parseRequestFrom(in, "", RequestLimits{}, request));
    EXPECT_EQ(request.body, std::string(length, 'b'));
    ASSERT_GT(in.seen.size(), 100u);
    size_t moves = 0;
    size_t smallest = SIZE_MAX;
    for (const WatchingStream::Seen& seen : in.seen) {
        if (seen.data != in.seen.front().data) ++moves;
        smallest = std::min(smallest, seen.capacity);
    }
    EXPECT_EQ(moves, 0u) << "the body's buffer moved while it was read";
    EXPECT_GE(smallest, length);
}

// Bytes that arrive at given times of a scripted clock. A read time limit set on the stream
// counts from the clock's current time; a read whose next bytes arrive after it fails with
// the time-out IOException, as a socket's does.
class ScriptedArrivals : public InputStream {
public:
    struct Arrival {
        int64_t atMs;
        size_t bytes;
    };
    explicit ScriptedArrivals(std::vector<Arrival> arrivals) : arrivals_(std::move(arrivals)) {}

    int read(char* buffer, size_t size) override {
        if (next_ >= arrivals_.size()) return -1;
        Arrival& arrival = arrivals_[next_];
        if (deadlineMs_ > 0 && arrival.atMs > deadlineMs_) throw IOException("request not received in time", EAGAIN);
        nowMs_ = arrival.atMs;
        const size_t n = std::min(size, arrival.bytes);
        std::fill_n(buffer, n, 'x');
        arrival.bytes -= n;
        if (arrival.bytes == 0) ++next_;
        handedOut += n;
        return static_cast<int>(n);
    }
    int readLine(std::string&, size_t) override { return -1; }
    void close() override {}
    bool hasBufferedData() override { return false; }
    void setReadTimeLimit(int64_t ms) override { deadlineMs_ = ms > 0 ? nowMs_ + ms : 0; }

    size_t handedOut = 0;

private:
    std::vector<Arrival> arrivals_;
    size_t next_ = 0;
    int64_t nowMs_ = 0;
    int64_t deadlineMs_ = 0;
};

// `count` arrivals of `bytes` each, `stepMs` apart, the first at `stepMs`.
std::vector<ScriptedArrivals::Arrival> evenly(int count, size_t bytes, int64_t stepMs) {
    std::vector<ScriptedArrivals::Arrival> arrivals;
    for (int i = 1; i <= count; ++i) arrivals.push_back({i * stepMs, bytes});
    return arrivals;
}

TEST(RequestBodyReader, SenderMustBringItsShareInEveryWindow) {
    RequestLimits limits;
    limits.bodyWindowMs = 1000;
    limits.minBodyBytesPerWindow = 100;
    struct Case {
        const char* name;
        uint64_t length;
        std::vector<ScriptedArrivals::Arrival> arrivals;
        bool served;
        size_t readBeforeCut;  // when cut off: the bytes read until then
    };
    const Case cases[] = {
        {"a share just inside each window, for many windows", 1000, evenly(10, 100, 900), true, 0},
        {"many small pieces that make a share in each window", 1000, evenly(200, 5, 45), true, 0},
        {"the last share is what is left", 150, {{900, 100}, {1850, 50}}, true, 0},
        {"nothing after the head", 1000, {{1001, 1000}}, false, 0},
        {"a byte at a time, below the rate", 100000, evenly(100000, 1, 50), false, 20},
        {"a share, then too little in the next window", 1000, {{900, 100}, {1000, 99}, {1901, 1}}, false, 199},
        {"too little of the last share", 150, {{900, 100}, {1000, 49}, {1901, 1}}, false, 149},
    };
    for (const Case& c : cases) {
        ScriptedArrivals in(c.arrivals);
        std::string body;
        if (c.served) {
            EXPECT_TRUE(readRequestBody(in, limits, c.length, body)) << c.name;
            EXPECT_EQ(body.size(), c.length) << c.name;
        } else {
            EXPECT_THROW(readRequestBody(in, limits, c.length, body), IOException) << c.name;
            EXPECT_EQ(in.handedOut, c.readBeforeCut) << c.name;
        }
    }
}

}  // namespace
}  // namespace ostrel
