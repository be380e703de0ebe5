/*
 * Reads a connection's endpoints once, at construction, and ends the connection once: close() and
 * finishAndClose() both flip open_ atomically, and the call that finds it true is the one that
 * acts on the socket.
 */
#include "server/net/PeerImpl.h"

#include "platform/PosixSocket.h"

namespace ostrel {

PeerImpl::PeerImpl(int fd, bool viaTunnel)
    : socket_(std::make_shared<SocketHandle>(fd)),
      input_(std::make_unique<SocketInputStream>(socket_)),
      output_(std::make_unique<SocketOutputStream>(socket_)),
      viaTunnel_(viaTunnel) {
    platform::setNoDelay(fd);
    std::string address;
    int port = 0;
    // A failed lookup leaves the empty address and port 0.
    if (platform::remoteEndpoint(fd, address, port)) {
        remoteAddress_ = address;
        remotePort_ = port;
    }
    std::string local;
    if (platform::localEndpoint(fd, local, port)) localPort_ = port;
}

PeerImpl::~PeerImpl() { close(); }

void PeerImpl::close() {
    if (open_.exchange(false)) socket_->shutdown();
}

void PeerImpl::finishAndClose(int drainMs) {
    if (open_.exchange(false)) socket_->finishSending(drainMs);
}

}  // namespace ostrel
