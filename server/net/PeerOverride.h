// A view of a peer that reports another remote address and port (for tests that play a
// remote or tunnel client over a loopback connection).
#pragma once

#include <string>

#include "server/net/Peer.h"

namespace ostrel {

class PeerOverride : public Peer {
public:
    PeerOverride(Peer* inner, std::string remoteAddress, int32_t remotePort)
        : inner_(inner), remoteAddress_(std::move(remoteAddress)), remotePort_(remotePort) {}

    void close() override { inner_->close(); }
    InputStream* inputStream() override { return inner_->inputStream(); }
    OutputStream* outputStream() override { return inner_->outputStream(); }
    int32_t id() override { return inner_->id(); }
    std::string remoteAddress() override { return remoteAddress_; }
    int32_t remotePort() override { return remotePort_; }
    int32_t localPort() override { return inner_->localPort(); }
    bool viaTunnel() override { return inner_->viaTunnel(); }
    void finishAndClose(int drainMs) override { inner_->finishAndClose(drainMs); }

private:
    Peer* inner_;
    std::string remoteAddress_;
    int32_t remotePort_;
};

}  // namespace ostrel
