/*
 * Checks the cloud for a newer component version and downloads, verifies and unpacks an update in
 * the background. A start fetches the manifest, puts a downloading record in appUpdateStates and
 * hands the work to a detached thread. The worker moves that record through verifying and
 * extracting to ready, or to failed with a message, and the status route reads it. Request threads
 * and workers share the records under appUpdateMutex, which is not held during cloud calls or
 * hashing.
 */
#include "server/mgmt/MgmtAppUpdateDownload.h"

#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "server/foundation/Json.h"
#include "server/foundation/Logger.h"
#include "server/foundation/PathComponent.h"
#include "server/foundation/ServerSettings.h"
#include "server/foundation/Sha256.h"
#include "server/instances/DownloadState.h"
#include "server/instances/DownloadTransfers.h"
#include "server/mgmt/MgmtReplies.h"
#include "server/mgmt/UpdateArchive.h"
#include "server/net/CloudEnvelope.h"
#include "server/net/CloudHosts.h"
#include "server/net/HttpError.h"
#include "server/net/HttpsClient.h"
#include "server/net/RequestKit.h"
#include "server/net/UrlEncoding.h"

namespace ostrel {

namespace fs = std::filesystem;

namespace {

constexpr const char* kDefaultComponent = "ostrelsrv";
constexpr const char* kPlatform = "linux";

// The text after the first "component=" up to "&", taken as it stands; "ostrelsrv" without one.
std::string componentFromQuery(const std::string& query) {
    return std::string(queryValue(query, "component").value_or(kDefaultComponent));
}

std::string currentVersion() {
    const std::string version = settingsSnapshot().APP_VERSION;
    return version.empty() ? kAppVersion : version;
}

struct CloudReply {
    int64_t retcode = -1;
    std::string retdesc;
    Json data;
};

// One GET to the cloud API; throws on a connection, TLS, parse or type failure.
CloudReply cloudGet(const std::string& path) {
    const HostPort cloud = cloudApiHost();
    const Json body = parseJson(httpsGet(cloud.host, cloud.port, path, ""));
    if (!body.is_object()) throw std::runtime_error("the reply is not a JSON object");
    CloudReply reply;
    // Transport and parse failures throw, but a non-zero retcode is returned for the caller to
    // judge, since each route answers with its own error code.
    reply.retcode = cloudRetcode(body);
    reply.retdesc = cloudRetdesc(body, "server response error");
    reply.data = cloudData(body);
    return reply;
}

// Ready and failed are not active, so either may be followed by a new start for the component.
bool isActive(const std::string& status) {
    return status == kUpdateDownloading || status == kUpdateVerifying || status == kUpdateExtracting;
}

// True when the component's record is active; the caller holds appUpdateMutex.
bool activeHeld(const std::string& component) {
    auto it = appUpdateStates.find(component);
    return it != appUpdateStates.end() && isActive(it->second.status);
}

// Takes appUpdateMutex itself, so the caller must not hold it. A component without a record is
// ignored.
void setStatus(const std::string& component, const char* status) {
    std::lock_guard<std::mutex> guard(appUpdateMutex);
    auto it = appUpdateStates.find(component);
    if (it == appUpdateStates.end()) return;
    it->second.status = status;
    // Compared as std::string because == on two char pointers would compare addresses. Ready shows
    // 100 whatever the last progress value was.
    if (status == std::string(kUpdateReady)) it->second.progressPercent = 100;
}

Json stateObject(const AppUpdateState& state) {
    Json object = {{"bytesDownloaded", state.bytesDownloaded}, {"component", state.component},
                   {"progressPercent", state.progressPercent}, {"status", state.status},
                   {"targetVersion", state.targetVersion},     {"totalBytes", state.totalBytes}};
    if (!state.errorMessage.empty()) object["errorMessage"] = state.errorMessage;
    return object;
}

}  // namespace

// Locks appUpdateMutex, so call it without the mutex held. The message is logged even when the
// component has no record.
void recordAppUpdateFailure(const std::string& component, const std::string& message) {
    std::lock_guard<std::mutex> guard(appUpdateMutex);
    auto it = appUpdateStates.find(component);
    if (it != appUpdateStates.end()) {
        it->second.status = kUpdateFailed;
        it->second.errorMessage = message;
    }
    logLine(LogLevel::Error, "[mgmt] 앱 업데이트 다운로드 실패(%s): %s", component.c_str(), message.c_str());
}

void appUpdateWorker(const std::string& component, const std::string& targetVersion, const std::string& zipUrl,
                     const std::string& zipSha256, int64_t zipSize) {
    // One archive path per component, for example ostrelsrv.zip; the active check at the start
    // keeps two workers for one component from writing it at once.
    const fs::path archive = fs::path(kUpdateExtractRoot) / (component + ".zip");
    try {
        logLine(LogLevel::Info, "[mgmt] 앱 업데이트 zip 다운로드 시작: component=%s version=%s", component.c_str(),
                targetVersion.c_str());
        downloadUpdateFile(zipUrl, archive.string(), component, zipSize);
        setStatus(component, kUpdateVerifying);
        const std::string actual = sha256File(archive);
        // The digests are compared as exact text, and an empty expected digest counts as a
        // mismatch, so an archive without a stated digest is not unpacked.
        if (zipSha256.empty() || actual != zipSha256) {
            std::error_code ec;
            // The error_code form does not throw, so a failed removal cannot replace the mismatch
            // message.
            fs::remove(archive, ec);
            recordAppUpdateFailure(component, "SHA256 불일치 (expected=" + zipSha256 + " actual=" + actual + ")");
            return;
        }
        setStatus(component, kUpdateExtracting);
        const fs::path ready = stageUpdateTree(component, archive, true);
        setStatus(component, kUpdateReady);
        logLine(LogLevel::Info, "[mgmt] 앱 업데이트 준비 완료: component=%s version=%s -> %s", component.c_str(),
                targetVersion.c_str(), ready.string().c_str());
    } catch (const std::exception& e) {
        // An exception leaving a thread's function would end the process, so it becomes a failed
        // record, which also frees the component for another start.
        recordAppUpdateFailure(component, e.what());
    }
}

void handleMgmtAppUpdateAvailable(HttpRequestHandler& handler, const Request& request, Response& response) {
    const std::string component = componentFromQuery(request.query);
    const std::string path = "/ostrel/api/checkAppUpdate?component=" + percentEncode(component) +
                             "&currentVersion=" + percentEncode(currentVersion()) + "&platform=" + kPlatform;
    CloudReply reply;
    try {
        reply = cloudGet(path);
    } catch (const std::exception& e) {
        logLine(LogLevel::Error, "[mgmt] checkAppUpdate 조회 실패: %s", e.what());
        throw HttpError(502, "check_update_failed", std::string("failed to check for updates: ") + e.what());
    }
    if (reply.retcode != 0) throw HttpError(502, "check_update_failed", reply.retdesc);
    sendJson(handler, response, reply.data);
}

void handleMgmtAppUpdateDownloadStart(HttpRequestHandler& handler, const Request& request, Response& response) {
    const Json body =
        requireJsonObject(request.body, JsonComments::Refused, "invalid JSON", "the body must be a JSON object");
    const std::string component = textMember(body, "component", kDefaultComponent);
    const std::string targetVersion = textMember(body, "targetVersion", "");
    if (targetVersion.empty()) throw HttpError(400, "bad_request", "missing targetVersion");
    // The component becomes part of a file name in the worker, so it is checked before a path is
    // built from it.
    if (!isPlainComponent(component)) throw HttpError(400, "bad_request", "invalid component name: " + component);
    {
        std::lock_guard<std::mutex> guard(appUpdateMutex);
        // An early answer that spares the cloud call; the deciding check comes after the manifest.
        if (activeHeld(component)) throw HttpError(409, "already_downloading", "already downloading");
    }

    std::string zipUrl;
    std::string zipSha256;
    int64_t zipSize = 0;
    const std::string path = "/ostrel/api/appUpdateManifest?component=" + percentEncode(component) +
                             "&targetVersion=" + percentEncode(targetVersion) + "&platform=" + kPlatform;
    try {
        const CloudReply reply = cloudGet(path);
        if (reply.retcode != 0) throw HttpError(502, "manifest_fetch_failed", reply.retdesc);
        // value() gives the default for a missing key but throws for a wrong type or when data is
        // not an object, and that throw ends as 502.
        zipUrl = reply.data.value("zipUrl", std::string());
        zipSha256 = reply.data.value("zipSha256", std::string());
        zipSize = reply.data.value("zipSize", int64_t{0});
    } catch (const HttpError&) {
        // Passed on as it is, so the cloud's refusal keeps its own text instead of gaining the
        // prefix below.
        throw;
    } catch (const std::exception& e) {
        throw HttpError(502, "manifest_fetch_failed", std::string("failed to fetch manifest: ") + e.what());
    }
    if (zipUrl.empty()) throw HttpError(502, "no_download_url", "no zipUrl in manifest");
    // The stated size bounds the archive: without one the transfer would have no limit.
    if (zipSize <= 0)
        throw HttpError(502, "manifest_fetch_failed", "failed to fetch manifest: no positive zipSize in manifest");

    {
        std::lock_guard<std::mutex> guard(appUpdateMutex);
        // Checked again because another start may have won during the manifest call. Check and
        // insert share one lock, so of two simultaneous starts for a component one gets 409.
        if (activeHeld(component)) throw HttpError(409, "already_downloading", "already downloading");
        AppUpdateState state;
        state.component = component;
        state.targetVersion = targetVersion;
        state.status = kUpdateDownloading;
        state.totalBytes = zipSize;
        // Replaces the whole record, so progress and errorMessage of an earlier attempt are gone.
        appUpdateStates[component] = state;
    }
    try {
        // std::thread copies the strings, so the worker's reference parameters stay valid after
        // this handler returns. The record is in place before the thread starts, since setStatus
        // ignores a component without one.
        std::thread(appUpdateWorker, component, targetVersion, zipUrl, zipSha256, zipSize).detach();
    } catch (const std::system_error& e) {
        // Without a worker the record would stay active and refuse every later start.
        const std::string message = std::string("failed to start the download: ") + e.what();
        recordAppUpdateFailure(component, message);
        throw HttpError(500, "internal_error", message);
    }
    sendJson(handler, response, successBody("download started"));
}

void handleMgmtAppUpdateDownloadStatus(HttpRequestHandler& handler, const Request& request, Response& response) {
    const std::string component = componentFromQuery(request.query);
    Json reply;
    {
        std::lock_guard<std::mutex> guard(appUpdateMutex);
        auto it = appUpdateStates.find(component);
        // A component without a record is a normal answer, not an error. The reply is built under
        // the lock and sent after its release, so a slow client does not hold up the worker.
        reply = it == appUpdateStates.end() ? Json{{"status", "none"}} : stateObject(it->second);
    }
    sendJson(handler, response, reply);
}

}  // namespace ostrel
