#include "server/mgmt/NuvikRecordRoutes.h"

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>

#include "server/foundation/Files.h"
#include "server/foundation/JsonFields.h"
#include "server/foundation/Logger.h"
#include "server/foundation/MergePatchFile.h"
#include "server/foundation/PathComponent.h"
#include "server/instances/NuvikManager.h"
#include "server/instances/NuvikStore.h"
#include "server/mgmt/NuvikLookup.h"
#include "server/mgmt/Replies.h"
#include "server/net/HttpError.h"
#include "server/net/RequestKit.h"

namespace ostrel {
namespace {

namespace fs = std::filesystem;

constexpr const char* kPathMembers[] = {"nuvikId", "modelId"};

bool folderExists(const std::string& nuvikId) {
    std::error_code ec;
    return fs::is_directory(nuvikFolderPath(nuvikId), ec);
}

// An id reaches the instance's files only when a registry holds it (isKnownNuvik): any other
// id is unknownNuvik before a file is touched. A "nuvik.json" that cannot be read is 500.
void requireKnownNuvik(const std::string& nuvikId) {
    bool known = false;
    try {
        known = isKnownNuvik(nuvikId);
    } catch (const std::exception& e) {
        throw HttpError(500, "internal_error", e.what());
    }
    if (!known) throw unknownNuvik(nuvikId);
}

// The properties as listed: the file, or {"nuvikId","name"} when it cannot be read.
Json listedProperties(const std::string& nuvikId) {
    if (isStoreEntryName(nuvikId)) {
        try {
            std::lock_guard<std::mutex> storeGuard(nuvikStoreMutex);
            return readNuvikProperties(nuvikId);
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
    if (!live.loaded) {
        item["status"] = live.activity();
        return;
    }
    item["loaded"] = true;
    item["status"] = live.activity();
    if (!live.conversationId.empty()) item["conversationId"] = live.conversationId;
    item["generationIndex"] = live.generationIndex;
    if (live.startedAt > 0) item["startedAt"] = live.startedAt;
    if (live.lastActiveAt > 0) item["lastActiveAt"] = live.lastActiveAt;
    item["contextSize"] = live.context.nCtx;
    item["contextUsed"] = static_cast<int32_t>(live.context.cellsUsed);
}

Json listItem(const Json& entry) {
    const std::string nuvikId = entry.is_object() ? stringField(entry, "nuvikId") : std::string();
    Json item = {{"nuvikId", nuvikId},
                 {"createdAt", entry.is_object() ? stringField(entry, "createdAt") : std::string()},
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

std::string badPathMemberOf(const Json& patch, const Json& patched) {
    for (const char* member : kPathMembers) {
        if (!patch.contains(member) || !patched.contains(member)) continue;
        const Json& value = patched[member];
        if (!value.is_string() || !isStoreEntryName(value.get_ref<const std::string&>())) return member;
    }
    return std::string();
}

void handleMgmtNuvikCreate(HttpRequestHandler& connection, const Request& request, Response& response) {
    const Json body = requireJsonBody(request.body, JsonComments::Refused, "invalid JSON");
    CreateNuvikResult result = createNuvik(body);
    if (!result.ok) throw HttpError(result.httpStatus, result.code, result.message);
    sendJson(connection, response,
             Json{{"nuvikId", result.nuvikId}, {"status", "created"}, {"properties", std::move(result.properties)}});
}

void handleMgmtNuvikList(HttpRequestHandler& connection, const Request& request, Response& response) {
    Json registry;
    try {
        std::lock_guard<std::mutex> storeGuard(nuvikStoreMutex);
        registry = readNuvikRegistry(false);
    } catch (const std::exception& e) {
        throw HttpError(500, "internal_error", e.what());
    }
    Json items = Json::array();
    const Json list = registry.value("nuvikList", Json::array());
    if (list.is_array()) {
        for (size_t i = 0; i < list.size(); ++i) {
            if (!list[i].is_object()) {
                logLine(LogLevel::Warn, "[mgmt] nuvikList: nuvik.json element %zu is not an object; skipped", i);
                continue;
            }
            items.push_back(listItem(list[i]));
        }
    }
    sendJson(connection, response, Json{{"nuvikList", std::move(items)}});
}

void handleMgmtNuvikPropertiesGet(HttpRequestHandler& connection, const Request& request, Response& response,
                                  const std::string& nuvikId) {
    requireKnownNuvik(nuvikId);
    Json properties;
    try {
        std::lock_guard<std::mutex> storeGuard(nuvikStoreMutex);
        properties = readNuvikProperties(nuvikId);
    } catch (const std::exception& e) {
        if (folderExists(nuvikId)) {
            throw HttpError(500, "internal_error", std::string("failed to read properties.json: ") + e.what());
        }
        throw unknownNuvik(nuvikId);
    }
    sendJson(connection, response, Json{{"nuvikId", nuvikId}, {"properties", std::move(properties)}});
}

void handleMgmtNuvikPropertiesPatch(HttpRequestHandler& connection, const Request& request, Response& response,
                                    const std::string& nuvikId) {
    const Json patch = requireJsonBody(request.body, JsonComments::Refused, "invalid JSON");
    requireKnownNuvik(nuvikId);
    if (!folderExists(nuvikId)) throw unknownNuvik(nuvikId);
    // Only an object patches into an object: any other body would replace the whole file.
    if (!patch.is_object()) throw HttpError(400, "bad_request", "the merge patch must be a JSON object");
    {
        std::lock_guard<std::mutex> storeGuard(nuvikStoreMutex);
        const std::string path = nuvikPropertiesPath(nuvikId);
        // A missing file patches {}; one that exists but cannot be read is never written over.
        const auto check = [&](const Json& properties) {
            if (const std::string member = badPathMemberOf(patch, properties); !member.empty()) {
                throw HttpError(400, "bad_request",
                                "\"" + member +
                                    "\" must be one folder name (not empty, no \"/\", \"\\\", \":\", \".\", \"..\", "
                                    "\"nuvik.json\", \"models.json\" or \"properties.json\")");
            }
        };
        try {
            mergePatchJsonFile(path, patch, check);
        } catch (const JsonFileReadError& e) {
            throw HttpError(500, "internal_error", std::string("failed to read properties.json: ") + e.what());
        } catch (const JsonTooDeepToStore& e) {
            throw HttpError(400, "bad_request", e.what());
        } catch (const JsonFileWriteError& e) {
            throw HttpError(500, "internal_error", std::string("failed to write properties.json: ") + e.what());
        }
    }
    logLine(LogLevel::Info, "[mgmt] Nuvik properties 수정: %s", nuvikId.c_str());
    sendJson(connection, response, Json{{"nuvikId", nuvikId}, {"status", "updated"}, {"reloadRequired", true}});
}

void handleMgmtNuvikDelete(HttpRequestHandler& connection, const Request& request, Response& response,
                           const std::string& nuvikId) {
    requireKnownNuvik(nuvikId);
    if (nuvikManager && nuvikManager->removeIdle(nuvikId) == NuvikManager::IdleRemoval::InUse) {
        throw HttpError(409, "nuvik_occupied", "Nuvik is currently in use and cannot be deleted.");
    }
    std::string errorText;
    if (!deleteNuvikConfig(nuvikId, errorText)) throw HttpError(500, "internal_error", errorText);
    logLine(LogLevel::Info, "[mgmt] Nuvik 삭제 완료: %s", nuvikId.c_str());
    sendJson(connection, response, Json{{"nuvikId", nuvikId}, {"status", "deleted"}});
}

}  // namespace ostrel
