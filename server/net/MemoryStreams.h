// Streams over memory, for driving the HTTP layer without sockets.
#pragma once

#include <algorithm>
#include <string>

#include "server/net/IOException.h"
#include "server/net/Streams.h"

namespace ostrel {

// Hands out the given bytes, at most `maxRead` per read, then end of stream.
class MemoryInputStream : public InputStream {
public:
    // The default of -1 cast to size_t is the largest value, which leaves reads uncapped.
    explicit MemoryInputStream(std::string data, size_t maxRead = static_cast<size_t>(-1))
        : data_(std::move(data)), maxRead_(maxRead) {}

    // Copies the smallest of the caller's size, maxRead_ and what is left: with 10 bytes of data
    // and maxRead 4, a caller asking for 8 gets 4, 4, 2 and then -1.
    int read(char* buffer, size_t size) override {
        if (pos_ >= data_.size()) return -1;
        size_t n = std::min({size, maxRead_, data_.size() - pos_});
        std::copy_n(data_.data() + pos_, n, buffer);
        pos_ += n;
        return static_cast<int>(n);
    }

    // Appends to `text` without clearing it and returns the number of characters added, so
    // "ab\r\n" gives 2 and an empty line gives 0, not -1.
    int readLine(std::string& text, size_t limit = kNoLimit) override {
        if (pos_ >= data_.size()) return -1;
        int appended = 0;
        size_t received = 0;
        while (pos_ < data_.size()) {
            char c = data_[pos_++];
            if (c == '\n') return appended;
            // Checked before the append. A '\r' raises the received count but not the text length,
            // so it still counts although it is not stored.
            if (lineTooLong(++received, c == '\r' ? appended : appended + 1, limit)) return kLineTooLong;
            if (c == '\r') continue;
            text.push_back(c);
            ++appended;
        }
        // Text that ends without '\n' is still returned as a line.
        return appended > 0 ? appended : -1;
    }

    void close() override { pos_ = data_.size(); }
    bool hasBufferedData() override { return false; }
    size_t remaining() const { return data_.size() - pos_; }

private:
    std::string data_;
    size_t maxRead_;
    size_t pos_ = 0;
};

// Collects what is written; after `failAfter` bytes every write throws IOException.
class MemoryOutputStream : public OutputStream {
public:
    explicit MemoryOutputStream(size_t failAfter = static_cast<size_t>(-1)) : failAfter_(failAfter) {}

    int write(const char* data, size_t length) override {
        // Nothing is stored when the limit would be crossed: with failAfter 10 and 8 bytes held, a
        // write of 3 throws and leaves 8.
        if (bytes.size() + length > failAfter_) throw IOException("write failed: Broken pipe", 32);
        bytes.append(data, length);
        ++writes;
        return static_cast<int>(length);
    }
    void flush() override { ++flushes; }
    void close() override {}

    std::string bytes;
    int writes = 0;
    int flushes = 0;

private:
    size_t failAfter_;
};

}  // namespace ostrel
