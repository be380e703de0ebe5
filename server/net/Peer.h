// One accepted connection and its two streams.
#pragma once

#include <cstdint>
#include <string>

#include "server/net/Streams.h"

namespace ostrel {

class Peer {
public:
    virtual ~Peer() = default;
    // Closes the connection (waking a reader blocked on it); a second call does nothing.
    virtual void close() = 0;
    virtual InputStream* inputStream() = 0;
    virtual OutputStream* outputStream() = 0;
    // The socket handle value; only for telling connections apart in log lines.
    virtual int32_t id() = 0;
    // Peer address text (dotted IPv4 or IPv6 text), empty when unknown; port 0 when unknown.
    virtual std::string remoteAddress() = 0;
    virtual int32_t remotePort() = 0;
    // The local port that the connection arrived on, 0 when unknown.
    virtual int32_t localPort() = 0;
    // Whether the reverse-tunnel client opened the connection: settled when it was accepted,
    // before any byte was read, and kept until it closes (TunnelPorts.h).
    virtual bool viaTunnel() { return false; }
    // Stops sending and discards what the client still sends for at most `drainMs`, then
    // closes, so that the last reply is not lost to a connection reset.
    virtual void finishAndClose(int drainMs) { close(); }
};

}  // namespace ostrel
