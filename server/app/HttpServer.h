// The process-wide HTTP server and the site it serves.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "server/net/HttpSite.h"
#include "server/net/TcpServer.h"

namespace ostrel {

// The server's TCP listener; empty until startHttpServer has filled it.
extern std::unique_ptr<TcpServer> tcpServer;

// The server's site: web-app settings from the current settings (document root below the
// working folder), the access step, the export gate and the route lookup on each request's
// head, the router, the route body limits and the request limits of the settings (head time,
// body rate, one body budget for every connection). Lives as long as the process.
const HttpSite& serverSite();

// Creates the TCP server for the address and port, installs the HTTP connection handler for
// serverSite, starts it and stores it in `tcpServer`. Failures raise AppInitException 1302
// ("TcpServer::create failed: ...", "TcpServer::start failed: ...").
void startHttpServer(const std::string& ip, int32_t port, TcpServerOptions options = {});

}  // namespace ostrel
