// The top-level router: web-app pages, the management API and the inference API's route
// table, tried strictly in this order once the site's pre-route steps (access control, the
// export gate) have let the request through.
#pragma once

#include <cstdint>
#include <string>

#include "server/net/HttpMessages.h"
#include "server/net/HttpRequestHandler.h"

namespace ostrel {

using ApiHandler = void (*)(HttpRequestHandler&, const Request&, Response&);
using ApiIdHandler = void (*)(HttpRequestHandler&, const Request&, Response&, const std::string& nuvikId);
using ApiFilesHandler = void (*)(HttpRequestHandler&, const Request&, Response&, const std::string& method,
                                 const std::string& nuvikId, const std::string& fileName);

enum class ApiPathKind {
    Exact,     // the path equals `path`
    Instance,  // "/v1/nuvik/" + id + `path` (id non-empty, may hold "/")
    Files,     // parseFilesRoute matches (any method)
};

// One row: a handler name for logs and tests, and the handler once it exists (rows without
// one are skipped, as if absent).
struct ApiRoute {
    const char* method;  // nullptr: any method
    ApiPathKind kind;
    const char* path;
    const char* name;
    ApiHandler plain = nullptr;
    ApiIdHandler withId = nullptr;
    ApiFilesHandler files = nullptr;

    bool present() const { return plain || withId || files; }
};

struct ApiRouteMatch {
    const ApiRoute* route = nullptr;
    std::string nuvikId;
    std::string fileName;
};

// The first row that matches the method and path; rows without a handler count only when
// `includeAbsent` is set.
ApiRouteMatch findApiRoute(const std::string& method, const std::string& path, bool includeAbsent = false);

// The body limits of routes that have one of their own, applied on the head before the body
// is read (RequestLimits::checkBodyLength): the files route takes at most 50 MB
// (kMaxUploadBytes) and refuses more with its JSON 400 "file too large (max 50MB)". Throws
// HttpRequestRejected; returns when the length is fine.
void checkRouteBodyLength(const Request& head, uint64_t bodyLength);

// The export gate, a pre-route step: while export is off, every path under "/v1/" gets 503
// "inference_service_down" and true; otherwise false.
bool answerExportGate(HttpRequestHandler& connection, const Request& request, Response& response);

// Whether routeRequest has a route for the request, judged on its method and path alone, so
// that a request it would not take is answered before its body is read.
bool hasRoute(const Request& head);

// Serves a GET of a web-app row, the management API and the inference API's table; false
// when no route matched.
bool routeRequest(HttpRequestHandler& connection, const Request& request, Response& response);

}  // namespace ostrel
