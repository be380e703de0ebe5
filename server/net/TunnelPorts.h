// Which accepted connections the reverse-tunnel client opened to this server.
//
// The tunnel client binds its local socket to 127.0.0.1, records the pair (its port, the
// server's port) and only then connects; the server's accept takes the record of the
// connection it accepts and marks that connection for its whole life (Peer::viaTunnel). So
// the mark is settled before any byte is read, and a channel that ends early, even before
// the accept, never turns its connection into a local one.
//
// A record is taken by exactly one accept. While the client's socket is open, no other
// socket can use its bound port; once it is closed, a connection the server has not yet
// accepted still lies ahead of any newer one from the same port in the accept queue, so the
// older connection takes the record. A record whose connection is never accepted (the
// listener closed first) or whose endpoints could no longer be read at the accept stays; a
// later loopback connection from that port is then taken for a tunnel one, which can only
// refuse it more.
#pragma once

namespace ostrel::tunnelPorts {

// Before the connect from 127.0.0.1:fromPort to the local port toPort.
void record(int fromPort, int toPort);
// After a connect that failed: no connection will be accepted for the record.
void withdraw(int fromPort, int toPort);
// At the accept of a connection from 127.0.0.1:fromPort on the local port toPort: takes one
// record of the pair and tells whether there was one.
bool claim(int fromPort, int toPort);

}  // namespace ostrel::tunnelPorts
