#include "server/models/DownloadRecovery.h"

#include <sys/stat.h>

#include <exception>
#include <vector>

#include "server/foundation/Logger.h"
#include "server/models/DownloadState.h"
#include "server/models/ModelLibrary.h"

namespace ostrel {

void recoverInterruptedDownloads() {
    std::vector<DownloadState> recovered;
    try {
        modelLibrary().clearInterruptedDownloads([&](const ModelEntry& entry) {
            DownloadState state;
            state.modelId = entry.id();
            state.name = entry.name();
            state.status = JobStatus::Failed;
            state.errorMessage = "Interrupted by ostrelsrv restart";
            const std::string path = entry.mainFile();
            struct stat info {};
            if (!path.empty() && ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
                state.bytesDownloaded = static_cast<int64_t>(info.st_size);
                logLine(LogLevel::Info, "%s 중단된 다운로드 파일 보존(이어받기용): %s (%lld bytes)", kDownloadLogTag,
                        path.c_str(), static_cast<long long>(info.st_size));
            }
            recovered.push_back(std::move(state));
        });
    } catch (const std::exception& e) {
        logLine(LogLevel::Warn, "%s recoverInterruptedDownloads: models.json 처리 실패: %s", kDownloadLogTag, e.what());
        return;
    }

    for (DownloadState& state : recovered) {
        logLine(LogLevel::Warn, "%s 중단된 다운로드 복구: modelId=%s name=%s", kDownloadLogTag, state.modelId.c_str(),
                state.name.c_str());
        std::string key = state.modelId;
        modelDownloads().put(key, std::move(state));
    }
}

}  // namespace ostrel
