// Streams over one shared socket handle.
//
// The peer and its two streams share one SocketHandle, which closes the descriptor when the
// last of them lets go, so a descriptor number is never reused under a live stream. Closing
// (by any of them) shuts the socket down, which wakes a thread blocked in a receive on it;
// each object marks only its own view closed.
#pragma once

#include <atomic>
#include <memory>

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

class SocketInputStream : public InputStream {
public:
    explicit SocketInputStream(SharedSocket socket) : socket_(std::move(socket)) {}
    int read(char* buffer, size_t size) override;
    int readLine(std::string& text, size_t limit = kNoLimit) override;
    void close() override;
    bool hasBufferedData() override { return false; }

private:
    int checkedFd();
    SharedSocket socket_;
    std::atomic<bool> open_{true};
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
