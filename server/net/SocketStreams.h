// Streams over one shared socket handle.
//
// The peer and its two streams share one SocketHandle, which closes the descriptor when the
// last of them lets go, so a descriptor number is never reused under a live stream. Closing
// (by any of them) shuts the socket down, which wakes a thread blocked in a receive on it;
// each object marks only its own view closed.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "server/net/Streams.h"

namespace ostrel {

class SocketHandle {
public:
    explicit SocketHandle(int fd) : fd_(fd) {}
    ~SocketHandle();
    SocketHandle(const SocketHandle&) = delete;
    SocketHandle& operator=(const SocketHandle&) = delete;

    int fd() const { return fd_; }
    // Shuts both directions down (once); the descriptor stays open until destruction.
    void shutdown();
    // Stops sending and discards what the peer still sends, for at most `drainMs`.
    void finishSending(int drainMs);

private:
    int fd_;
    std::atomic<bool> shut_{false};
};

using SharedSocket = std::shared_ptr<SocketHandle>;

// Receives into a buffer of its own: a line is cut from the buffer, and what follows it (a
// body, the next pipelined request) stays there for the next read. Used by one thread.
class SocketInputStream : public InputStream {
public:
    static constexpr size_t kBufferBytes = 16384;

    explicit SocketInputStream(SharedSocket socket) : socket_(std::move(socket)), buffer_(kBufferBytes) {}
    int read(char* buffer, size_t size) override;
    int readLine(std::string& text, size_t limit = kNoLimit) override;
    void close() override;
    bool hasBufferedData() override { return begin_ < end_; }
    void setReadTimeLimit(int64_t ms) override;

private:
    int checkedFd();
    // One receive of at most `size` bytes, within the time limit; 0 when the peer closed.
    size_t receive(char* into, size_t size);
    // Refills the empty buffer with one receive; false when the peer closed.
    bool fill();

    SharedSocket socket_;
    std::atomic<bool> open_{true};
    std::vector<char> buffer_;
    size_t begin_ = 0;
    size_t end_ = 0;
    int64_t deadlineMs_ = 0;   // steady clock; 0: none
    int64_t idleTimeoutMs_ = 0;  // the socket's receive time-out, read with the time limit
};

class SocketOutputStream : public OutputStream {
public:
    explicit SocketOutputStream(SharedSocket socket) : socket_(std::move(socket)) {}
    int write(const char* data, size_t length) override;
    void flush() override {}
    void close() override;

private:
    SharedSocket socket_;
    std::atomic<bool> open_{true};
};

}  // namespace ostrel
