/*
 * Serves two management requests that act on this machine: one checks a JSON body and passes the
 * named archive to applyLocalUpdateZip, the other launches the ostrel program with app_update. The
 * two share no state: staging does not start the tool, and triggering does not look whether
 * anything is staged. Failures leave as HttpError, 400 for a bad body or an archive that could not
 * be applied and 500 for a failed launch.
 */
#include "server/mgmt/appupdate/LocalUpdateRoutes.h"

#include <filesystem>
#include <stdexcept>
#include <string>

#include "platform/ExecutablePath.h"
#include "platform/ProcessLauncher.h"
#include "server/foundation/Json.h"
#include "server/foundation/Logger.h"
#include "server/foundation/PathComponent.h"
#include "server/mgmt/Replies.h"
#include "server/mgmt/appupdate/UpdateArchive.h"
#include "server/net/HttpError.h"
#include "server/net/RequestKit.h"

namespace ostrel {

namespace fs = std::filesystem;

namespace {


}  // namespace

bool triggerLocalUpdate() {
    const std::string folder = platform::executableDir();
    // An empty folder would turn the path below into plain "ostrel", looked up in the working
    // directory instead of beside this program.
    if (folder.empty()) {
        logLine(LogLevel::Error, "[mgmt] triggerLocalUpdate: GetModuleFileNameW 실패");
        return false;
    }
    const fs::path tool = fs::path(folder) / "ostrel";
    if (!fs::exists(tool)) {
        logLine(LogLevel::Error, "[mgmt] triggerLocalUpdate: ostrel.exe 를 찾을 수 없음: %s", tool.c_str());
        return false;
    }
    // A zero result means the process was launched; how the update itself ends is not waited for
    // or reported.
    const int rc = platform::launchDetached({tool.string(), "app_update"}, folder);
    if (rc != 0) {
        logLine(LogLevel::Error, "[mgmt] triggerLocalUpdate: ostrel.exe 실행 실패 (GetLastError=%d)", rc);
        return false;
    }
    logLine(LogLevel::Summary, "[mgmt] triggerLocalUpdate: ostrel app_update 트리거됨");
    return true;
}

void handleMgmtAppUpdateLocal(HttpRequestHandler& connection, const Request& request, Response& response) {
    const Json body =
        requireJsonObject(request.body, JsonComments::Refused, "invalid JSON", "the body must be a JSON object");
    const std::string component = textMember(body, "component", "ostrelsrv");
    const std::string zipPath = textMember(body, "zipPath", "");
    const std::string sha256 = textMember(body, "sha256", "");
    if (zipPath.empty() || sha256.empty()) throw HttpError(400, "bad_request", "missing zipPath/sha256");
    if (!isPlainComponent(component)) throw HttpError(400, "bad_request", "invalid component name: " + component);
    // The error text, such as a digest mismatch with both digests, goes to the client as the
    // message of the 400 reply.
    try {
        applyLocalUpdateZip(component, zipPath, sha256);
    } catch (const std::exception& e) {
        throw HttpError(400, "apply_failed", e.what());
    }
    sendJson(connection, response, successBody("local update applied (work/_update_ready is ready)"));
}

void handleMgmtAppTriggerUpdate(HttpRequestHandler& connection, const Request&, Response& response) {
    logLine(LogLevel::Summary, "[mgmt] app/triggerUpdate: 서버발 강제 업데이트 요청 수신");
    if (!triggerLocalUpdate()) throw HttpError(500, "internal_error", "failed to trigger ostrel app_update");
    sendJson(connection, response, successBody("update triggered."));
}

}  // namespace ostrel
