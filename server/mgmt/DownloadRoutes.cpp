/*
 * Translates download requests into calls on the download code and turns its records into JSON. A
 * start validates the id from the body before anything is begun, while pause and cancel take the
 * id from their caller and share one helper. Replies are sent after the call returns, so an
 * exception from it leaves no success reply behind.
 */
#include "server/mgmt/DownloadRoutes.h"

#include <string>

#include "server/foundation/Json.h"
#include "server/foundation/PathComponent.h"
#include "server/mgmt/Replies.h"
#include "server/models/DownloadStart.h"
#include "server/models/DownloadState.h"
#include "server/net/HttpError.h"
#include "server/net/RequestKit.h"

namespace ostrel {

namespace {

std::string requestedModelId(const Request& request) {
    const Json body = requireJsonBody(request.body, JsonComments::Skipped, "invalid JSON");
    // A missing modelId becomes the empty string, so absent and empty get the same 400.
    const std::string modelId = stringMember(body, "modelId", "modelId must be a string").value_or("");
    if (modelId.empty()) throw HttpError(400, "bad_request", "missing modelId");
    // The id must pass as a store entry name before it reaches the download code.
    if (!isStoreEntryName(modelId)) throw HttpError(400, "bad_request", "invalid modelId: " + modelId);
    return modelId;
}

Json recordJson(const DownloadState& state) {
    return Json{{"bytesDownloaded", state.bytesDownloaded}, {"errorMessage", state.errorMessage},
                {"modelId", state.modelId},                 {"name", state.name},
                {"progressPercent", state.progressPercent}, {"speedBytesPerSec", state.speedBytesPerSec},
                {"status", jobStatusWord(state.status)},    {"totalBytes", state.totalBytes}};
}

void requestStop(HttpRequestHandler& connection, Response& response, const std::string& modelId, bool cancel) {
    requestDownloadStop(modelId, cancel);
    // The words name a request under way, not its outcome; the status in the download list tells
    // how the record stands.
    sendJson(connection, response, Json{{"modelId", modelId}, {"status", cancel ? "cancelling" : "pausing"}});
}

}  // namespace

void handleStartDownload(HttpRequestHandler& connection, const Request& request, Response& response) {
    const std::string modelId = requestedModelId(request);
    const DownloadStarted started = startCatalogDownload(modelId);
    // The start reply names the total fileSize, while list records call it totalBytes.
    sendJson(connection, response,
             Json{{"fileCount", started.fileCount}, {"fileSize", started.totalBytes}, {"modelId", modelId},
                  {"status", "started"}});
}

void handleListDownloads(HttpRequestHandler& connection, const Request&, Response& response) {
    Json list = Json::array();
    for (const DownloadState& state : modelDownloads().list()) list.push_back(recordJson(state));
    sendJson(connection, response, Json{{"downloads", list}});
}

void handlePauseDownload(HttpRequestHandler& connection, const Request&, Response& response,
                         const std::string& modelId) {
    requestStop(connection, response, modelId, false);
}

void handleCancelDownload(HttpRequestHandler& connection, const Request&, Response& response,
                          const std::string& modelId) {
    requestStop(connection, response, modelId, true);
}

}  // namespace ostrel
