#include "server/mgmt/ModelRoutes.h"

#include <filesystem>
#include <mutex>
#include <optional>

#include "platform/ProcessLauncher.h"
#include "server/foundation/Clock.h"
#include "server/foundation/Files.h"
#include "server/foundation/JsonFields.h"
#include "server/foundation/Logger.h"
#include "server/foundation/MergePatchFile.h"
#include "server/foundation/Mutex.h"
#include "server/foundation/PathComponent.h"
#include "server/foundation/ServerSettings.h"
#include "server/foundation/UrlEncoding.h"
#include "server/instances/NuvikManager.h"
#include "server/instances/NuvikStore.h"
#include "server/mgmt/Replies.h"
#include "server/models/ModelDeletion.h"
#include "server/models/ModelRegistry.h"
#include "server/net/HttpError.h"
#include "server/net/RequestKit.h"

namespace ostrel {

namespace fs = std::filesystem;

namespace {

// The registry, read under modelRegistryMutex; 500 when it cannot be read.
Json readRegistry() {
    return failAs(500, "internal_error", "", [] { return loadModelRegistry(false); });
}

[[noreturn]] void unknownModel(const std::string& modelId) {
    throw HttpError(404, "model_not_found", "unknown modelId: " + modelId);
}

// The folder of a registered model; 404 when there is no entry or no folder.
std::string modelFolder(const std::string& modelId) {
    const Json registry = readRegistry();
    const Json* entry = findModelEntry(registry, modelId);
    std::string folder = entry ? modelDirOf(*entry) : std::string();
    if (folder.empty()) unknownModel(modelId);
    return folder;
}

fs::path absoluteOf(const std::string& path) { return fs::absolute(fs::path(path)).lexically_normal(); }

// True when `path` is `inside` itself or lies below it, compared component by component.
bool isWithin(const fs::path& path, const fs::path& folder) {
    auto p = path.begin();
    for (auto f = folder.begin(); f != folder.end(); ++f, ++p) {
        if (f->empty()) continue;  // the trailing "" of "dir/"
        if (p == path.end() || *p != *f) return false;
    }
    return true;
}

// Ids of the instances whose model path is the model's main file or lies in DIR_MODELS/<id>.
std::vector<std::string> linkedInstances(const std::string& modelId, const std::string& mainFile) {
    std::vector<std::string> ids;
    if (!nuvikManager) return ids;
    const fs::path main = mainFile.empty() ? fs::path() : absoluteOf(mainFile);
    const bool plainId = isStoreEntryName(modelId);
    const fs::path folder = plainId ? absoluteOf((fs::path(settingsSnapshot().DIR_MODELS) / modelId).string()) : fs::path();
    for (const std::shared_ptr<Nuvik>& nuvik : nuvikManager->list()) {
        const std::shared_ptr<const NuvikConfig> config = nuvik->config();
        const std::string& nuvikId = config->nuvikId;
        const std::string& modelPath = config->modelPath;
        if (modelPath.empty()) continue;
        const fs::path path = absoluteOf(modelPath);
        if ((!main.empty() && path == main) || (plainId && isWithin(path, folder))) ids.push_back(nuvikId);
    }
    return ids;
}

}  // namespace

void handleListModels(HttpRequestHandler& connection, const Request& request, Response& response) {
    Json models = Json::array();
    try {
        Json registry;
        {
            std::lock_guard<std::mutex> guard(modelRegistryMutex);
            registry = readModelRegistry(false);
        }
        auto list = registry.find("models");
        if (list != registry.end() && list->is_array()) {
            for (const Json& stored : *list) {
                Json entry = stored;
                entry.erase("downloading");
                entry["status"] = modelStatus(stored);
                entry["fileSize"] = modelFileSize(stored);
                models.push_back(std::move(entry));
            }
        }
    } catch (const std::exception& e) {
        logLine(LogLevel::Error, "[mgmt] GET /mgmt/models 오류: %s", e.what());
        throw HttpError(500, "internal_error", e.what());
    }
    sendJson(connection, response, Json{{"models", models}});
}

void handleRegisterLocal(HttpRequestHandler& connection, const Request& request, Response& response) {
    const Json body =
        requireJsonObject(request.body, JsonComments::Skipped, "invalid JSON", "request body must be a JSON object");
    const std::string modelId = stringField(body, "modelId");
    const std::string name = stringField(body, "name");
    const std::string fileName = stringField(body, "filename");
    const std::string storagePath = stringField(body, "storagePath");
    if (modelId.empty() || name.empty() || fileName.empty() || storagePath.empty())
        throw HttpError(400, "bad_request", "modelId / name / filename / storagePath are required.");
    if (!isStoreEntryName(modelId))
        throw HttpError(400, "bad_request",
                        "modelId must be one plain path component (no \"/\", \"\\\", \":\", not \".\", \"..\", "
                        "\"nuvik.json\", \"models.json\" or \"properties.json\"): " +
                            modelId);
    if (!isStoreEntryName(fileName))
        throw HttpError(400, "bad_request", "filename must be a plain file name: " + fileName);
    const fs::path file = fs::path(storagePath) / fileName;
    std::error_code ec;
    if (!fs::exists(file, ec)) throw HttpError(400, "file_not_found", "file does not exist: " + file.string());

    const Json entry = {{"modelId", modelId},
                        {"name", name},
                        {"format", stringField(body, "format", "gguf")},
                        {"engineType", stringField(body, "engineType", "v1")},
                        {"storagePath", storagePath},
                        {"filename", fileName},
                        {"downloading", false},
                        {"downloadedAt", nowIsoUtc()}};
    {
        std::lock_guard<std::mutex> guard(modelRegistryMutex);
        // Missing: a new registry. Unreadable: refused, so that nothing stored is lost.
        Json registry = failAs(500, "internal_error", "", [] { return readModelRegistry(true); });
        if (findModelEntry(registry, modelId))
            throw HttpError(409, "model_already_exists", "modelId already registered: " + modelId);
        if (!registry["models"].is_array()) registry["models"] = Json::array();
        registry["models"].push_back(entry);
        failAs(500, "internal_error", "", [&] { writeModelRegistry(registry); });
    }
    logLine(LogLevel::Info, "[mgmt] 로컬 모델 등록: %s (%s)", modelId.c_str(), name.c_str());
    sendJson(connection, response, Json{{"modelId", modelId}, {"status", "registered"}});
}

void handleGetModelProperties(HttpRequestHandler& connection, const Request& request, Response& response,
                              const std::string& modelId) {
    const std::string folder = modelFolder(modelId);
    const Json properties = failAs(500, "internal_error", "failed to read properties.json: ",
                                   [&] { return readJsonFile(modelPropertiesPath(folder)); });
    sendJson(connection, response, Json{{"modelId", modelId}, {"properties", properties}});
}

void handlePatchModelProperties(HttpRequestHandler& connection, const Request& request, Response& response,
                                const std::string& modelId) {
    const Json patch = requireJsonBody(request.body, JsonComments::Skipped, "invalid JSON");
    const std::string path = modelPropertiesPath(modelFolder(modelId));
    Json properties;
    {
        std::lock_guard<std::mutex> guard(modelRegistryMutex);
        // A missing file starts empty; one that cannot be read or parsed is never replaced.
        try {
            properties = mergePatchJsonFile(path, patch);
        } catch (const JsonFileReadError& e) {
            throw HttpError(500, "internal_error", std::string("failed to read properties.json: ") + e.what());
        } catch (const JsonTooDeepToStore& e) {
            throw HttpError(400, "bad_request", e.what());
        } catch (const JsonFileWriteError& e) {
            throw HttpError(500, "internal_error", std::string("failed to write properties.json: ") + e.what());
        }
    }
    logLine(LogLevel::Info, "[mgmt] 모델 properties 수정: %s", modelId.c_str());
    sendJson(connection, response, Json{{"modelId", modelId}, {"status", "updated"}, {"properties", properties}});
}

void handleOpenFolder(HttpRequestHandler& connection, const Request& request, Response& response,
                      const std::string& modelId) {
    fs::path target = absoluteOf(modelFolder(modelId));
    // Errors other than absence propagate (500 from the connection layer).
    if (!fs::exists(target)) target = absoluteOf(settingsSnapshot().DIR_MODELS);
    const int code = platform::openWithDesktop(fileUri(target.string()));
    if (code != 0) throw HttpError(500, "open_failed", "failed to open Explorer (code: " + std::to_string(code) + ")");
    sendJson(connection, response, Json{{"ok", true}, {"path", target.string()}});
}

void handleDeleteModel(HttpRequestHandler& connection, const Request& request, Response& response,
                       const std::string& modelId) {
    deleteModel(modelId, [](const std::string& id, const std::string& mainFile) {
        for (const std::string& nuvikId : linkedInstances(id, mainFile)) {
            std::string error;
            if (!forceDeleteNuvik(nuvikId, error))
                throw HttpError(500, "internal_error", "failed to delete linked Nuvik (" + nuvikId + "): " + error);
            logLine(LogLevel::Info, "[mgmt] 모델[%s] 삭제에 연동해 Nuvik[%s] 강제 삭제", id.c_str(), nuvikId.c_str());
        }
    });
    sendJson(connection, response, Json{{"modelId", modelId}, {"status", "deleted"}});
}

}  // namespace ostrel
