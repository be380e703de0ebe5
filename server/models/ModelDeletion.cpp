#include "server/models/ModelDeletion.h"

#include <chrono>
#include <filesystem>
#include <mutex>
#include <system_error>

#include "server/foundation/Json.h"
#include "server/foundation/JsonFields.h"
#include "server/foundation/Logger.h"
#include "server/foundation/PathComponent.h"
#include "server/foundation/ServerSettings.h"
#include "server/models/DownloadState.h"
#include "server/models/ModelRegistry.h"
#include "server/net/HttpError.h"

namespace ostrel {

namespace fs = std::filesystem;

namespace {

constexpr auto kDownloadStopWait = std::chrono::seconds(10);

// Asks a running download of the model to stop as a cancel and waits up to 10 s for its
// worker to end. False when it is still running.
bool stopDownload(const std::string& modelId, bool registryDownloading) {
    if (!modelDownloads().active(modelId) && !registryDownloading) return true;
    modelDownloads().update(modelId, [](DownloadState& state) {
        state.stopRequested = true;
        state.cancelRequested = true;
    });
    return modelDownloads().awaitInactive(modelId, kDownloadStopWait);
}

}  // namespace

void deleteModel(const std::string& modelId, const LinkedInstanceRemoval& removeLinkedInstances) {
    const Json registry = failAs(500, "internal_error", "", [] { return loadModelRegistry(false); });
    const Json* entry = findModelEntry(registry, modelId);
    if (!entry) throw HttpError(404, "model_not_found", "unknown modelId: " + modelId);
    const std::string mainFile = joinModelFile(modelDirOf(*entry), stringField(*entry, "filename"));
    const bool registryDownloading = boolField(*entry, "downloading", false);

    // A worker that outlived the wait could write into the folder after it is gone.
    if (!stopDownload(modelId, registryDownloading))
        throw HttpError(409, "download_not_stopped",
                        "the model's download did not stop within 10 s; nothing was deleted: " + modelId);

    removeLinkedInstances(modelId, mainFile);

    if (isStoreEntryName(modelId)) {
        const fs::path folder = fs::path(settingsSnapshot().DIR_MODELS) / modelId;
        std::error_code ec;
        if (fs::exists(fs::symlink_status(folder, ec))) {
            fs::remove_all(folder, ec);
            if (ec) throw HttpError(500, "internal_error", "failed to delete files: " + ec.message());
        }
    }

    failAs(500, "internal_error", "", [&] {
        std::lock_guard<std::mutex> guard(modelRegistryMutex);
        Json current = readModelRegistry(false);
        auto models = current.find("models");
        if (models != current.end() && models->is_array()) {
            for (auto it = models->begin(); it != models->end(); ++it) {
                if (it->value("modelId", std::string()) == modelId) {
                    models->erase(it);
                    break;
                }
            }
        }
        writeModelRegistry(current);
    });
    logLine(LogLevel::Info, "[mgmt] 모델 삭제 완료: %s", modelId.c_str());
}

}  // namespace ostrel
