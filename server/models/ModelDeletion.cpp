#include "server/models/ModelDeletion.h"

#include <chrono>
#include <filesystem>
#include <optional>
#include <system_error>

#include "server/models/DownloadState.h"
#include "server/models/ModelLibrary.h"
#include "server/models/ModelLibraryError.h"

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
    ModelLibrary& library = modelLibrary();
    const std::optional<ModelEntry> entry = library.find(modelId);
    if (!entry) throw ModelLibraryError(ModelLibraryError::Kind::NotFound, modelId);
    const std::string mainFile = entry->mainFile();
    const bool registryDownloading = entry->downloading();

    // A worker that outlived the wait could write into the folder after it is gone.
    if (!stopDownload(modelId, registryDownloading))
        throw ModelLibraryError(ModelLibraryError::Kind::DownloadNotStopped, modelId);

    removeLinkedInstances(modelId, mainFile);

    const std::string folder = library.storeFolder(modelId);
    if (!folder.empty()) {
        std::error_code ec;
        if (fs::exists(fs::symlink_status(folder, ec))) {
            fs::remove_all(folder, ec);
            if (ec) throw ModelLibraryError(ModelLibraryError::Kind::FilesUndeletable, ec.message());
        }
    }

    library.remove(modelId);
}

}  // namespace ostrel
