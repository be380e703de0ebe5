/*
 * Moves bytes between a caller and one connected socket. Reads hand out what the input stream has
 * buffered and turn to the socket when that runs dry, and both the idle time-out and the request's
 * deadline are applied before that receive. Writes repeat until the system has taken every byte.
 * Failures leave as IOException carrying an error code, and closing either stream shuts down the
 * handle they share.
 */
#include "server/net/SocketStreams.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/PosixSocket.h"
#include "server/foundation/Clock.h"
#include "server/net/IOException.h"

namespace ostrel {
namespace sock = platform;

SocketHandle::~SocketHandle() {
    if (fd_ != sock::kNoSocket) sock::closeSocket(fd_);
}

void SocketHandle::shutdown() {
    // The exchange lets one caller through, so closing both streams shuts the socket down once.
    if (!shut_.exchange(true)) sock::shutdownSocket(fd_);
}

// Half-closes first, so the peer sees the end of the reply, then reads on: closing with unread
// bytes can make TCP reset the connection and lose that reply. The deadline covers the whole
// drain: with drainMs 500 and data after 200 ms, the next wait is at most 300 ms.
void SocketHandle::finishSending(int drainMs) {
    if (shut_.load()) return;
    sock::shutdownSending(fd_);
    const int64_t deadline = steadyMs() + drainMs;
    char sink[4096];
    for (;;) {
        int64_t left = deadline - steadyMs();
        if (left <= 0) break;
        if (sock::waitReadable(fd_, static_cast<int>(left)) != sock::WaitResult::Ready) break;
        if (sock::receiveSome(fd_, sink, sizeof sink) <= 0) break;
    }
    shutdown();
}

int SocketInputStream::checkedFd() {
    if (!open_.load()) throw IOException("already closed socket", -1);
    return socket_->fd();
}

void SocketInputStream::setReadTimeLimit(int64_t ms) {
    deadlineMs_ = ms > 0 ? steadyMs() + ms : 0;
    if (deadlineMs_ > 0 && open_.load()) idleTimeoutMs_ = sock::receiveTimeout(socket_->fd());
}

size_t SocketInputStream::receive(char* into, size_t size) {
    const int fd = checkedFd();
    if (deadlineMs_ > 0) {
        // The time limit of the whole request, on top of the socket's idle time-out.
        const int64_t left = deadlineMs_ - steadyMs();
        if (left <= 0) throw IOException("request not received in time", EAGAIN);
        // The shorter limit wins and picks the message: 60000 ms left with a 30000 ms idle
        // time-out waits 30000 and reports an idle connection, while 5000 ms left waits 5000 and
        // reports the request.
        const int64_t wait = idleTimeoutMs_ > 0 ? std::min<int64_t>(left, idleTimeoutMs_) : left;
        if (sock::waitReadable(fd, static_cast<int>(wait)) == sock::WaitResult::TimedOut)
            throw IOException(wait < left ? "idle connection timed out" : "request not received in time", EAGAIN);
    }
    ssize_t n = sock::receiveSome(fd, into, size);
    if (n < 0) {
        int code = sock::lastSocketError();
        throw IOException(sock::socketErrorText(code), code);
    }
    return static_cast<size_t>(n);
}

bool SocketInputStream::fill() {
    begin_ = 0;
    end_ = receive(buffer_.data(), buffer_.size());
    return end_ > 0;
}

int SocketInputStream::read(char* buffer, size_t size) {
    if (size == 0) return 0;
    // Buffered bytes go out first, even when fewer than asked for, which keeps their order.
    if (begin_ == end_) {
        // Large reads go straight to the caller's buffer.
        if (size >= buffer_.size()) {
            size_t n = receive(buffer, size);
            return n == 0 ? -1 : static_cast<int>(n);
        }
        if (!fill()) return -1;
    }
    const size_t n = std::min(size, end_ - begin_);
    std::memcpy(buffer, buffer_.data() + begin_, n);
    begin_ += n;
    return static_cast<int>(n);
}

int SocketInputStream::readLine(std::string& text, size_t limit) {
    int appended = 0;
    size_t received = 0;
    for (;;) {
        if (begin_ == end_ && !fill()) return appended > 0 ? appended : -1;
        while (begin_ < end_) {
            const char c = buffer_[begin_++];
            if (c == '\n') return appended;
            // Tested before the byte is stored, so at most `limit` bytes are appended. With limit
            // 10, the eleventh kept byte or the thirteenth received one ends the line.
            if (lineTooLong(++received, c == '\r' ? appended : appended + 1, limit)) return kLineTooLong;
            if (c == '\r') continue;
            text.push_back(c);
            ++appended;
        }
    }
}

void SocketInputStream::close() {
    if (open_.exchange(false)) socket_->shutdown();
}

int SocketOutputStream::write(const char* data, size_t length) {
    if (!open_.load()) throw IOException("already closed socket", -1);
    size_t sent = 0;
    while (sent < length) {
        ssize_t n = sock::sendSome(socket_->fd(), data + sent, length - sent);
        if (n < 0) {
            int code = sock::lastSocketError();
            if (sock::isInterruptedError(code)) continue;
            throw IOException("write failed: " + sock::socketErrorText(code), code);
        }
        // Without this, a send that takes nothing would repeat forever.
        if (n == 0) throw IOException("write failed: nothing was sent", 0);
        sent += static_cast<size_t>(n);
    }
    return static_cast<int>(sent);
}

void SocketOutputStream::close() {
    if (open_.exchange(false)) socket_->shutdown();
}

}  // namespace ostrel
