// Local ports of the connections that the reverse-tunnel client opened to this server.
//
// The tunnel client records the local port of each data channel before it relays a byte
// and removes it when the channel ends; the server treats a loopback connection from a
// recorded port as a tunnel connection (it reaches only "/v1/").
#pragma once

namespace ostrel::tunnelPorts {

void add(int port);
void remove(int port);
bool contains(int port);

}  // namespace ostrel::tunnelPorts
