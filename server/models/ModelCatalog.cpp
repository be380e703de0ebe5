/*
 * Asks the cloud for one model and derives registry members and model properties from the entry it
 * returns. The lookup yields the model object that the other two functions read; those work on
 * their arguments alone and keep no state. A failed exchange is an exception, while an
 * unsuccessful retcode is an ordinary result with found false, so callers can tell the two apart.
 */
#include "server/models/ModelCatalog.h"

#include "server/foundation/JsonFields.h"
#include "server/foundation/PathComponent.h"
#include "server/foundation/ServerSettings.h"
#include "server/foundation/UrlEncoding.h"
#include "server/outbound/CloudEnvelope.h"
#include "server/outbound/CloudHosts.h"
#include "server/outbound/HttpsClient.h"

namespace ostrel {

// Encoding keeps characters such as & in an id from being read as query syntax.
std::string catalogRequestPath(const std::string& modelId) {
    return "/ostrel/api/modelCatalog?modelId=" + percentEncode(modelId);
}

CatalogLookup lookupCatalogModel(const std::string& modelId) {
    Json reply;
    try {
        const HostPort cloud = cloudApiHost();
        const HttpsTimeouts timeouts = settingsSnapshot().httpsTimeouts;
        reply = parseCloudReply(httpsGet(cloud.host, cloud.port, catalogRequestPath(modelId), "", timeouts));
    } catch (const std::exception& e) {
        throw CatalogFetchError(e.what());
    }
    CatalogLookup lookup;
    // The shape of "data" is checked after this, so a reply that reports no success needs no model
    // object.
    if (!cloudSucceeded(reply)) return lookup;
    const Json& data = cloudData(reply);
    if (!data.is_object() || !data.contains("model") || !data["model"].is_object())
        throw CatalogFetchError("catalog reply without \"data\".\"model\" for " + modelId);
    lookup.found = true;
    lookup.model = data["model"];
    return lookup;
}

// The inner call reads the entry's old value as the default for the outer one. With no "format" in
// the model, an entry's own format stays; with none in either, it becomes "gguf".
void applyCatalogDescription(const Json& model, Json& entry) {
    entry["name"] = stringField(model, "name", stringField(entry, "name", ""));
    entry["format"] = stringField(model, "format", stringField(entry, "format", "gguf"));
    entry["engineType"] = stringField(model, "engineType", stringField(entry, "engineType", "v1"));
    entry["quantization"] = stringField(model, "quantization", stringField(entry, "quantization", ""));
    entry["maxContextSize"] = int32Field(model, "maxContextSize", int32Field(entry, "maxContextSize", 0));
}

CatalogProperties catalogProperties(const Json& model, const std::function<void(const std::string& name)>& skipped) {
    CatalogProperties out;
    out.properties = model.contains("params") ? model["params"] : Json::object();
    auto files = model.find("files");
    if (files == model.end() || !files->is_array() || files->size() < 2) return out;
    // A map given in the params wins over one built from the file list.
    if (out.properties.is_object() && out.properties.contains("files")) return out;
    Json roles = Json::object();
    for (const Json& file : *files) {
        if (!file.is_object()) continue;
        const std::string role = stringField(file, "role", "");
        const std::string name = stringField(file, "filename", "");
        if (role.empty()) continue;
        if (!isStoreEntryName(name)) {
            if (skipped) skipped(name);
            continue;
        }
        roles[role] = name;
    }
    if (roles.empty()) {
        out.filesMissing = true;
        return out;
    }
    // Params that are not an object cannot hold a "files" member, so they are replaced by an empty
    // object.
    if (!out.properties.is_object()) out.properties = Json::object();
    out.properties["files"] = roles;
    return out;
}

}  // namespace ostrel
