// A small blocking TCP server: one listening IPv4 socket, one accept thread and one
// detached thread per connection running the installed peer handler. The accept marks each
// connection that the reverse-tunnel client opened (Peer::viaTunnel, TunnelPorts.h).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "server/net/Peer.h"

namespace ostrel {

using TcpPeerHandler = std::function<void(Peer*)>;

struct TcpServerOptions {
    // Receive time-out of every accepted connection; an idle connection ends after it.
    int receiveTimeoutMs = 30000;
    // Send time-out: a client that stops reading fails the write after it, so a stream
    // (and the generation behind it) cannot block forever.
    int sendTimeoutMs = 30000;
    // Pause after a failed accept, so that a lack of descriptors does not spin the processor.
    int acceptRetryPauseMs = 100;
    // The most connections open at once (0: no cap); also kept below the process's descriptor
    // limit. A connection over it is sent `overCapacityReply` and closed at once.
    int maxConnections = 0;
    std::string overCapacityReply;
};

class TcpServer {
public:
    // A server for the host (dotted-decimal IPv4 text) and port, not yet listening.
    static std::unique_ptr<TcpServer> create(const std::string& host, uint16_t port,
                                             TcpServerOptions options = {});

    virtual ~TcpServer() = default;
    // Opens the listening socket: the port is this server's from now on, and connections wait
    // in its backlog until start. Throws std::runtime_error ("Server already listening",
    // "socket() failed: ...", "setsockopt() failed: ...", "bind() failed: ...",
    // "listen() failed: ...").
    virtual void listen() = 0;
    // Listens (unless listen came first) and starts the accept thread; throws
    // std::runtime_error ("Server already started" or one of listen's errors). When the thread
    // cannot be started, the listener is closed again.
    virtual void start() = 0;
    // Closes the listener, joins the accept thread and closes every live connection.
    // Does nothing when the server is not listening.
    virtual void stop() = 0;
    // The live connections in accept order.
    virtual std::vector<std::shared_ptr<Peer>> peers() = 0;
    // Installs the handler run for each connection; called once, before start.
    virtual void setPeerHandler(TcpPeerHandler handler) = 0;
};

}  // namespace ostrel
