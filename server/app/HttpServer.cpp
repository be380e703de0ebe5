/*
 * Brings up HTTP serving in two stages that share the global tcpServer: listenHttpServer fills it
 * with a listening server, and startHttpServer reuses that one, installs the connection handler
 * and starts it. The handler passes each peer to HttpServ together with the site from serverSite,
 * which is built on first use. Request limits are therefore fixed by the settings of that moment,
 * while the web-app paths are read again whenever their callback runs. Standard exceptions from
 * the TCP layer leave here as AppInitException 1302.
 */
#include "server/app/HttpServer.h"

#include <filesystem>
#include <system_error>

#include "server/app/Router.h"
#include "server/foundation/Logger.h"
#include "server/foundation/ServerSettings.h"
#include "server/net/AccessControl.h"
#include "server/net/HttpConnection.h"
#include "server/net/HttpReplies.h"

namespace ostrel {

namespace {

WebAppSettings currentWebApp() {
    ServerSettings settings = settingsSnapshot();
    WebAppSettings web;
    std::error_code ec;
    std::filesystem::path cwd = std::filesystem::current_path(ec);
    // If the working folder cannot be read, `cwd` is empty and the root stays relative. An
    // absolute WEBAPP_FILE_PATH replaces `cwd` altogether, as path joining does.
    web.documentRoot = (cwd / settings.WEBAPP_FILE_PATH).string();
    web.publicPath = settings.WEBAPP_PUBLIC_PATH;
    return web;
}

// The whole reply to a connection over the cap: 503 with the JSON error body.
std::string overCapacityReply() {
    const std::string body = buildErrorBody("service_unavailable", "Too many open connections", 503);
    return "HTTP/1.1 503 Service Unavailable\r\nContent-Type: application/json\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

HttpSite buildServerSite() {
    const ServerSettings settings = settingsSnapshot();
    HttpSite site;
    // Stored as a function, not as a result, so a later settings change reaches it; the limits
    // below are copied once.
    site.webApp = currentWebApp;
    site.preRoute = {answerAccessRefusal, answerExportGate};
    site.hasRoute = hasRoute;
    site.route = routeRequest;
    site.limits.checkBodyLength = checkRouteBodyLength;
    // Widened before multiplying, so the product is formed in 64 bits: 30 seconds give 30000 ms.
    site.limits.headTimeoutMs = static_cast<int64_t>(settings.REQUEST_HEAD_TIMEOUT_SEC) * 1000;
    site.limits.bodyWindowMs = static_cast<int64_t>(settings.REQUEST_BODY_WINDOW_SEC) * 1000;
    site.limits.minBodyBytesPerWindow = static_cast<uint64_t>(settings.REQUEST_BODY_MIN_BYTES);
    site.limits.bodyBudget =
        std::make_shared<BodyBudget>(static_cast<uint64_t>(settings.REQUEST_BODY_BUDGET_MB) * 1024u * 1024u);
    return site;
}

}  // namespace

std::unique_ptr<TcpServer> tcpServer;

const HttpSite& serverSite() {
    // Never destroyed: connection threads may still use it while the process ends.
    static const HttpSite* site = new HttpSite(buildServerSite());
    return *site;
}

void listenHttpServer(const std::string& ip, int32_t port, TcpServerOptions options) {
    // Checked before the cast to 16 bits below, which would turn 65537 into port 1.
    if (port < 1 || port > 65535)
        throw AppInitException(1302, "TcpServer::create failed: invalid port " + std::to_string(port));
    std::unique_ptr<TcpServer> server;
    try {
        // Replaces whatever cap and refusal text the caller put in `options`.
        options.maxConnections = settingsSnapshot().MAX_CONNECTIONS;
        options.overCapacityReply = overCapacityReply();
        server = TcpServer::create(ip, static_cast<uint16_t>(port), options);
    } catch (const std::exception& e) {
        throw AppInitException(1302, std::string("TcpServer::create failed: ") + e.what());
    }
    try {
        server->listen();
    } catch (const std::exception& e) {
        throw AppInitException(1302, std::string("TcpServer::start failed: ") + e.what());
    }
    // Reached only once listening has succeeded; a throw above leaves `tcpServer` as it was.
    tcpServer = std::move(server);
}

void startHttpServer(const std::string& ip, int32_t port, TcpServerOptions options) {
    logLine(LogLevel::Startup, "[initApp] 추론 서버 생성 %s:%d", ip.c_str(), port);
    if (!tcpServer) listenHttpServer(ip, port, std::move(options));
    // Installed before start, so that the first connection served already has its handler.
    tcpServer->setPeerHandler([](Peer* peer) { HttpServ(peer, serverSite()); });
    try {
        tcpServer->start();
    } catch (const std::exception& e) {
        throw AppInitException(1302, std::string("TcpServer::start failed: ") + e.what());
    }
}

}  // namespace ostrel
