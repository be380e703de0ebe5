#include "server/mgmt/ModelRoutes.h"

#include <filesystem>
#include <optional>
#include <utility>

#include "platform/Mutex.h"
#include "platform/ProcessLauncher.h"
#include "server/foundation/Clock.h"
#include "server/foundation/JsonFields.h"
#include "server/foundation/Logger.h"
#include "server/foundation/PathComponent.h"
#include "server/foundation/ServerSettings.h"
#include "server/foundation/UrlEncoding.h"
#include "server/instances/InstanceStore.h"
#include "server/instances/NuvikManager.h"
#include "server/mgmt/Replies.h"
#include "server/models/ModelDeletion.h"
#include "server/models/ModelLibrary.h"
#include "server/net/HttpError.h"
#include "server/net/OutcomeReplies.h"
#include "server/net/RequestKit.h"

namespace ostrel {

namespace fs = std::filesystem;

namespace {

using Kind = ModelLibraryError::Kind;

constexpr OutcomeReply<Kind> kReplies[] = {
    {Kind::NotFound, 404, "model_not_found", "unknown modelId: %s"},
    {Kind::AlreadyRegistered, 409, "model_already_exists", "modelId already registered: %s"},
    {Kind::RegistryUnreadable, 500, "internal_error", "%s"},
    {Kind::RegistryMalformed, 500, "internal_error", "%s"},
    {Kind::RegistryUnwritable, 500, "internal_error", "%s"},
    {Kind::PropertiesUnreadable, 500, "internal_error", "failed to read properties.json: %s"},
    {Kind::PropertiesUnwritable, 500, "internal_error", "failed to write properties.json: %s"},
    {Kind::TooDeepToStore, 400, "bad_request", "%s"},
    {Kind::DownloadNotStopped, 409, "download_not_stopped",
     "the model's download did not stop within 10 s; nothing was deleted: %s"},
    {Kind::FilesUndeletable, 500, "internal_error", "failed to delete files: %s"},
};

// Gives two spellings of one path the same form, so that they can be compared. With the working
// directory /srv, "models/./a/../b.gguf" becomes /srv/models/b.gguf. The normalization works on
// the text alone and does not resolve symbolic links.
fs::path absoluteOf(const std::string& path) { return fs::absolute(fs::path(path)).lexically_normal(); }

// True when `path` is `inside` itself or lies below it, compared component by component.
bool isWithin(const fs::path& path, const fs::path& folder) {
    auto p = path.begin();
    // Walks both paths in step until the folder's components run out. Folder /models/a against
    // /models/ab/x.gguf fails at "a" versus "ab", where a plain string prefix test would have
    // matched.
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
    const std::string storeFolder = modelLibrary().storeFolder(modelId);
    const bool plainId = !storeFolder.empty();
    const fs::path folder = plainId ? absoluteOf(storeFolder) : fs::path();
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

HttpError modelRouteError(const ModelLibraryError& error) {
    return outcomeError(kReplies, error);
}

void handleListModels(HttpRequestHandler& connection, const Request& request, Response& response) {
    ModelLibrary& library = modelLibrary();
    Json models = Json::array();
    try {
        for (const ModelEntry& entry : library.entries()) {
            Json item = entry.stored();
            item.erase("downloading");
            item["status"] = entry.status();
            item["fileSize"] = library.fileSize(entry);
            models.push_back(std::move(item));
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

    LocalModel model;
    model.modelId = modelId;
    model.name = name;
    model.format = stringField(body, "format", "gguf");
    model.engineType = stringField(body, "engineType", "v1");
    model.storagePath = storagePath;
    model.fileName = fileName;
    model.downloadedAt = nowIsoUtc();
    answerOutcomes(kReplies, [&] { modelLibrary().registerLocal(model); });
    logLine(LogLevel::Info, "[mgmt] 로컬 모델 등록: %s (%s)", modelId.c_str(), name.c_str());
    sendJson(connection, response, Json{{"modelId", modelId}, {"status", "registered"}});
}

void handleGetModelProperties(HttpRequestHandler& connection, const Request& request, Response& response,
                              const std::string& modelId) {
    const Json properties = answerOutcomes(kReplies, [&] { return modelLibrary().properties(modelId); });
    sendJson(connection, response, Json{{"modelId", modelId}, {"properties", properties}});
}

void handlePatchModelProperties(HttpRequestHandler& connection, const Request& request, Response& response,
                                const std::string& modelId) {
    const Json patch = requireJsonBody(request.body, JsonComments::Skipped, "invalid JSON");
    const Json properties = answerOutcomes(kReplies, [&] { return modelLibrary().patchProperties(modelId, patch); });
    logLine(LogLevel::Info, "[mgmt] 모델 properties 수정: %s", modelId.c_str());
    sendJson(connection, response, Json{{"modelId", modelId}, {"status", "updated"}, {"properties", properties}});
}

void handleOpenFolder(HttpRequestHandler& connection, const Request& request, Response& response,
                      const std::string& modelId) {
    fs::path target = absoluteOf(answerOutcomes(kReplies, [&] { return modelLibrary().folderOf(modelId); }));
    // Errors other than absence propagate (500 from the connection layer).
    if (!fs::exists(target)) target = absoluteOf(settingsSnapshot().DIR_MODELS);
    const int code = platform::openWithDesktop(fileUri(target.string()));
    if (code != 0) throw HttpError(500, "open_failed", "failed to open Explorer (code: " + std::to_string(code) + ")");
    sendJson(connection, response, Json{{"ok", true}, {"path", target.string()}});
}

void handleDeleteModel(HttpRequestHandler& connection, const Request& request, Response& response,
                       const std::string& modelId) {
    answerOutcomes(kReplies, [&] {
        deleteModel(modelId, [](const std::string& id, const std::string& mainFile) {
            for (const std::string& nuvikId : linkedInstances(id, mainFile)) {
                try {
                    instanceStore().forceRemove(nuvikId);
                } catch (const InstanceStoreError& e) {
                    throw HttpError(500, "internal_error",
                                    "failed to delete linked Nuvik (" + nuvikId + "): " + e.what());
                }
                logLine(LogLevel::Info, "[mgmt] 모델[%s] 삭제에 연동해 Nuvik[%s] 강제 삭제", id.c_str(),
                        nuvikId.c_str());
            }
        });
    });
    logLine(LogLevel::Info, "[mgmt] 모델 삭제 완료: %s", modelId.c_str());
    sendJson(connection, response, Json{{"modelId", modelId}, {"status", "deleted"}});
}

}  // namespace ostrel
