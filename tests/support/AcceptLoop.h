// The accept loop of the fake peers: hands each connection on `listenFd` to `onConnection`
// until `stopping` is set (checked every 50 ms). The descriptor is CLOEXEC and belongs to
// `onConnection`.
#pragma once

#include <poll.h>
#include <sys/socket.h>

#include <atomic>

namespace ostrel::test {

template <typename OnConnection>
void acceptUntilStopped(int listenFd, const std::atomic<bool>& stopping, OnConnection&& onConnection) {
    while (!stopping) {
        pollfd p{listenFd, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) onConnection(fd);
    }
}

}  // namespace ostrel::test
