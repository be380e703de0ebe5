/*
 * Decides where a request goes and sends it there. findSiteRoute makes the choice from method and
 * path, and both hasRoute and routeRequest rely on it, so the early check on the head and the
 * later dispatch follow the same rules. Inference calls are looked up in a constant table by
 * findApiRoute and run by callApiRoute with the id and file name taken from the path.
 * answerExportGate and checkRouteBodyLength are hooks of their own that the site calls apart from
 * routeRequest. Nothing here keeps state between requests.
 */
#include "server/app/Router.h"

#include <optional>

#include "server/api/ApiHandlerCall.h"
#include "server/api/ChoiceHandler.h"
#include "server/api/ImageGenerateHandler.h"
#include "server/api/InstanceControlHandler.h"
#include "server/api/InstanceCreateHandler.h"
#include "server/api/InstanceFilesHandler.h"
#include "server/api/InstanceListHandler.h"
#include "server/api/InstanceStatusHandler.h"
#include "server/api/MessagesHandler.h"
#include "server/api/RawPromptHandler.h"
#include "server/api/TokenizeHandler.h"
#include "server/foundation/Json.h"
#include "server/foundation/ServerSettings.h"
#include "server/foundation/Text.h"
#include "server/mgmt/MgmtRouter.h"
#include "server/net/HttpExceptions.h"
#include "server/net/HttpReplies.h"
#include "server/net/RouteHelpers.h"
#include "server/net/StaticFiles.h"

namespace ostrel {
namespace {

// The inference API. Handlers join their rows as they are built.
const ApiRoute kApiRoutes[] = {
    {"GET", ApiPathKind::Exact, "/v1/nuvikes", "handleListNuviks", handleListNuviks},
    {"GET", ApiPathKind::Exact, "/v1/nuvikList", "handleListNuviks", handleListNuviks},
    {"POST", ApiPathKind::Exact, "/v1/nuvik", "handleCreateNuvik", handleCreateNuvik},
    {"POST", ApiPathKind::Instance, "/reset", "handleReset", nullptr, handleReset},
    {"POST", ApiPathKind::Instance, "/messages", "handleMessages", nullptr, handleMessages},
    {"POST", ApiPathKind::Instance, "/rawPromptStream", "handleRawPromptStream", nullptr, handleRawPromptStream},
    {"GET", ApiPathKind::Instance, "/status", "handleStatus", nullptr, handleStatus},
    {"POST", ApiPathKind::Instance, "/stop", "handleStop", nullptr, handleStop},
    {"POST", ApiPathKind::Instance, "/unload", "handleUnload", nullptr, handleUnload},
    {"POST", ApiPathKind::Instance, "/tokenize", "handleTokenize", nullptr, handleTokenize},
    {nullptr, ApiPathKind::Files, "", "handleFiles", nullptr, nullptr, handleFiles},
    {"POST", ApiPathKind::Instance, "/imageGenerate", "handleImageGenerate", nullptr, handleImageGenerate},
    {"POST", ApiPathKind::Instance, "/choice", "handleChoice", nullptr, handleChoice},
    {"POST", ApiPathKind::Instance, "/switch-conversation", "handleSwitchConversation", nullptr,
     handleSwitchConversation},
};

// Tests one row and fills in the path parts of `match`, but not its `route`, which findApiRoute
// sets. After a false result the contents of `match` are not to be used.
bool matchApiRoute(const ApiRoute& route, const std::string& method, const std::string& path,
                   ApiRouteMatch& match) {
    if (route.method && method != route.method) return false;
    switch (route.kind) {
        case ApiPathKind::Exact:
            return path == route.path;
        case ApiPathKind::Instance:
            // For the row "/status", the path "/v1/nuvik/abc/status" gives the id "abc". An empty
            // result counts as no match, so a path without an id falls through to the later rows.
            match.nuvikId = extractPathSegment(path, "/v1/nuvik/", route.path);
            return !match.nuvikId.empty();
        case ApiPathKind::Files:
            return parseFilesRoute(path, match.nuvikId, match.fileName);
    }
    return false;
}

// Picks the handler by which pointer the row holds. The last branch calls `files` untested, so the
// row must have one of the three set; findApiRoute guarantees this as long as `includeAbsent` is
// off. `match.route` must not be null.
void callApiRoute(const ApiRouteMatch& match, HttpRequestHandler& connection, const Request& request,
                  Response& response) {
    const ApiRoute& route = *match.route;
    runApiHandler(connection, response, [&] {
        if (route.plain) route.plain(connection, request, response);
        else if (route.withId) route.withId(connection, request, response, match.nuvikId);
        else route.files(connection, request, response, request.method, match.nuvikId, match.fileName);
    });
}

// "/test", "/admin", "/app": the folder itself and its "/" are served as its index page.
bool webFolderRow(const std::string& path, const std::string& folder, bool indexRewrite, std::string& served) {
    if (path == folder || path == folder + "/") {
        // With the rewrite, "/admin" and "/admin/" both become "/admin/index.html"; without it, as
        // for "/assets", the path is handed on unchanged.
        served = indexRewrite ? folder + "/index.html" : path;
        return true;
    }
    // The added slash keeps a mere shared beginning from matching: "/application" does not belong
    // to "/app".
    if (startsWith(path, folder + "/")) {
        served = path;
        return true;
    }
    return false;
}

// The page path that a GET of a web-app row serves, or nothing when no row matches.
std::optional<std::string> webAppPage(const std::string& path) {
    std::string served;
    if (webFolderRow(path, "/test", true, served)) return served;
    if (webFolderRow(path, "/admin", true, served)) return served;
    if (path == "/" || path.empty()) return std::string("/index.html");
    if (path == "/runtime_status.html" || path == "/product_info.html") return path;
    if (webFolderRow(path, "/assets", false, served)) return served;
    if (webFolderRow(path, "/app", true, served)) return served;
    return std::nullopt;
}

// Answers with a fixed 503 and sends it at once, so the caller has only to report the request as
// handled.
void sendExportGate(HttpRequestHandler& connection, Response& response) {
    Json body = {{"error",
                  {{"code", "inference_service_down"},
                   {"message", "Inference service is not active. Run 'ostrel up' to activate."}}}};
    response.status = 503;
    response.reason = "Service Unavailable";
    response.headers["Content-Type"] = "application/json";
    response.setBody(body.dump());
    sendResponse(connection, response);
}

// Where a request goes: a web-app page, the management API's table or the inference API's
// table, decided by the method and path alone.
struct SiteRoute {
    enum class Kind { None, Page, Mgmt, Api };
    Kind kind = Kind::None;
    std::string page;
    ApiRouteMatch api;
};

// The order matters: pages are tried first and for GET alone, then the two API prefixes. A page
// match says nothing about whether the file exists, only that the path belongs to the web app. An
// unknown path leaves `kind` at None.
SiteRoute findSiteRoute(const Request& request) {
    SiteRoute found;
    const std::string& path = request.path;
    if (request.method == "GET") {
        if (std::optional<std::string> page = webAppPage(path)) {
            found.kind = SiteRoute::Kind::Page;
            found.page = *page;
            return found;
        }
    }
    if (startsWith(path, "/mgmt-api/")) {
        // Only the fact that a row exists is kept; handleMgmtApi receives the request itself. A
        // path under this prefix returns here even without a row, so it never reaches the
        // inference table.
        if (findMgmtRoute(mgmtRoutes(), request.method, path).route) found.kind = SiteRoute::Kind::Mgmt;
        return found;
    }
    if (startsWith(path, "/v1/")) {
        found.api = findApiRoute(request.method, path);
        if (found.api.route) found.kind = SiteRoute::Kind::Api;
    }
    return found;
}

}  // namespace

// The length is compared first, so ordinary requests return without a table lookup. Exactly
// kMaxUploadBytes is still accepted.
void checkRouteBodyLength(const Request& head, uint64_t bodyLength) {
    if (bodyLength <= kMaxUploadBytes) return;
    // While export is off the length is not judged here, and the refusal of "/v1/" paths is left
    // to answerExportGate.
    if (!startsWith(head.path, "/v1/") || !exportEnabled()) return;
    ApiRouteMatch match = findApiRoute(head.method, head.path);
    // The upload limit is tied to the row's `files` handler, not to its path, so it covers every
    // method that row accepts. Other routes pass whatever their length.
    if (!match.route || !match.route->files) return;
    throw HttpRequestRejected(400, "Bad Request", buildErrorBody("bad_request", kUploadTooLargeMessage, 400),
                              "application/json");
}

// Walks the table from the top, so a row that overlaps an earlier one is reached only by requests
// the earlier one refuses. Without a match the result has a null `route`, which callers must test
// before using it.
ApiRouteMatch findApiRoute(const std::string& method, const std::string& path, bool includeAbsent) {
    for (const ApiRoute& route : kApiRoutes) {
        if (!includeAbsent && !route.present()) continue;
        // Fresh for each row, so an id or file name written by a row that failed cannot leak into
        // the result of a later one.
        ApiRouteMatch match;
        if (matchApiRoute(route, method, path, match)) {
            // Points into the constant table, so it stays valid after the return.
            match.route = &route;
            return match;
        }
    }
    return {};
}

// True means the reply has already been sent and the request must go no further.
bool answerExportGate(HttpRequestHandler& connection, const Request& request, Response& response) {
    if (!startsWith(request.path, "/v1/") || exportEnabled()) return false;
    sendExportGate(connection, response);
    return true;
}

bool hasRoute(const Request& head) { return findSiteRoute(head).kind != SiteRoute::Kind::None; }

bool routeRequest(HttpRequestHandler& connection, const Request& request, Response& response) {
    SiteRoute found = findSiteRoute(request);
    switch (found.kind) {
        case SiteRoute::Kind::Page: {
            // The request is const, so the rewritten path goes into a copy; for "/" the copy asks
            // for "/index.html". serveStaticFile works on the response, and the sendResponse after
            // it puts the reply on the connection.
            Request pageRequest = request;
            pageRequest.path = found.page;
            serveStaticFile(connection, pageRequest, response);
            sendResponse(connection, response);
            return true;
        }
        case SiteRoute::Kind::Mgmt:
            // The handler's own result is passed on, so this branch, unlike the page and API ones,
            // does not always report true.
            return handleMgmtApi(connection, request, response);
        case SiteRoute::Kind::Api:
            callApiRoute(found.api, connection, request, response);
            return true;
        case SiteRoute::Kind::None:
            break;
    }
    return false;
}

}  // namespace ostrel
