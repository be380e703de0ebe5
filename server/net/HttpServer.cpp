/*
 * Creates the process's TCP listener, hands it over to the global tcpServer and starts it. A bad
 * port, or a std::exception from creating or starting, becomes AppInitException 1302.
 */
#include "server/net/HttpServer.h"

#include "server/foundation/Logger.h"
#include "server/foundation/ServerSettings.h"
#include "server/net/HttpConnection.h"

namespace ostrel {

std::unique_ptr<TcpServer> tcpServer;

void startHttpServer(const std::string& ip, int32_t port, TcpServerOptions options) {
    logLine(6, "[initApp] 추론 서버 생성 %s:%d", ip.c_str(), port);
    // Checked before the cast to uint16_t, which would turn 70000 into 4464.
    if (port < 1 || port > 65535)
        throw AppInitException(1302, "TcpServer::create failed: invalid port " + std::to_string(port));
    std::unique_ptr<TcpServer> server;
    try {
        server = TcpServer::create(ip, static_cast<uint16_t>(port), options);
    } catch (const std::exception& e) {
        throw AppInitException(1302, std::string("TcpServer::create failed: ") + e.what());
    }
    server->setPeerHandler([](Peer* peer) { HttpServ(peer); });
    // The move below empties `server`, so this pointer is kept for the start call.
    TcpServer* started = server.get();
    tcpServer = std::move(server);
    try {
        started->start();
    } catch (const std::exception& e) {
        throw AppInitException(1302, std::string("TcpServer::start failed: ") + e.what());
    }
}

}  // namespace ostrel
