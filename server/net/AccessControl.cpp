/*
 * Decides whether a connection may reach the path its request asks for, and answers a refusal
 * itself. answerAccessRefusal gathers the connection's facts into a ConnectionOrigin, and
 * accessRefusal judges the request by them in a fixed order: tunnel, Origin, Host, management
 * path. The first rule that refuses gives the text that goes to both the log and the 403 body. The
 * Host rule may also ask the platform for this machine's name and addresses.
 */
#include "server/net/AccessControl.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <optional>
#include <vector>

#include "platform/HostIdentity.h"
#include "server/foundation/Logger.h"
#include "server/foundation/ServerSettings.h"
#include "server/foundation/Text.h"
#include "server/net/HttpReplies.h"

namespace ostrel {
namespace {

std::vector<std::string> ownHostNames(const ConnectionOrigin& origin) {
    std::vector<std::string> names = {"127.0.0.1", "localhost"};
    if (!origin.serverIp.empty()) names.push_back(lowerAscii(origin.serverIp));
    return names;
}

// Compares the whole text, so scheme, name and port must all match: on port 8080, localhost with
// port 8081 or with https fails, and so does the origin "null".
bool isOwnOrigin(const std::string& value, const ConnectionOrigin& origin) {
    std::string text = lowerAscii(value);
    std::string port = ":" + std::to_string(origin.localPort);
    for (const std::string& name : ownHostNames(origin)) {
        if (text == "http://" + name + port) return true;
    }
    return false;
}

// The name part of a Host value ("name", "name:port", "[v6]", "[v6]:port", or a bare v6
// address, which has no port), brackets removed; nothing when a port is given and is not
// `localPort`.
std::optional<std::string> hostNameOf(const std::string& value, int localPort) {
    std::string name = value;
    std::string port;
    bool hasPort = false;
    if (startsWith(value, "[")) {
        size_t close = value.find(']');
        if (close == std::string::npos) return std::nullopt;
        name = value.substr(1, close - 1);
        if (name.find(':') == std::string::npos) return std::nullopt;  // brackets hold only v6
        std::string rest = value.substr(close + 1);
        if (!rest.empty()) {
            if (rest[0] != ':') return std::nullopt;
            hasPort = true;
            port = rest.substr(1);
        }
    } else if (size_t colon = value.find(':'); colon != std::string::npos) {
        // A second colon is taken to mean a bare v6 address such as "::1", so the whole value is
        // the name.
        if (value.find(':', colon + 1) != std::string::npos) return value;
        name = value.substr(0, colon);
        hasPort = true;
        port = value.substr(colon + 1);
    }
    // Ports are compared as text: with localPort 8080, "localhost:8080" gives "localhost", while
    // "localhost:" and "localhost:08080" give nothing.
    if (hasPort && port != std::to_string(localPort)) return std::nullopt;
    return name;
}

// The loopback names and addresses, SERV_IP, this machine's host name and the addresses of
// its interfaces, with or without the connection's port.
bool isOwnHost(const std::string& value, const ConnectionOrigin& origin) {
    std::optional<std::string> name = hostNameOf(lowerAscii(value), origin.localPort);
    // An empty name must stop here, since it would equal an empty serverIp below.
    if (!name || name->empty()) return false;
    if (*name == "localhost" || isLoopbackAddress(*name)) return true;
    if (*name == lowerAscii(origin.serverIp)) return true;
    if (*name == platform::hostName()) return true;
    // The interfaces are listed only when no earlier test has matched.
    for (const std::string& address : platform::interfaceAddresses()) {
        if (*name == lowerAscii(address)) return true;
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
    in_addr v4{};
    if (::inet_pton(AF_INET, address.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    if (::inet_pton(AF_INET6, address.c_str(), &v6) != 1) return false;
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    // The last four bytes of a mapped address hold the IPv4 address, so byte 12 is its first
    // number.
    return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
}

std::optional<std::string> accessRefusal(const Request& request, const ConnectionOrigin& origin) {
    // Settled before the loopback test, so that a tunnel connection cannot gain the management API
    // through its peer address.
    if (origin.viaTunnel) {
        if (startsWith(request.path, "/v1/")) return std::nullopt;
        return "Only the inference API is reachable through the tunnel";
    }
    auto originHeader = request.headers.find("origin");
    // A request without an Origin goes on to the next rules, as clients other than browsers
    // commonly send none.
    if (originHeader != request.headers.end() && !isOwnOrigin(originHeader->second, origin))
        return "Cross-origin request refused";
    auto host = request.headers.find("host");
    if (host != request.headers.end() && !isOwnHost(host->second, origin)) return "Unknown Host refused";
    bool loopback = isLoopbackAddress(origin.remoteAddress);
    if (!loopback && startsWith(request.path, "/mgmt-api/"))
        return "The management API is only available on this computer";
    return std::nullopt;
}

ConnectionOrigin originOf(HttpRequestHandler& connection) {
    ConnectionOrigin origin;
    // Without a peer the address stays empty, which is not loopback, so management paths are
    // refused.
    if (connection.peer) {
        origin.remoteAddress = connection.peer->remoteAddress();
        origin.remotePort = connection.peer->remotePort();
        origin.localPort = connection.peer->localPort();
        origin.viaTunnel = connection.peer->viaTunnel();
    }
    origin.serverIp = settingsSnapshot().SERV_IP;
    return origin;
}

// On true the reply has already been sent, so the caller must neither route the request nor answer
// it again.
bool answerAccessRefusal(HttpRequestHandler& connection, const Request& request, Response& response) {
    const ConnectionOrigin origin = originOf(connection);
    std::optional<std::string> refusal = accessRefusal(request, origin);
    if (!refusal) return false;
    logLine(LogLevel::Info, "[HttpServ] client(id:%d, ip:%s) 403 forbidden: %s",
            connection.peer ? connection.peer->id() : -1, origin.remoteAddress.c_str(), refusal->c_str());
    sendForbidden(connection, response, *refusal);
    return true;
}

}  // namespace ostrel
