// Who may reach what: the management API only from this computer, the tunnel only to the
// inference API, and browser requests only from this server's own pages.
#pragma once

#include <optional>
#include <string>

#include "server/net/HttpMessages.h"
#include "server/net/HttpRequestHandler.h"

namespace ostrel {

struct ConnectionOrigin {
    std::string remoteAddress;  // peer address text
    int remotePort = 0;
    int localPort = 0;          // the port the connection arrived on
    std::string serverIp;       // SERV_IP
    bool viaTunnel = false;     // opened by the reverse-tunnel client (Peer::viaTunnel)
};

// A literal loopback address, parsed whole: IPv4 in 127.0.0.0/8 (strict dotted quad), "::1"
// and IPv4-mapped "::ffff:127.x.y.z". Never a name, however it begins.
bool isLoopbackAddress(const std::string& address);

// The reason for refusing the request, or nothing when it may proceed:
// - tunnel connections reach only paths under "/v1/" (no Host or Origin checks);
// - an Origin header other than http://127.0.0.1:PORT, http://localhost:PORT or
//   http://SERV_IP:PORT is refused;
// - a Host that is not one of this server's own names is refused, whichever the peer: the
//   loopback names and addresses ("localhost" and isLoopbackAddress, IPv6 in brackets or
//   bare), SERV_IP, this machine's host name and interface addresses, each with or without
//   ":PORT";
// - "/mgmt-api/" only for loopback peers.
std::optional<std::string> accessRefusal(const Request& request, const ConnectionOrigin& origin);

// The connection's origin, with SERV_IP from the settings.
ConnectionOrigin originOf(HttpRequestHandler& connection);

// The access step before any route: answers a refused request with the JSON 403
// "forbidden" and the reason as its message and returns true; false when it may proceed.
bool answerAccessRefusal(HttpRequestHandler& connection, const Request& request, Response& response);

}  // namespace ostrel
