#include "server/mgmt/NuvikRecordRoutes.h"

#include <memory>
#include <utility>
#include <vector>

#include "server/foundation/Logger.h"
#include "server/foundation/PathComponent.h"
#include "server/instances/NuvikManager.h"
#include "server/mgmt/NuvikLookup.h"
#include "server/mgmt/Replies.h"
#include "server/net/HttpError.h"
#include "server/net/OutcomeReplies.h"
#include "server/net/RequestKit.h"

namespace ostrel {
namespace {

using Kind = InstanceStoreError::Kind;

// An instance without a folder is answered as unknown (unknownNuvik), not through the table.
constexpr OutcomeReply<Kind> kReplies[] = {
    {Kind::MissingMembers, 400, "bad_request", "%s"},
    {Kind::BadId, 400, "bad_request", "%s"},
    {Kind::AlreadyExists, 409, "nuvik_already_exists", "%s"},
    {Kind::RegistryUnreadable, 500, "internal_error", "%s"},
    {Kind::ModelNotFound, 404, "model_not_found", "%s"},
    {Kind::ModelNotDownloaded, 409, "model_not_downloaded", "%s"},
    {Kind::BadMember, 400, "bad_request", "%s"},
    {Kind::TooDeepToStore, 400, "bad_request", "%s"},
    {Kind::PropertiesNotCreated, 500, "internal_error", "%s"},
    {Kind::NotListed, 500, "internal_error", "%s"},
    {Kind::RegistryNotUpdated, 500, "internal_error", "%s"},
    {Kind::FolderNotDeleted, 500, "internal_error", "%s"},
    {Kind::PropertiesUnreadable, 500, "internal_error", "failed to read properties.json: %s"},
    {Kind::PatchNotAnObject, 400, "bad_request", "%s"},
    {Kind::BadPathMember, 400, "bad_request", "%s"},
    {Kind::PropertiesUnwritable, 500, "internal_error", "failed to write properties.json: %s"},
};

// Runs a step of the store for the instance `nuvikId`; its outcomes leave as these routes' replies.
template <typename Step>
auto answered(const std::string& nuvikId, Step&& step) -> decltype(step()) {
    try {
        return step();
    } catch (const InstanceStoreError& e) {
        throw nuvikRecordError(e, nuvikId);
    }
}

// An id reaches the instance's files only when a registry holds it (isKnown): any other id is
// unknownNuvik before a file is touched. A "nuvik.json" that cannot be read is 500.
void requireKnownNuvik(const std::string& nuvikId) {
    if (!answered(nuvikId, [&] { return instanceStore().isKnown(nuvikId); })) throw unknownNuvik(nuvikId);
}

// The properties as listed: the file, or {"nuvikId","name"} when it cannot be read.
Json listedProperties(const std::string& nuvikId) {
    if (isStoreEntryName(nuvikId)) {
        try {
            return instanceStore().properties(nuvikId);
        } catch (const std::exception&) {
            // falls back below
        }
    }
    return Json{{"nuvikId", nuvikId}, {"name", nuvikId}};
}

// The live members of a registered instance.
void addRecordFigures(Nuvik& nuvik, Json& item) {
    StatusReads reads;
    reads.context = true;
    const NuvikStatus live = nuvik.status(reads);
    // Without an engine only "status" is replaced, and the zero and null defaults from listItem
    // stand.
    if (!live.loaded) {
        item["status"] = live.activity();
        return;
    }
    item["loaded"] = true;
    item["status"] = live.activity();
    if (!live.conversationId.empty()) item["conversationId"] = live.conversationId;
    item["generationIndex"] = live.generationIndex;
    // A time that is not positive means there is none to show; the member then keeps its null.
    if (live.startedAt > 0) item["startedAt"] = live.startedAt;
    if (live.lastActiveAt > 0) item["lastActiveAt"] = live.lastActiveAt;
    item["contextSize"] = live.context.nCtx;
    item["contextUsed"] = static_cast<int32_t>(live.context.cellsUsed);
}

Json listItem(const InstanceEntry& entry) {
    const std::string nuvikId = entry.id();
    Json item = {{"nuvikId", nuvikId},
                 {"createdAt", entry.createdAt()},
                 {"properties", listedProperties(nuvikId)},
                 {"status", "not_loaded"},
                 {"loaded", false},
                 {"contextUsed", 0},
                 {"contextSize", 0},
                 {"conversationId", nullptr},
                 {"generationIndex", 0},
                 {"startedAt", nullptr},
                 {"lastActiveAt", nullptr}};
    if (nuvikManager) {
        if (std::shared_ptr<Nuvik> nuvik = nuvikManager->find(nuvikId)) addRecordFigures(*nuvik, item);
    }
    return item;
}

}  // namespace

HttpError nuvikRecordError(const InstanceStoreError& error, const std::string& nuvikId) {
    if (error.kind() == Kind::InstanceMissing) return unknownNuvik(nuvikId);
    return outcomeError(kReplies, error);
}

void handleMgmtNuvikCreate(HttpRequestHandler& connection, const Request& request, Response& response) {
    const Json body = requireJsonBody(request.body, JsonComments::Refused, "invalid JSON");
    CreatedInstance created = answered("", [&] { return instanceStore().create(body); });
    sendJson(connection, response,
             Json{{"nuvikId", created.nuvikId}, {"status", "created"}, {"properties", std::move(created.properties)}});
}

void handleMgmtNuvikList(HttpRequestHandler& connection, const Request& request, Response& response) {
    const std::vector<InstanceEntry> entries =
        answered("", [] { return instanceStore().entries(MissingRegistry::IsAnError); });
    Json items = Json::array();
    for (size_t i = 0; i < entries.size(); ++i) {
        if (!entries[i].isObject()) {
            logLine(LogLevel::Warn, "[mgmt] nuvikList: nuvik.json element %zu is not an object; skipped", i);
            continue;
        }
        items.push_back(listItem(entries[i]));
    }
    sendJson(connection, response, Json{{"nuvikList", std::move(items)}});
}

void handleMgmtNuvikPropertiesGet(HttpRequestHandler& connection, const Request& request, Response& response,
                                  const std::string& nuvikId) {
    requireKnownNuvik(nuvikId);
    Json properties = answered(nuvikId, [&] { return instanceStore().properties(nuvikId); });
    sendJson(connection, response, Json{{"nuvikId", nuvikId}, {"properties", std::move(properties)}});
}

void handleMgmtNuvikPropertiesPatch(HttpRequestHandler& connection, const Request& request, Response& response,
                                    const std::string& nuvikId) {
    const Json patch = requireJsonBody(request.body, JsonComments::Refused, "invalid JSON");
    requireKnownNuvik(nuvikId);
    answered(nuvikId, [&] { instanceStore().patchProperties(nuvikId, patch); });
    logLine(LogLevel::Info, "[mgmt] Nuvik properties 수정: %s", nuvikId.c_str());
    sendJson(connection, response, Json{{"nuvikId", nuvikId}, {"status", "updated"}, {"reloadRequired", true}});
}

void handleMgmtNuvikDelete(HttpRequestHandler& connection, const Request& request, Response& response,
                           const std::string& nuvikId) {
    requireKnownNuvik(nuvikId);
    if (nuvikManager && nuvikManager->removeIdle(nuvikId) == NuvikManager::IdleRemoval::InUse) {
        throw HttpError(409, "nuvik_occupied", "Nuvik is currently in use and cannot be deleted.");
    }
    answered(nuvikId, [&] { instanceStore().remove(nuvikId); });
    logLine(LogLevel::Info, "[mgmt] Nuvik 삭제 완료: %s", nuvikId.c_str());
    sendJson(connection, response, Json{{"nuvikId", nuvikId}, {"status", "deleted"}});
}

}  // namespace ostrel
