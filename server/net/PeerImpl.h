// The socket connection behind a Peer.
#pragma once

#include <atomic>
#include <memory>

#include "server/net/Peer.h"
#include "server/net/SocketStreams.h"

namespace ostrel {

class PeerImpl : public Peer {
public:
    // Takes ownership of an accepted socket: sets TCP_NODELAY and reads both endpoints.
    // `viaTunnel` is the accept's finding (tunnelPorts::claim).
    explicit PeerImpl(int fd, bool viaTunnel = false);
    ~PeerImpl() override;

    void close() override;
    InputStream* inputStream() override { return input_.get(); }
    OutputStream* outputStream() override { return output_.get(); }
    int32_t id() override { return socket_->fd(); }
    std::string remoteAddress() override { return remoteAddress_; }
    int32_t remotePort() override { return remotePort_; }
    int32_t localPort() override { return localPort_; }
    bool viaTunnel() override { return viaTunnel_; }
    void finishAndClose(int drainMs) override;

private:
    SharedSocket socket_;
    std::atomic<bool> open_{true};
    std::unique_ptr<SocketInputStream> input_;
    std::unique_ptr<SocketOutputStream> output_;
    std::string remoteAddress_;
    int32_t remotePort_ = 0;
    int32_t localPort_ = 0;
    const bool viaTunnel_;
};

}  // namespace ostrel
