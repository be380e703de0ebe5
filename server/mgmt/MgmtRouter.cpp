/*
 * Maps a management request to one handler function through a fixed table and calls it.
 * handleMgmtApi hands the table to dispatchMgmtRoute, which asks findMgmtRoute for the first row
 * that fits the method and path, then runs that row's handler, adding the id cut from the path
 * where the row takes one. The table is built once and then only read, so lookups need no lock. An
 * HttpError from a handler becomes a reply here as long as no response has been sent; other
 * exceptions pass through to the caller.
 */
#include "server/mgmt/MgmtRouter.h"

#include "server/foundation/Text.h"
#include "server/mgmt/CatalogRoutes.h"
#include "server/mgmt/DownloadRoutes.h"
#include "server/mgmt/EventRoutes.h"
#include "server/mgmt/ModelIntrospectionRoutes.h"
#include "server/mgmt/NuvikLifecycleRoutes.h"
#include "server/mgmt/NuvikRecordRoutes.h"
#include "server/mgmt/Replies.h"
#include "server/mgmt/RuntimePropertyRoutes.h"
#include "server/mgmt/ServiceControlRoutes.h"
#include "server/mgmt/ModelRoutes.h"
#include "server/mgmt/ProductReport.h"
#include "server/mgmt/SystemStatus.h"
#include "server/mgmt/appupdate/LocalUpdateRoutes.h"
#include "server/mgmt/appupdate/UpdateDownloadRoutes.h"
#include "server/net/HttpError.h"
#include "server/net/RequestKit.h"
#include "server/net/RouteHelpers.h"

namespace ostrel {
namespace {

using K = MgmtPathKind;

// Row order matters, since the first match wins. Exact and Prefix rows put their function in
// `plain`; Id rows pass nullptr there and fill `withId`, because dispatchMgmtRoute picks the call
// by which pointer is set, and the id reaches a handler only through `withId`. A new Prefix row
// belongs below more specific rows with the same method and beginning, or it hides them.
std::vector<MgmtRoute> buildRoutes() {
    return {
        {"GET", K::Exact, "/mgmt-api/models", "", "handleListModels", handleListModels},
        {"POST", K::Exact, "/mgmt-api/models/registerLocal", "", "handleRegisterLocal", handleRegisterLocal},
        {"POST", K::Exact, "/mgmt-api/models/download", "", "handleStartDownload", handleStartDownload},
        {"GET", K::Exact, "/mgmt-api/models/download", "", "handleListDownloads", handleListDownloads},
        {"POST", K::Id, "/mgmt-api/models/", "/pauseDownload", "handlePauseDownload", nullptr, handlePauseDownload},
        {"POST", K::Id, "/mgmt-api/models/", "/cancelDownload", "handleCancelDownload", nullptr,
         handleCancelDownload},
        {"POST", K::Id, "/mgmt-api/models/", "/delete", "handleDeleteModel", nullptr, handleDeleteModel},
        {"POST", K::Id, "/mgmt-api/models/", "/refreshCatalog", "handleRefreshCatalog", nullptr,
         handleRefreshCatalog},
        {"POST", K::Id, "/mgmt-api/models/", "/openFolder", "handleOpenFolder", nullptr, handleOpenFolder},
        {"GET", K::Id, "/mgmt-api/models/", "/properties", "handleGetModelProperties", nullptr,
         handleGetModelProperties},
        {"PATCH", K::Id, "/mgmt-api/models/", "/properties", "handlePatchModelProperties", nullptr,
         handlePatchModelProperties},
        {"GET", K::Exact, "/mgmt-api/nuvikList", "", "handleMgmtNuvikList", handleMgmtNuvikList},
        {"POST", K::Exact, "/mgmt-api/nuvikCreate", "", "handleMgmtNuvikCreate", handleMgmtNuvikCreate},
        {"GET", K::Id, "/mgmt-api/nuvik/", "/properties", "handleMgmtNuvikPropertiesGet", nullptr,
         handleMgmtNuvikPropertiesGet},
        {"PATCH", K::Id, "/mgmt-api/nuvik/", "/properties", "handleMgmtNuvikPropertiesPatch", nullptr,
         handleMgmtNuvikPropertiesPatch},
        {"POST", K::Id, "/mgmt-api/nuvik/", "/start", "handleMgmtNuvikStart", nullptr,
         handleMgmtNuvikStart},
        {"POST", K::Id, "/mgmt-api/nuvik/", "/stop", "handleMgmtNuvikStop", nullptr,
         handleMgmtNuvikStop},
        {"POST", K::Id, "/mgmt-api/nuvik/", "/unload", "handleMgmtNuvikUnload", nullptr,
         handleMgmtNuvikUnload},
        {"POST", K::Id, "/mgmt-api/nuvik/", "/reset", "handleMgmtNuvikReset", nullptr,
         handleMgmtNuvikReset},
        {"GET", K::Id, "/mgmt-api/nuvik/", "/modelSpec", "handleMgmtNuvikModelSpec", nullptr,
         handleMgmtNuvikModelSpec},
        {"GET", K::Id, "/mgmt-api/nuvik/", "/layerTensors", "handleMgmtNuvikLayerTensors", nullptr,
         handleMgmtNuvikLayerTensors},
        {"POST", K::Id, "/mgmt-api/nuvik/", "/reload", "handleMgmtNuvikReload", nullptr,
         handleMgmtNuvikReload},
        {"POST", K::Id, "/mgmt-api/nuvik/", "/delete", "handleMgmtNuvikDelete", nullptr,
         handleMgmtNuvikDelete},
        {"GET", K::Prefix, "/mgmt-api/productInfo", "", "productInfo", handleMgmtProductInfo},
        {"GET", K::Prefix, "/mgmt-api/systemStatus", "", "handleMgmtSystemStatus", handleMgmtSystemStatus},
        {"GET", K::Exact, "/mgmt-api/events", "", "handleMgmtEvents", handleMgmtEvents},
        {"POST", K::Exact, "/mgmt-api/events/clear", "", "handleMgmtEventsClear", handleMgmtEventsClear},
        {"POST", K::Id, "/mgmt-api/events/", "/delete", "handleMgmtEventDelete", nullptr,
         handleMgmtEventDelete},
        {"GET", K::Prefix, "/mgmt-api/modelCatalog", "", "handleModelCatalog", handleModelCatalog},
        {"GET", K::Exact, "/mgmt-api/runtime_properties", "", "handleMgmtRuntimePropertiesGet", handleMgmtRuntimePropertiesGet},
        {"PATCH", K::Exact, "/mgmt-api/runtime_properties", "", "handleMgmtRuntimePropertiesPatch", handleMgmtRuntimePropertiesPatch},
        {"GET", K::Exact, "/mgmt-api/cli/status", "", "handleMgmtCliStatus", handleMgmtCliStatus},
        {"POST", K::Exact, "/mgmt-api/cli/up", "", "handleMgmtCliUp", handleMgmtCliUp},
        {"POST", K::Exact, "/mgmt-api/cli/down", "", "handleMgmtCliDown", handleMgmtCliDown},
        {"POST", K::Exact, "/mgmt-api/cli/shutdown", "", "handleMgmtCliShutdown", handleMgmtCliShutdown},
        {"POST", K::Exact, "/mgmt-api/cli/reset", "", "handleMgmtCliReset", handleMgmtCliReset},
        {"POST", K::Exact, "/mgmt-api/registerOstrel", "", "handleMgmtRegisterOstrel", handleMgmtRegisterOstrel},
        {"GET", K::Exact, "/mgmt-api/app/updateAvailable", "", "handleMgmtAppUpdateAvailable", handleMgmtAppUpdateAvailable},
        {"POST", K::Exact, "/mgmt-api/app/updateDownload", "", "handleMgmtAppUpdateDownloadStart", handleMgmtAppUpdateDownloadStart},
        {"GET", K::Exact, "/mgmt-api/app/updateDownload", "", "handleMgmtAppUpdateDownloadStatus", handleMgmtAppUpdateDownloadStatus},
        {"POST", K::Exact, "/mgmt-api/app/updateLocal", "", "handleMgmtAppUpdateLocal", handleMgmtAppUpdateLocal},
        {"POST", K::Exact, "/mgmt-api/app/triggerUpdate", "", "handleMgmtAppTriggerUpdate", handleMgmtAppTriggerUpdate},
    };
}

// For an Id row, `id` receives the text between prefix and suffix: with "/mgmt-api/models/" and
// "/delete", the path "/mgmt-api/models/a/b/delete" yields "a/b". Nothing between them, as in
// "/mgmt-api/models//delete", is no match. Exact and Prefix rows leave `id` as it was. The method
// comparison is case-sensitive, so "get" does not match a "GET" row.
bool matchRoute(const MgmtRoute& route, const std::string& method, const std::string& path, std::string& id) {
    if (method != route.method) return false;
    switch (route.kind) {
        case K::Exact:
            return path == route.prefix;
        case K::Prefix:
            // This compares text, not whole path segments: "/mgmt-api/productInfoX" also reaches
            // the productInfo row.
            return startsWith(path, route.prefix);
        case K::Id:
            id = extractPathSegment(path, route.prefix, route.suffix);
            return !id.empty();
    }
    // Reached only when `kind` holds none of the three enumerators.
    return false;
}

}  // namespace

// The local static is built on the first call, which the language makes thread-safe, and is const
// from then on, so row pointers kept in a MgmtRouteMatch stay valid while requests are served.
const std::vector<MgmtRoute>& mgmtRoutes() {
    static const std::vector<MgmtRoute> routes = buildRoutes();
    return routes;
}

// The match points into `routes`, so the vector must outlive it and stay unmodified meanwhile. A
// known path with another method gives the same empty match as an unknown path; callers cannot
// tell the two apart.
MgmtRouteMatch findMgmtRoute(const std::vector<MgmtRoute>& routes, const std::string& method,
                             const std::string& path, bool includeAbsent) {
    for (const MgmtRoute& route : routes) {
        if (!includeAbsent && !route.present()) continue;
        std::string id;
        if (matchRoute(route, method, path, id)) return {&route, id};
    }
    return {};
}

// The lookup leaves `includeAbsent` false, so a matched row has at least one handler and the
// `else` branch can call `withId` without testing it. A request answered with an error here still
// returns true, because its route was found.
bool dispatchMgmtRoute(const std::vector<MgmtRoute>& routes, HttpRequestHandler& connection, const Request& request,
                       Response& response) {
    MgmtRouteMatch match = findMgmtRoute(routes, request.method, request.path);
    if (!match.route) return false;
    try {
        if (match.route->plain) match.route->plain(connection, request, response);
        else match.route->withId(connection, request, response, match.id);
    } catch (const HttpError& e) {
        // After a response has gone out, a second one would garble the exchange, so the error goes
        // on to the caller instead.
        if (connection.responseSent) throw;
        sendError(connection, response, e.status, e.code, e.message);
    }
    return true;
}

bool handleMgmtApi(HttpRequestHandler& connection, const Request& request, Response& response) {
    return dispatchMgmtRoute(mgmtRoutes(), connection, request, response);
}

bool productInfoRefreshRequested(const Request& request) {
    return queryHas(request.query, "refresh", "1");
}

}  // namespace ostrel
