/*
 * Answers three management requests about component updates: a check that asks the cloud and
 * relays its data, a start that hands a component and version to startAppUpdateDownload, and a
 * status that reads the job's record. Start replies as soon as that call returns, so a client
 * follows progress by asking for the status under the same component name, which is the key the
 * record is looked up by. Cloud failures during the check become 502 replies.
 */
#include "server/mgmt/appupdate/UpdateDownloadRoutes.h"

#include <optional>
#include <string>

#include "server/foundation/Json.h"
#include "server/foundation/Logger.h"
#include "server/foundation/PathComponent.h"
#include "server/mgmt/Replies.h"
#include "server/mgmt/appupdate/AppUpdateJob.h"
#include "server/mgmt/appupdate/UpdateManifest.h"
#include "server/net/HttpError.h"
#include "server/net/RequestKit.h"

namespace ostrel {

namespace {

constexpr const char* kDefaultComponent = "ostrelsrv";

// The text after the first "component=" up to "&", taken as it stands; "ostrelsrv" without one.
std::string componentFromQuery(const std::string& query) {
    return std::string(queryValue(query, "component").value_or(kDefaultComponent));
}

Json stateObject(const AppUpdateState& state) {
    Json object = {{"bytesDownloaded", state.bytesDownloaded}, {"component", state.component},
                   {"progressPercent", state.progressPercent}, {"status", jobStatusWord(state.status)},
                   {"targetVersion", state.targetVersion},     {"totalBytes", state.totalBytes}};
    // Left out when empty, so a client must treat this member as optional.
    if (!state.errorMessage.empty()) object["errorMessage"] = state.errorMessage;
    return object;
}

}  // namespace

void handleMgmtAppUpdateAvailable(HttpRequestHandler& connection, const Request& request, Response& response) {
    const std::string component = componentFromQuery(request.query);
    UpdateCloudReply reply;
    try {
        reply = checkAppUpdate(component);
    } catch (const std::exception& e) {
        logLine(LogLevel::Error, "[mgmt] checkAppUpdate 조회 실패: %s", e.what());
        throw HttpError(502, "check_update_failed", std::string("failed to check for updates: ") + e.what());
    }
    // A refusal by the cloud arrives as a normal reply with a nonzero retcode, so it is tested
    // apart from the exceptions; its retdesc goes out without the prefix used above.
    if (reply.retcode != 0) throw HttpError(502, "check_update_failed", reply.retdesc);
    sendJson(connection, response, reply.data);
}

void handleMgmtAppUpdateDownloadStart(HttpRequestHandler& connection, const Request& request, Response& response) {
    const Json body =
        requireJsonObject(request.body, JsonComments::Refused, "invalid JSON", "the body must be a JSON object");
    const std::string component = textMember(body, "component", kDefaultComponent);
    const std::string targetVersion = textMember(body, "targetVersion", "");
    if (targetVersion.empty()) throw HttpError(400, "bad_request", "missing targetVersion");
    // Checked before the job starts: stageUpdateTree builds folder names from a component and
    // would refuse the same name.
    if (!isPlainComponent(component)) throw HttpError(400, "bad_request", "invalid component name: " + component);
    startAppUpdateDownload(component, targetVersion);
    sendJson(connection, response, successBody("download started"));
}

void handleMgmtAppUpdateDownloadStatus(HttpRequestHandler& connection, const Request& request, Response& response) {
    const std::string component = componentFromQuery(request.query);
    const std::optional<AppUpdateState> state = appUpdates().find(component);
    // Having no record is an ordinary answer, "none", a word that jobStatusWord does not produce.
    const Json reply = state ? stateObject(*state) : Json{{"status", "none"}};
    sendJson(connection, response, reply);
}

}  // namespace ostrel
