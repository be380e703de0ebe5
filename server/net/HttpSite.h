// What the connection loop serves: a site is handed to each connection the way TcpServer is
// handed its peer handler, so the HTTP layer knows nothing of the routes above it.
//
// The request road: connection (head, limits) -> on the head: pre-route steps in order, then
// whether a route takes the request -> the body's limit, budget and rate -> route -> the
// connection's own answers (the JSON 404 when no route matched, the JSON 500 for an escaped
// exception before anything was written).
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
    // Tried in order on the request's head (access control, gates), before its body is read;
    // the first that answers ends the request. A step sees no body.
    std::vector<SiteStep> preRoute;
    // Whether `route` takes the request, judged on its head: one it does not take gets the
    // JSON 404 without its body being read. Unset: every request goes to `route`.
    std::function<bool(const Request& head)> hasRoute;
    // The router; false when no route matched. Unset: nothing matches.
    SiteStep route;
    // The request limits of each connection: head time, body rate, the budget its connections
    // share, the route body limits (checkBodyLength).
    RequestLimits limits;
};

// The connection's handler for a site. The site is not owned and outlives the handler.
class SiteRequestHandler : public HttpRequestHandler {
public:
    SiteRequestHandler(const HttpSite& site, WebAppSettings settings, Peer* peer, InputStream* input,
                       OutputStream* output);

    // On the head: a path with a NUL byte gets the JSON 404 "not_found"; then the pre-route
    // steps; then a request that no route takes gets the JSON 404.
    bool answerHead(HttpRequestHandler& connection, const Request& head, Response& response) override;
    // Runs the route; answers an unmatched request with the JSON 404.
    // Both answer an escaped exception (other than the HTTP exceptions, which the request
    // loop answers) with the JSON 500 "internal_error" unless a reply was already begun.
    void handle(HttpRequestHandler& connection, const Request& request, Response& response) override;

private:
    template <typename Step>
    bool answering(HttpRequestHandler& connection, Response& response, Step&& step);

    const HttpSite& site_;
};

}  // namespace ostrel
