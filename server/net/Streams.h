// Byte streams of one connection.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace ostrel {

class InputStream {
public:
    // readLine's answer when the line grew past its limit.
    static constexpr int kLineTooLong = -2;
    static constexpr size_t kNoLimit = static_cast<size_t>(-1);

    virtual ~InputStream() = default;
    // One receive of at most `size` bytes: the count received, or -1 when the peer closed.
    virtual int read(char* buffer, size_t size) = 0;
    // Appends bytes up to a line feed; carriage returns are dropped, the line feed is not
    // stored. Returns the count appended; at end of stream the count so far, or -1 when none.
    // More than `limit` bytes received before the line feed: kLineTooLong.
    virtual int readLine(std::string& text, size_t limit = kNoLimit) = 0;
    virtual void close() = 0;
    // True when bytes were received but not yet handed out.
    virtual bool hasBufferedData() = 0;
    // Reads fail with a time-out IOException (EAGAIN) once `ms` milliseconds have passed from
    // now; 0 removes the limit. Streams without a clock ignore it.
    virtual void setReadTimeLimit(int64_t ms) { (void)ms; }
};

// The limit of readLine: more than `limit` bytes kept, or more than two beyond it received
// (carriage returns are dropped but counted, so that a flood of them ends too).
inline bool lineTooLong(size_t received, size_t kept, size_t limit) {
    return kept > limit || (limit != InputStream::kNoLimit && received > limit + 2);
}

class OutputStream {
public:
    virtual ~OutputStream() = default;
    // Sends every byte or throws IOException; returns the count sent.
    virtual int write(const char* data, size_t length) = 0;
    virtual void flush() = 0;
    virtual void close() = 0;
};

}  // namespace ostrel
