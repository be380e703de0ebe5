// Live loopback servers that serve the server's own site, for tests of the whole request road.
#pragma once

#include <utility>

#include "net/NetTestSupport.h"
#include "server/app/HttpServer.h"
#include "server/net/HttpConnection.h"

namespace ostrel::apptest {

// The connection handler of the server's site.
inline TcpPeerHandler sitePeerHandler() {
    return [](Peer* peer) { HttpServ(peer, serverSite()); };
}

// A live server whose connections serve the server's site, unless another handler is given.
class SiteServer : public nettest::LiveServer {
public:
    explicit SiteServer(TcpPeerHandler handler = {}, TcpServerOptions options = {})
        : nettest::LiveServer(handler ? std::move(handler) : sitePeerHandler(), options) {}
};

}  // namespace ostrel::apptest
