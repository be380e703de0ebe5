#include "server/net/AccessControl.h"

#include <vector>

#include "server/foundation/ServerSettings.h"
#include "server/foundation/Text.h"
#include "server/net/HttpReplies.h"
#include "server/net/TunnelPorts.h"

namespace ostrel {
namespace {

std::vector<std::string> ownHostNames(const ConnectionOrigin& origin) {
    std::vector<std::string> names = {"127.0.0.1", "localhost"};
    if (!origin.serverIp.empty()) names.push_back(lowerAscii(origin.serverIp));
    return names;
}

bool isOwnOrigin(const std::string& value, const ConnectionOrigin& origin) {
    std::string text = lowerAscii(value);
    std::string port = ":" + std::to_string(origin.localPort);
    for (const std::string& name : ownHostNames(origin)) {
        if (text == "http://" + name + port) return true;
    }
    return false;
}

bool isOwnHost(const std::string& value, const ConnectionOrigin& origin) {
    std::string text = lowerAscii(value);
    std::string port = ":" + std::to_string(origin.localPort);
    for (const std::string& name : ownHostNames(origin)) {
        if (text == name || text == name + port) return true;
    }
    return false;
}

void sendForbidden(HttpRequestHandler& connection, Response& response, const std::string& message) {
    response.status = 403;
    response.reason = "Forbidden";
    response.setBody(buildErrorBody("forbidden", message, 403));
    response.headers["Content-Type"] = "application/json";
    sendResponse(connection, response);
}

}  // namespace

bool isLoopbackAddress(const std::string& address) {
    return startsWith(address, "127.") || address == "::1" || startsWith(address, "::ffff:127.");
}

bool isTunnelConnection(const ConnectionOrigin& origin) {
    return isLoopbackAddress(origin.remoteAddress) && tunnelPorts::contains(origin.remotePort);
}

std::optional<std::string> accessRefusal(const Request& request, const ConnectionOrigin& origin) {
    if (isTunnelConnection(origin)) {
        if (startsWith(request.path, "/v1/")) return std::nullopt;
        return "Only the inference API is reachable through the tunnel";
    }
    auto originHeader = request.headers.find("origin");
    if (originHeader != request.headers.end() && !isOwnOrigin(originHeader->second, origin))
        return "Cross-origin request refused";
    bool loopback = isLoopbackAddress(origin.remoteAddress);
    auto host = request.headers.find("host");
    if (loopback && host != request.headers.end() && !isOwnHost(host->second, origin))
        return "Unknown Host refused";
    if (!loopback && startsWith(request.path, "/mgmt-api/"))
        return "The management API is only available on this computer";
    return std::nullopt;
}

ConnectionOrigin originOf(HttpRequestHandler& connection) {
    ConnectionOrigin origin;
    if (connection.peer) {
        origin.remoteAddress = connection.peer->remoteAddress();
        origin.remotePort = connection.peer->remotePort();
        origin.localPort = connection.peer->localPort();
    }
    origin.serverIp = settingsSnapshot().SERV_IP;
    return origin;
}

bool answerAccessRefusal(HttpRequestHandler& connection, const Request& request, Response& response) {
    std::optional<std::string> refusal = accessRefusal(request, originOf(connection));
    if (!refusal) return false;
    sendForbidden(connection, response, *refusal);
    return true;
}

}  // namespace ostrel
