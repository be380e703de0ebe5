/*
 * Turns download requests into calls on the model library's download functions and their outcomes
 * into HTTP replies. A start runs in two steps, preparing from the catalog and then starting the
 * prepared job, and answers with the file count and size without reporting progress; the list
 * route gives the progress. Pause and cancel share one helper and differ in a flag. Library errors
 * of the start and stop calls go through the table kReplies.
 */
#include "server/mgmt/DownloadRoutes.h"

#include <string>
#include <utility>

#include "server/foundation/Json.h"
#include "server/foundation/Logger.h"
#include "server/foundation/PathComponent.h"
#include "server/mgmt/Replies.h"
#include "server/models/DownloadStart.h"
#include "server/models/DownloadState.h"
#include "server/net/HttpError.h"
#include "server/net/OutcomeReplies.h"
#include "server/net/RequestKit.h"

namespace ostrel {

namespace {

using Kind = ModelLibraryError::Kind;

// Rows with "%s" have a place for the error's detail; the others give a fixed text. States that
// conflict with the request answer 409, and catalog problems 502, except a model the catalog does
// not have, which is 404.
constexpr OutcomeReply<Kind> kReplies[] = {
    {Kind::AlreadyDownloading, 409, "already_downloading", "already downloading"},
    {Kind::CatalogUnavailable, 502, "catalog_fetch_failed", "failed to fetch catalog: %s"},
    {Kind::NotInCatalog, 404, "model_not_found", "modelId not in catalog: %s"},
    {Kind::NoDownloadUrl, 502, "no_download_url", "no dnUrl in catalog"},
    {Kind::BadCatalogFile, 502, "bad_catalog_files", "invalid catalog files entry (filename/dnUrl): %s"},
    {Kind::RegistryUnreadable, 500, "internal_error", "cannot read models.json: %s"},
    {Kind::RegistryMalformed, 500, "internal_error", "bad models.json: %s"},
    {Kind::AlreadyDownloaded, 409, "already_downloaded", "model already downloaded"},
    {Kind::FolderUnknown, 500, "internal_error", "model folder unknown: %s"},
    {Kind::JobNotStarted, 500, "internal_error", "%s"},
    {Kind::DownloadNotFound, 404, "download_not_found", "no download in progress: %s"},
    {Kind::DownloadNotActive, 409, "download_not_active", "not in downloading state: %s"},
};

// An absent modelId and an empty one get the same refusal, because value_or turns absence into "".
// The name check comes last, so its message can quote an id that is not empty.
std::string requestedModelId(const Request& request) {
    const Json body = requireJsonBody(request.body, JsonComments::Skipped, "invalid JSON");
    const std::string modelId = stringMember(body, "modelId", "modelId must be a string").value_or("");
    if (modelId.empty()) throw HttpError(400, "bad_request", "missing modelId");
    if (!isStoreEntryName(modelId)) throw HttpError(400, "bad_request", "invalid modelId: " + modelId);
    return modelId;
}

// The status is sent as a word, not as the enum's number, so clients do not depend on the order of
// the enumerators.
Json recordJson(const DownloadState& state) {
    return Json{{"bytesDownloaded", state.bytesDownloaded}, {"errorMessage", state.errorMessage},
                {"modelId", state.modelId},                 {"name", state.name},
                {"progressPercent", state.progressPercent}, {"speedBytesPerSec", state.speedBytesPerSec},
                {"status", jobStatusWord(state.status)},    {"totalBytes", state.totalBytes}};
}

// A refused stop throws out of answerOutcomes, so the log line and the reply appear only for an
// accepted request. The status words "cancelling" and "pausing" describe the request, not a
// finished stop.
void requestStop(HttpRequestHandler& connection, Response& response, const std::string& modelId, bool cancel) {
    answerOutcomes(kReplies, [&] { requestDownloadStop(modelId, cancel); });
    if (cancel)
        logLine(LogLevel::Info, "[mgmt] 다운로드 취소 요청: %s", modelId.c_str());
    else
        logLine(LogLevel::Info, "[mgmt] 다운로드 일시정지 요청: %s", modelId.c_str());
    sendJson(connection, response, Json{{"modelId", modelId}, {"status", cancel ? "cancelling" : "pausing"}});
}

}  // namespace

HttpError downloadRouteError(const ModelLibraryError& error) {
    return outcomeError(kReplies, error);
}

void handleStartDownload(HttpRequestHandler& connection, const Request& request, Response& response) {
    const std::string modelId = requestedModelId(request);
    PreparedDownload download = answerOutcomes(kReplies, [&] { return prepareCatalogDownload(modelId); });
    // A reference into `download`, not a copy: it may be used only until the move into
    // startPreparedDownload below, which is why both registration messages are logged first.
    const CatalogRegistration& registration = download.registration;
    // Failing to save the automatic registration is only a warning; the download starts all the
    // same.
    if (!registration.saveError.empty())
        logLine(LogLevel::Warn, "[mgmt] models.json 저장 실패(자동 등록): %s", registration.saveError.c_str());
    if (registration.registered)
        logLine(LogLevel::Info, "[mgmt] 신규 모델 자동 등록: %s (%s)", modelId.c_str(), download.name.c_str());
    // Consumes `download`. The lines after it rely on `started` and `modelId` alone.
    const DownloadStarted started =
        answerOutcomes(kReplies, [&] { return startPreparedDownload(std::move(download)); });
    logLine(LogLevel::Info, "[mgmt] 다운로드 요청: %s → %s (파일 %zu개, %lld bytes)", modelId.c_str(),
            started.folder.c_str(), started.fileCount, static_cast<long long>(started.totalBytes));
    sendJson(connection, response,
             Json{{"fileCount", started.fileCount}, {"fileSize", started.totalBytes}, {"modelId", modelId},
                  {"status", "started"}});
}

void handleListDownloads(HttpRequestHandler& connection, const Request&, Response& response) {
    // Starts as an array so that no downloads gives {"downloads":[]} and not null.
    Json list = Json::array();
    for (const DownloadState& state : modelDownloads().list()) list.push_back(recordJson(state));
    sendJson(connection, response, Json{{"downloads", list}});
}

// The id comes from the caller as an argument and not from a JSON body, so the request itself goes
// unused.
void handlePauseDownload(HttpRequestHandler& connection, const Request&, Response& response,
                         const std::string& modelId) {
    requestStop(connection, response, modelId, false);
}

void handleCancelDownload(HttpRequestHandler& connection, const Request&, Response& response,
                          const std::string& modelId) {
    requestStop(connection, response, modelId, true);
}

}  // namespace ostrel
