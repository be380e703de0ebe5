#include "server/net/SocketStreams.h"

#include "platform/PosixSocket.h"
#include "server/foundation/Clock.h"
#include "server/net/IOException.h"

namespace ostrel {
namespace sock = platform;

SocketHandle::~SocketHandle() {
    if (fd_ != sock::kNoSocket) sock::closeSocket(fd_);
}

void SocketHandle::shutdown() {
    if (!shut_.exchange(true)) sock::shutdownSocket(fd_);
}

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

int SocketInputStream::read(char* buffer, size_t size) {
    int fd = checkedFd();
    ssize_t n = sock::receiveSome(fd, buffer, size);
    if (n < 0) {
        int code = sock::lastSocketError();
        throw IOException(sock::socketErrorText(code), code);
    }
    if (n == 0) return -1;
    return static_cast<int>(n);
}

int SocketInputStream::readLine(std::string& text, size_t limit) {
    int fd = checkedFd();
    int appended = 0;
    size_t received = 0;
    for (;;) {
        char c;
        ssize_t n = sock::receiveSome(fd, &c, 1);
        if (n < 0) {
            int code = sock::lastSocketError();
            throw IOException(sock::socketErrorText(code), code);
        }
        if (n == 0) return appended > 0 ? appended : -1;
        if (c == '\n') return appended;
        if (lineTooLong(++received, c == '\r' ? appended : appended + 1, limit)) return kLineTooLong;
        if (c == '\r') continue;
        text.push_back(c);
        ++appended;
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
        if (n == 0) throw IOException("write failed: nothing was sent", 0);
        sent += static_cast<size_t>(n);
    }
    return static_cast<int>(sent);
}

void SocketOutputStream::close() {
    if (open_.exchange(false)) socket_->shutdown();
}

}  // namespace ostrel
