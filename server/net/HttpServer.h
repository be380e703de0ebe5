// The process-wide HTTP server.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "server/net/TcpServer.h"

namespace ostrel {

// The server's TCP listener; empty until startHttpServer has filled it.
extern std::unique_ptr<TcpServer> tcpServer;

// Creates the TCP server for the address and port, installs the HTTP connection handler,
// starts it and stores it in `tcpServer`. Failures raise AppInitException 1302
// ("TcpServer::create failed: ...", "TcpServer::start failed: ...").
void startHttpServer(const std::string& ip, int32_t port, TcpServerOptions options = {});

}  // namespace ostrel
