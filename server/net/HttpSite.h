// What the connection loop serves: a site is handed to each connection the way TcpServer is
// handed its peer handler, so the HTTP layer knows nothing of the routes above it.
//
// The request road: connection (parse, limits) -> pre-route steps in order -> route ->
// the connection's own answers (the JSON 404 when no route matched, the JSON 500 for an
// escaped exception before anything was written).
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "server/net/HttpMessages.h"
#include "server/net/HttpRequestHandler.h"
#include "server/net/Peer.h"

namespace ostrel {

// One step of a site: writes the reply and returns true, or returns false having written
// nothing, so that the request goes on.
using SiteStep = std::function<bool(HttpRequestHandler& connection, const Request& request, Response& response)>;

struct HttpSite {
    // The web-app settings, read once at each new connection. Unset: the defaults.
    std::function<WebAppSettings()> webApp;
    // Tried in order before the route (access control, gates); the first that answers ends
    // the request.
    std::vector<SiteStep> preRoute;
    // The router; false when no route matched. Unset: nothing matches.
    SiteStep route;
    // Route limits of the body, run before any body byte is read (RequestLimits::checkBodyLength).
    std::function<void(const Request& head, uint64_t bodyLength)> checkBodyLength;
    // Time allowed for each request's head (RequestLimits::headTimeoutMs).
    int64_t headTimeoutMs = RequestLimits().headTimeoutMs;
};

// The connection's handler for a site. The site is not owned and outlives the handler.
class SiteRequestHandler : public HttpRequestHandler {
public:
    SiteRequestHandler(const HttpSite& site, WebAppSettings settings, Peer* peer, InputStream* input,
                       OutputStream* output);

    // Runs the pre-route steps and the route; answers an unmatched request with the JSON 404
    // "not_found" and an escaped exception (other than the HTTP exceptions, which the request
    // loop answers) with the JSON 500 "internal_error" unless a reply was already begun.
    void handle(HttpRequestHandler& connection, const Request& request, Response& response) override;

private:
    bool dispatch(HttpRequestHandler& connection, const Request& request, Response& response);

    const HttpSite& site_;
};

}  // namespace ostrel
