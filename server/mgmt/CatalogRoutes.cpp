/*
 * Answers catalog requests by fetching from the cloud on the calling thread. The pass-through
 * forwards the body as received, while the refresh looks the model up, checks what the catalog
 * gave, and then updates the registry entry before the properties file. Failures of the fetch
 * become 502, and those of the model library are translated by the table kReplies.
 */
#include "server/mgmt/CatalogRoutes.h"

#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "server/foundation/Json.h"
#include "server/foundation/Logger.h"
#include "server/foundation/ServerSettings.h"
#include "server/foundation/UrlEncoding.h"
#include "server/mgmt/Replies.h"
#include "server/models/ModelCatalog.h"
#include "server/models/ModelLibrary.h"
#include "server/net/HttpError.h"
#include "server/net/HttpReplies.h"
#include "server/net/OutcomeReplies.h"
#include "server/outbound/CloudHosts.h"
#include "server/outbound/HttpsClient.h"

namespace ostrel {

void handleModelCatalog(HttpRequestHandler& connection, const Request& request, Response& response) {
    std::string path = "/ostrel/api/modelCatalog";
    if (!request.query.empty()) path += "?" + encodeQuery(request.query);
    std::string body;
    try {
        const HostPort proxy = catalogProxyHost();
        body = httpsGet(proxy.host, proxy.port, path, "", settingsSnapshot().httpsTimeouts);
        // The body is only measured, not rewritten. Throwing inside the try block gives a reply
        // that is too deep the same 502 as a failed exchange.
        if (!parsedNestingWithin(body))
            throw std::runtime_error("the reply nests deeper than " + std::to_string(kMaxJsonDepth) + " levels");
    } catch (const std::exception& e) {
        logLine(LogLevel::Error, "[mgmt] modelCatalog 프록시 실패: %s", e.what());
        throw HttpError(502, "catalog_fetch_failed", std::string("failed to fetch catalog: ") + e.what());
    }
    response.status = 200;
    response.reason = "OK";
    response.headers["Content-Type"] = "application/json";
    response.headers["Access-Control-Allow-Origin"] = "*";
    response.setBody(body);
    sendResponse(connection, response);
}

namespace {

using Kind = ModelLibraryError::Kind;

// Shared by catalogRouteError and by the library calls of the refresh, so an outcome gets the same
// status and code on either way.
constexpr OutcomeReply<Kind> kReplies[] = {
    {Kind::NotFound, 404, "model_not_found", "unknown modelId: %s"},
    {Kind::RegistryUnreadable, 500, "internal_error", "%s"},
    {Kind::RegistryUnwritable, 500, "internal_error", "%s"},
    {Kind::PropertiesUnwritable, 500, "internal_error", "failed to save properties.json: %s"},
    {Kind::TooDeepToStore, 400, "bad_request", "%s"},
};

}  // namespace

HttpError catalogRouteError(const ModelLibraryError& error) {
    return outcomeError(kReplies, error);
}

void handleRefreshCatalog(HttpRequestHandler& connection, const Request& request, Response& response,
                          const std::string& modelId) {
    ModelLibrary& library = modelLibrary();
    const std::optional<ModelEntry> found = answerOutcomes(kReplies, [&] { return library.find(modelId); });
    if (!found) throw HttpError(404, "model_not_found", "unknown modelId: " + modelId);
    if (!found->hasDownloadedAt())
        throw HttpError(409, "model_not_downloaded", "refreshCatalog applies only to downloaded models: " + modelId);

    // The catalog's members are checked before the registry is read again.
    CatalogLookup lookup;
    CatalogProperties properties;
    // Everything that interprets catalog data runs in here, so a malformed member is reported as
    // 502 and leaves the registry unchanged.
    failAs(502, "catalog_fetch_failed", "failed to fetch catalog: ", [&] {
        lookup = lookupCatalogModel(modelId);
        // Leaves by return rather than by exception, since a model that the catalog lacks is a 404
        // below and not a fetch failure.
        if (!lookup.found) return;
        // A scratch object, discarded afterwards: the description is applied to it only so that a
        // bad member throws now and not during the update of the entry.
        Json described = Json::object();
        applyCatalogDescription(lookup.model, described);
        properties = catalogProperties(lookup.model, [](const std::string& name) {
            logLine(LogLevel::Warn, "[mgmt] catalog file name is not a plain file name, skipped: %s", name.c_str());
        });
    });
    if (!lookup.found) throw HttpError(404, "model_not_found", "modelId not in catalog: " + modelId);

    // Members the catalog lacks keep the entry's value (else the default).
    const ModelEntry updated =
        answerOutcomes(kReplies, [&] { return library.describeFromCatalog(modelId, lookup.model); });
    const std::string folder = updated.folder();

    if (properties.filesMissing)
        logLine(LogLevel::Warn, "[mgmt] 카탈로그 files 에 role 이 없어 properties.json 에 files 를 쓰지 않음: %s", modelId.c_str());
    const Json& params = properties.properties;
    // Without parameters from the catalog, or without a known folder, the existing properties file
    // stays as it is. The reply still carries `params`, which may then be null or empty.
    if (!params.is_null() && !params.empty() && !folder.empty())
        answerOutcomes(kReplies, [&] { library.replaceProperties(folder, params); });
    logLine(LogLevel::Info, "[mgmt] 모델 카탈로그 재조회/갱신 완료: %s", modelId.c_str());
    sendJson(connection, response, Json{{"modelId", modelId}, {"model", updated.stored()}, {"properties", params}});
}

}  // namespace ostrel
