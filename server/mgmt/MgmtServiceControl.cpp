/*
 * Switches the service on and off for the management API and reports its state. Bringing it up
 * runs the registration hook first and the tunnel second; taking it down goes through
 * deactivateOstrel, which the down and shutdown routes share. The hooks sit behind a mutex and are
 * copied out before use, with fallbacks where registration or reset is not set. Handlers report
 * most failures by throwing HttpError, which the router turns into a reply, and write the reply
 * themselves where the body or the outcome is special.
 */
#include "server/mgmt/MgmtServiceControl.h"

#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "server/foundation/EventManager.h"
#include "server/foundation/GatewayStatus.h"
#include "server/foundation/Json.h"
#include "server/foundation/Logger.h"
#include "server/foundation/ProcessExit.h"
#include "server/foundation/RuntimeProperties.h"
#include "server/foundation/ServerSettings.h"
#include "server/instances/NuvikManager.h"
#include "server/mgmt/MgmtReplies.h"
#include "server/mgmt/MgmtTunnelControl.h"
#include "server/net/HttpError.h"
#include "server/net/HttpReplies.h"

namespace ostrel {
namespace {

constexpr auto kShutdownDelay = std::chrono::milliseconds(300);
constexpr const char* kExportWriteFailed = "Failed to update OSTREL_EXPORT in runtime properties.";

// The braces fill MgmtRegistrationResult in field order: ok, code, message, authType, authUrl.
// Reordering the struct would silently shift these texts.
MgmtRegistrationResult registrationUnavailable() {
    return {false, "internal_error", "Cloud registration is not available in this build.", "", ""};
}

// Without a registration client a box that has no identity needs no cloud reset; one that
// has is refused, so its local registration is never dropped while the cloud keeps it.
MgmtRegistrationResult resetWithoutCloud() {
    const ServerSettings s = settingsSnapshot();
    // Either value missing counts as no identity, so a box with an id but no token may also be
    // reset locally.
    if (s.OSTREL_ID.empty() || s.OSTREL_TOKEN.empty()) return {true, "", "", "", ""};
    return {false, "ostrel_reset_failed", "Cloud registration is not available in this build.", "", ""};
}

// Guards `serviceHooks`; go through currentHooks or setMgmtServiceHooks rather than reading it
// directly.
std::mutex hooksMutex;
MgmtServiceHooks serviceHooks;

// Returns a copy so that hooks run without the mutex held: a slow registration does not block
// other routes, and a hook that calls back into this code does not deadlock.
MgmtServiceHooks currentHooks() {
    std::lock_guard<std::mutex> guard(hooksMutex);
    return serviceHooks;
}

MgmtRegistrationResult registerBox() {
    MgmtServiceHooks hooks = currentHooks();
    return hooks.registerBox ? hooks.registerBox() : registrationUnavailable();
}

MgmtRegistrationResult resetBox() {
    MgmtServiceHooks hooks = currentHooks();
    return hooks.resetBox ? hooks.resetBox() : resetWithoutCloud();
}

void recordSystemEvent(const char* text, const std::string& detail) {
    if (eventManager) eventManager->add("info", "system", "server", text, detail);
}

// The status word of cli/status.
const char* statusWord(const NuvikStatus& status) {
    // `loaded` is tested first, so a loaded instance shows its state name whatever that state is.
    // Without a model, states other than kNuvikLoading collapse into "not loaded".
    if (status.loaded) return nuvikStateName(status.state);
    return status.state == kNuvikLoading ? "loading" : "not loaded";
}

Json statusRow(Nuvik& nuvik) {
    // One status() result feeds the whole row, so its word and its token counts come from the same
    // reading. Counts show as 0 while nothing is loaded.
    const NuvikStatus status = nuvik.status();
    const NuvikConfig& config = status.config;
    return Json{{"id", config.nuvikId},
                {"name", config.name},
                {"modelPath", config.modelPath},
                {"nCtx", config.contextConfig.nCtx},
                {"status", statusWord(status)},
                {"inTokens", status.loaded ? status.inTokens : 0},
                {"outTokens", status.loaded ? status.totalOutputTokens : 0}};
}

// Stops and unloads one instance; false when it stayed busy past the wait.
bool releaseInstance(Nuvik& nuvik) {
    const std::string& id = nuvik.config().nuvikId;
    StopUnloadNotes notes;
    // Both callbacks capture the local `id` by reference, so they must not be kept beyond the
    // stopAndUnload call below.
    notes.stopping = [&] {
        logLine(LogLevel::Info, "[mgmt] deactivateOstrel: Nuvik[%s] 추론 중단 (종료 대기)", id.c_str());
    };
    notes.unloading = [&] { logLine(LogLevel::Info, "[mgmt] deactivateOstrel: Nuvik[%s] 언로드", id.c_str()); };
    // Only TimedOut counts as failure; any other outcome, whatever it had to do, lets the caller
    // treat the instance as released.
    if (nuvik.stopAndUnload(LoadWait::Skip, notes) != StopUnloadOutcome::TimedOut) return true;
    logLine(LogLevel::Error, "[mgmt] deactivateOstrel: Nuvik[%s] 추론 종료 대기 시간 초과 — 언로드 생략", id.c_str());
    return false;
}

// The separator goes in front of each id once the text is non-empty: "a" and "b" give "a, b", and
// an empty list gives an empty string.
std::string joinIds(const std::vector<std::string>& ids) {
    std::string text;
    for (const std::string& id : ids) text += (text.empty() ? "" : ", ") + id;
    return text;
}

// Answers a deactivation that left instances busy: they still hold their engine.
void sendStillBusy(HttpRequestHandler& handler, Response& response, const std::vector<std::string>& stillBusy) {
    sendError(handler, response, 409, "nuvik_inferring",
              "Ostrel deactivated and the RTS tunnel closed, but inference did not stop in time; still loaded: " +
                  joinIds(stillBusy));
}

// The shutdown thread: ends the process once the reply had time to leave.
void shutdownAfterDelay(std::function<void()> stopBackground) {
    std::this_thread::sleep_for(kShutdownDelay);
    logLine(LogLevel::Summary, "[mgmt] cli/shutdown: 프로세스 종료");
    // Background threads stop before the tunnel and the process do, so they are not left working
    // while the rest is taken down.
    if (stopBackground) stopBackground();
    // deactivateOstrel has already stopped the tunnel, but a cli/up or registerOstrel request
    // handled during the delay can have started it again.
    stopMgmtTunnel(true);
    endProcess(0);
}

// The hook is copied on the request thread and owned by the new one. Detaching lets the handler
// return at once, while the sleep runs elsewhere.
void startDelayedShutdown() { std::thread(shutdownAfterDelay, currentHooks().stopBackground).detach(); }

}  // namespace

void setMgmtServiceHooks(MgmtServiceHooks hooks) {
    std::lock_guard<std::mutex> guard(hooksMutex);
    serviceHooks = std::move(hooks);
}

// Returning true does not mean that everything was released: callers must also look at
// `stillBusy`. Ids are appended without clearing the vector, so pass an empty one. One busy
// instance does not end the loop; the remaining ones are still tried.
bool deactivateOstrel(std::vector<std::string>& stillBusy) {
    if (!setExportFlag(false)) return false;
    stopMgmtTunnel(true);
    if (!nuvikManager) return true;
    for (const std::shared_ptr<Nuvik>& nuvik : nuvikManager->list()) {
        if (!releaseInstance(*nuvik)) stillBusy.push_back(nuvik->config().nuvikId);
    }
    return true;
}

void handleMgmtCliStatus(HttpRequestHandler& handler, const Request&, Response& response) {
    const ServerSettings s = settingsSnapshot();
    const bool tunnelRunning = mgmtTunnelRunning();
    const int32_t gateway = gatewayStatus.load();
    Json rows = Json::array();
    if (nuvikManager) {
        for (const std::shared_ptr<Nuvik>& nuvik : nuvikManager->list()) rows.push_back(statusRow(*nuvik));
    }
    // Taken before `rows` is moved into the reply, after which its size could no longer be relied
    // on.
    const size_t count = rows.size();
    sendJson(handler, response,
             Json{{"process",
                   {{"port", s.SERV_PORT},
                    {"ostrelId", s.OSTREL_ID},
                    {"gatewayConnected", tunnelRunning},
                    {"gatewayStatus", gatewayStatusName(gateway)}}},
                  {"inference", {{"activeNuvikCount", count}, {"nuvikes", std::move(rows)}}}});
}

void handleMgmtCliUp(HttpRequestHandler& handler, const Request&, Response& response) {
    const MgmtRegistrationResult result = registerBox();
    if (result.ok) {
        logLine(LogLevel::Info, "[mgmt] cli/up: 등록 확인 완료 → RTC 클라이언트 (재)기동");
        recordSystemEvent("Ostrel 활성화", "");
        // Comes after registration, whose hook stores the credentials and tunnel host and reloads
        // the live settings.
        startMgmtTunnel();
        sendJson(handler, response, successBody("Ostrel is registered and started."));
        return;
    }
    // Built by hand because the body carries an extra "auth" object telling the user how to
    // approve the box, which sendError has no parameter for. OrderedJson keeps the members in the
    // order written: auth, code, message.
    if (result.code == "pending_approval") {
        OrderedJson body = {{"error",
                             {{"auth", {{"type", result.authType}, {"url", result.authUrl}}},
                              {"code", result.code},
                              {"message", result.message}}}};
        response.status = 403;
        response.reason = "Forbidden";
        response.headers["Content-Type"] = "application/json";
        response.setBody(dumpCompact(body));
        sendResponse(handler, response);
        return;
    }
    throw HttpError(409, result.code, result.message);
}

void handleMgmtCliDown(HttpRequestHandler& handler, const Request&, Response& response) {
    logLine(LogLevel::Info, "[mgmt] cli/down: RTS 터널 해제 요청");
    std::vector<std::string> stillBusy;
    // Nothing has been switched off at this point, so the tunnel and the instances go on as before
    // and the request can be repeated.
    if (!deactivateOstrel(stillBusy)) throw HttpError(500, "internal_error", kExportWriteFailed);
    if (!stillBusy.empty()) {
        sendStillBusy(handler, response, stillBusy);
        return;
    }
    sendJson(handler, response, successBody("Ostrel deactivated. RTS tunnel closed."));
}

void handleMgmtCliShutdown(HttpRequestHandler& handler, const Request&, Response& response) {
    logLine(LogLevel::Info, "[mgmt] cli/shutdown: 프로세스 종료 요청");
    // Filled but not reported here: instances still busy do not hold up the shutdown, as the
    // process ends anyway.
    std::vector<std::string> stillBusy;
    if (!deactivateOstrel(stillBusy)) throw HttpError(500, "internal_error", kExportWriteFailed);
    // The service is already off, so the process ends also when the reply cannot be delivered.
    try {
        sendJson(handler, response, successBody("Ostrel is shutting down."));
    } catch (...) {
        startDelayedShutdown();
        throw;
    }
    startDelayedShutdown();
}

void handleMgmtCliReset(HttpRequestHandler& handler, const Request&, Response& response) {
    // Refused while the export flag is on, so the registration is not dropped under a running
    // service; cli/down clears that flag.
    if (exportEnabled()) throw HttpError(409, "bad_request", "Ostrel is active. Run 'ostrel down' first.");
    const MgmtRegistrationResult result = resetBox();
    // The cloud side goes first. If it refuses, the local properties stay untouched, and the box
    // keeps the identity needed for another try.
    if (!result.ok) throw HttpError(409, result.code, result.message);
    if (!resetRuntimeProperties()) throw HttpError(500, "internal_error", "Failed to reset runtime properties.");
    sendJson(handler, response, successBody("Registration info has been reset."));
}

void handleMgmtRegisterOstrel(HttpRequestHandler& handler, const Request&, Response& response) {
    const MgmtRegistrationResult result = registerBox();
    // Unlike cli/up, "pending_approval" gets no special body here: it becomes a plain 409 without
    // the auth type and URL.
    if (!result.ok) throw HttpError(409, result.code, result.message);
    logLine(LogLevel::Info, "[mgmt] registerOstrel 성공 → RTC 클라이언트 (재)기동");
    // Read after registerBox, so that the event and the reply carry the id that registration has
    // just stored.
    const ServerSettings s = settingsSnapshot();
    recordSystemEvent("Ostrel 등록", s.OSTREL_ID);
    startMgmtTunnel();
    sendJson(handler, response, Json{{"apiBase", s.API_BASE}, {"ostrelId", s.OSTREL_ID}, {"status", "registered"}});
}

}  // namespace ostrel
