// The process-wide HTTP server and the site it serves.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "server/net/HttpSite.h"
#include "server/net/TcpServer.h"

namespace ostrel {

// The server's TCP listener; empty until listenHttpServer or startHttpServer has filled it.
extern std::unique_ptr<TcpServer> tcpServer;

// The server's site: web-app settings from the current settings (document root below the
// working folder), the access step, the export gate and the route lookup on each request's
// head, the router, the route body limits and the request limits of the settings (head time,
// body rate, one body budget for every connection). Lives as long as the process.
const HttpSite& serverSite();

// Creates the TCP server for the address and port and makes it listen, so that the port is
// held before start-up touches the working folder; connections wait until startHttpServer.
// Stores it in `tcpServer` once it listens. Failures raise AppInitException 1302
// ("TcpServer::create failed: ...", "TcpServer::start failed: ...").
void listenHttpServer(const std::string& ip, int32_t port, TcpServerOptions options = {});

// Logs the creation of the server, makes one listen as listenHttpServer does unless
// `tcpServer` already holds one (whose address and options then stay), installs the HTTP
// connection handler for serverSite and starts serving. Failures raise AppInitException 1302
// with the same texts.
void startHttpServer(const std::string& ip, int32_t port, TcpServerOptions options = {});

}  // namespace ostrel
