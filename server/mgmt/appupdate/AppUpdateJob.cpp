#include "server/mgmt/appupdate/AppUpdateJob.h"

#include <filesystem>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "server/foundation/Logger.h"
#include "server/foundation/ServerSettings.h"
#include "server/foundation/Sha256.h"
#include "server/mgmt/appupdate/UpdateArchive.h"
#include "server/mgmt/appupdate/UpdateManifest.h"
#include "server/net/HttpError.h"
#include "server/outbound/HttpsClient.h"

namespace ostrel {

namespace fs = std::filesystem;

namespace {

// Ready also sets the progress to 100, so a finished job shows a full percentage whatever the last
// download report was.
void setStatus(const std::string& component, JobStatus status) {
    appUpdates().update(component, [&](AppUpdateState& state) {
        state.status = status;
        if (status == JobStatus::Ready) state.progressPercent = 100;
    });
}

}  // namespace

// Never destroyed, so that no job thread outlives its table.
JobTable<AppUpdateState>& appUpdates() {
    static auto* table = new JobTable<AppUpdateState>();
    return *table;
}

void startAppUpdateDownload(const std::string& component, const std::string& targetVersion) {
    // An early refusal that spares the manifest request. It does not settle the matter, since
    // another request may start a job while the manifest is fetched; the result of startJob below
    // decides.
    if (appUpdates().active(component)) throw HttpError(409, "already_downloading", "already downloading");

    const UpdateManifest manifest = fetchUpdateManifest(component, targetVersion);
    AppUpdateState state;  // downloading
    state.component = component;
    state.targetVersion = targetVersion;
    state.totalBytes = manifest.zipSize;
    try {
        // The job captures its values by copy because it runs on after this function has returned.
        if (!appUpdates().startJob(component, std::move(state), [component, targetVersion, manifest] {
                appUpdateWorker(component, targetVersion, manifest.zipUrl, manifest.zipSha256, manifest.zipSize);
            }))
            throw HttpError(409, "already_downloading", "already downloading");
    } catch (const JobStartError& e) {
        recordAppUpdateFailure(component, e.what());
        throw HttpError(500, "internal_error", e.what());
    }
}

void recordAppUpdateFailure(const std::string& component, const std::string& message) {
    appUpdates().update(component, [&](AppUpdateState& state) {
        state.status = JobStatus::Failed;
        state.errorMessage = message;
    });
    logLine(LogLevel::Error, "[mgmt] 앱 업데이트 다운로드 실패(%s): %s", component.c_str(), message.c_str());
}

void appUpdateWorker(const std::string& component, const std::string& targetVersion, const std::string& zipUrl,
                     const std::string& zipSha256, int64_t zipSize) {
    // The archive name depends on the component alone, so two jobs for one component would write
    // the same file; the one-job rule of the table prevents that.
    const fs::path archive = fs::path(kUpdateExtractRoot) / (component + ".zip");
    try {
        logLine(LogLevel::Info, "[mgmt] 앱 업데이트 zip 다운로드 시작: component=%s version=%s", component.c_str(),
                targetVersion.c_str());
        downloadUpdateFile(zipUrl, archive.string(), component, zipSize);
        setStatus(component, JobStatus::Verifying);
        const std::string actual = sha256File(archive);
        // An empty expected digest counts as a mismatch, so an archive without a stated digest is
        // never unpacked.
        if (zipSha256.empty() || actual != zipSha256) {
            // The error code overload keeps a failed removal from throwing, which would replace
            // the digest message in the record with a file error.
            std::error_code ec;
            fs::remove(archive, ec);
            recordAppUpdateFailure(component, "SHA256 불일치 (expected=" + zipSha256 + " actual=" + actual + ")");
            return;
        }
        setStatus(component, JobStatus::Extracting);
        const fs::path ready = stageUpdateTree(component, archive, true);
        setStatus(component, JobStatus::Ready);
        logLine(LogLevel::Info, "[mgmt] 앱 업데이트 준비 완료: component=%s version=%s -> %s", component.c_str(),
                targetVersion.c_str(), ready.string().c_str());
    } catch (const std::exception& e) {
        recordAppUpdateFailure(component, e.what());
    }
}

void downloadUpdateFile(const std::string& url, const std::string& localPath, const std::string& component,
                        int64_t totalSize) {
    if (totalSize <= 0) throw std::runtime_error("download failed: the archive has no positive stated size");
    FileTransfer transfer;
    transfer.url = url;
    transfer.localPath = localPath;
    transfer.label = component;
    transfer.maxFileBytes = totalSize;
    transfer.timeouts = settingsSnapshot().httpsTimeouts;
    transfer.onProgress = [&](const TransferProgress& progress) {
        appUpdates().update(component, [&](AppUpdateState& state) {
            state.bytesDownloaded = progress.written;
            state.progressPercent = static_cast<double>(progress.written) / static_cast<double>(totalSize) * 100.0;
        });
        return false;
    };
    try {
        fetchToFile(transfer);
    } catch (const TransferTooLarge&) {
        throw std::runtime_error("download failed: the archive is larger than its stated size of " +
                                 std::to_string(totalSize) + " bytes");
    }
}

}  // namespace ostrel
