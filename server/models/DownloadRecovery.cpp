/*
 * Settles model downloads that a stopped server left marked as running: it clears the flag in the
 * registry and gives each one a Failed record in the download table. Every flagged entry is taken
 * as interrupted, so this belongs before the process starts downloads of its own. If reading or
 * writing the registry throws, the function logs it and returns with no record published.
 */
#include "server/models/DownloadRecovery.h"

#include <sys/stat.h>

#include <exception>
#include <mutex>
#include <vector>

#include "server/foundation/JsonFields.h"
#include "server/foundation/Logger.h"
#include "server/models/DownloadState.h"
#include "server/models/ModelRegistry.h"

namespace ostrel {

void recoverInterruptedDownloads() {
    std::vector<DownloadState> recovered;
    try {
        std::lock_guard<std::mutex> guard(modelRegistryMutex);
        Json registry = readModelRegistry(false);
        bool changed = false;
        auto models = registry.find("models");
        if (models != registry.end() && models->is_array()) {
            for (Json& entry : *models) {
                if (!boolField(entry, "downloading", false)) continue;
                DownloadState state;
                state.modelId = stringField(entry, "modelId");
                state.name = stringField(entry, "name");
                state.status = JobStatus::Failed;
                state.errorMessage = "Interrupted by ostrelsrv restart";
                const std::string path = joinModelFile(modelDirOf(entry), stringField(entry, "filename"));
                struct stat info {};
                // The partial file stays on disk and its size becomes bytesDownloaded, which keeps
                // its default when the path is not a regular file.
                if (!path.empty() && ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
                    state.bytesDownloaded = static_cast<int64_t>(info.st_size);
                    logLine(LogLevel::Info, "[mgmt] 중단된 다운로드 파일 보존(이어받기용): %s (%lld bytes)", path.c_str(),
                            static_cast<long long>(info.st_size));
                }
                recovered.push_back(std::move(state));
                entry["downloading"] = false;
                changed = true;
            }
        }
        if (changed) writeModelRegistry(registry);
    } catch (const std::exception& e) {
        logLine(LogLevel::Warn, "[mgmt] recoverInterruptedDownloads: models.json 처리 실패: %s", e.what());
        return;
    }

    // Runs after the registry lock is released, because a table's mutex must not be held together
    // with modelRegistryMutex.
    for (DownloadState& state : recovered) {
        logLine(LogLevel::Warn, "[mgmt] 중단된 다운로드 복구: modelId=%s name=%s", state.modelId.c_str(), state.name.c_str());
        // put takes the key by reference, and moving state could empty state.modelId before it is
        // used.
        std::string key = state.modelId;
        modelDownloads().put(key, std::move(state));
    }
}

}  // namespace ostrel
