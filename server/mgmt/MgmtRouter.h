// The management API's router: every path under "/mgmt-api/".
#pragma once

#include <string>
#include <vector>

#include "server/net/HttpMessages.h"
#include "server/net/HttpRequestHandler.h"

namespace ostrel {

using MgmtHandler = void (*)(HttpRequestHandler&, const Request&, Response&);
using MgmtIdHandler = void (*)(HttpRequestHandler&, const Request&, Response&, const std::string& id);

enum class MgmtPathKind {
    Exact,   // the path equals `prefix`
    Prefix,  // the path begins with `prefix`
    Id,      // prefix + id + suffix, at least one byte of id (which may hold "/")
};

// One method binding. A row without a handler is skipped, as if absent, until its handler
// is built.
struct MgmtRoute {
    const char* method;
    MgmtPathKind kind;
    const char* prefix;
    const char* suffix;
    const char* name;
    MgmtHandler plain = nullptr;
    MgmtIdHandler withId = nullptr;

    bool present() const { return plain || withId; }
};

struct MgmtRouteMatch {
    const MgmtRoute* route = nullptr;
    std::string id;
};

// The management API's bindings in matching order.
const std::vector<MgmtRoute>& mgmtRoutes();

// The first binding of `routes` whose method and path match; rows without a handler count
// only when `includeAbsent` is set.
MgmtRouteMatch findMgmtRoute(const std::vector<MgmtRoute>& routes, const std::string& method,
                             const std::string& path, bool includeAbsent = false);

// Calls the handler of the first matching binding of `routes`: true when one matched. An
// HttpError that the handler throws is answered with the management error body (sendError).
bool dispatchMgmtRoute(const std::vector<MgmtRoute>& routes, HttpRequestHandler& connection, const Request& request,
                       Response& response);

// True when a route matched and its handler was called; false (nothing written) otherwise.
// Catches nothing but HttpError (as dispatchMgmtRoute).
bool handleMgmtApi(HttpRequestHandler& connection, const Request& request, Response& response);

// The product report is rebuilt when the query holds "refresh=1" anywhere.
bool productInfoRefreshRequested(const Request& request);

}  // namespace ostrel
