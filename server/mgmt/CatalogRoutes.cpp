#include "server/mgmt/CatalogRoutes.h"

#include <mutex>
#include <stdexcept>
#include <string>

#include "server/foundation/Files.h"
#include "server/foundation/Json.h"
#include "server/foundation/Logger.h"
#include "server/foundation/ServerSettings.h"
#include "server/foundation/UrlEncoding.h"
#include "server/mgmt/Replies.h"
#include "server/models/ModelCatalog.h"
#include "server/models/ModelRegistry.h"
#include "server/net/HttpError.h"
#include "server/net/HttpReplies.h"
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

Json readRegistry() {
    return failAs(500, "internal_error", "", [] {
        std::lock_guard<std::mutex> guard(modelRegistryMutex);
        return readModelRegistry(false);
    });
}

}  // namespace

void handleRefreshCatalog(HttpRequestHandler& connection, const Request& request, Response& response,
                          const std::string& modelId) {
    const Json registry = readRegistry();
    const Json* found = findModelEntry(registry, modelId);
    if (!found) throw HttpError(404, "model_not_found", "unknown modelId: " + modelId);
    auto at = found->find("downloadedAt");
    if (at == found->end() || !at->is_string() || at->get_ref<const std::string&>().empty())
        throw HttpError(409, "model_not_downloaded", "refreshCatalog applies only to downloaded models: " + modelId);

    // The catalog's members are checked before any lock is taken.
    CatalogLookup lookup;
    CatalogProperties properties;
    failAs(502, "catalog_fetch_failed", "failed to fetch catalog: ", [&] {
        lookup = lookupCatalogModel(modelId);
        if (!lookup.found) return;
        Json described = Json::object();
        applyCatalogDescription(lookup.model, described);
        properties = catalogProperties(lookup.model);
    });
    if (!lookup.found) throw HttpError(404, "model_not_found", "modelId not in catalog: " + modelId);

    Json updated;
    std::string folder;
    {
        std::lock_guard<std::mutex> guard(modelRegistryMutex);
        Json current = failAs(500, "internal_error", "", [] { return readModelRegistry(false); });
        Json* entry = findModelEntry(current, modelId);
        if (!entry) throw HttpError(404, "model_not_found", "unknown modelId: " + modelId);
        // Members the catalog lacks keep the entry's value (else the default).
        applyCatalogDescription(lookup.model, *entry);
        failAs(500, "internal_error", "", [&] { writeModelRegistry(current); });
        updated = *entry;
        folder = modelDirOf(updated);
    }

    if (properties.filesMissing)
        logLine(LogLevel::Warn, "[mgmt] 카탈로그 files 에 role 이 없어 properties.json 에 files 를 쓰지 않음: %s", modelId.c_str());
    const Json& params = properties.properties;
    if (!params.is_null() && !params.empty() && !folder.empty()) {
        failAs(500, "internal_error", "failed to save properties.json: ", [&] {
            std::lock_guard<std::mutex> guard(modelRegistryMutex);
            writeJsonFile(modelPropertiesPath(folder), params);
        });
    }
    logLine(LogLevel::Info, "[mgmt] 모델 카탈로그 재조회/갱신 완료: %s", modelId.c_str());
    sendJson(connection, response, Json{{"modelId", modelId}, {"model", updated}, {"properties", params}});
}

}  // namespace ostrel
