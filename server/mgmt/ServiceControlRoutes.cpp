#include "server/mgmt/ServiceControlRoutes.h"

#include <chrono>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "server/cloud/GatewayStatus.h"
#include "server/cloud/Registration.h"
#include "server/cloud/RtcLifecycle.h"
#include "server/foundation/EventManager.h"
#include "server/foundation/Json.h"
#include "server/foundation/Logger.h"
#include "server/foundation/ProcessExit.h"
#include "server/foundation/RuntimeProperties.h"
#include "server/foundation/ServerSettings.h"
#include "server/instances/IdleWatcher.h"
#include "server/instances/NuvikManager.h"
#include "server/mgmt/Replies.h"
#include "server/net/HttpError.h"
#include "server/net/HttpReplies.h"

namespace ostrel {
namespace {

constexpr auto kShutdownDelay = std::chrono::milliseconds(300);
constexpr const char* kExportWriteFailed = "Failed to update OSTREL_EXPORT in runtime properties.";

// The event manager pointer may be null; the event is then dropped and the request goes on.
void recordSystemEvent(const char* text, const std::string& detail) {
    if (eventManager) eventManager->add("info", "system", "server", text, detail);
}

// The status word of cli/status.
const char* statusWord(const NuvikStatus& status) {
    // An instance that is not loaded is reduced to two words: "loading" while its state is
    // kNuvikLoading, "not loaded" for every other state.
    if (status.loaded) return nuvikStateName(status.state);
    return status.state == kNuvikLoading ? "loading" : "not loaded";
}

// Takes one status snapshot, so the configuration, the status word and the token counts of a row
// belong together. The counts are reported as 0 unless the instance is loaded.
Json statusRow(Nuvik& nuvik) {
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
    const std::string id = nuvik.config()->nuvikId;
    StopUnloadNotes notes;
    notes.stopping = [&] {
        logLine(LogLevel::Info, "[mgmt] deactivateOstrel: Nuvik[%s] 추론 중단 (종료 대기)", id.c_str());
    };
    notes.unloading = [&] { logLine(LogLevel::Info, "[mgmt] deactivateOstrel: Nuvik[%s] 언로드", id.c_str()); };
    if (nuvik.stopAndUnload(LoadWait::Skip, notes) != StopUnloadOutcome::TimedOut) return true;
    logLine(LogLevel::Error, "[mgmt] deactivateOstrel: Nuvik[%s] 추론 종료 대기 시간 초과 — 언로드 생략", id.c_str());
    return false;
}

// The separator goes in front of an id once the text is non-empty: "a" and "b" give "a, b", and an
// empty list gives an empty string.
std::string joinIds(const std::vector<std::string>& ids) {
    std::string text;
    for (const std::string& id : ids) text += (text.empty() ? "" : ", ") + id;
    return text;
}

// Answers a deactivation that left instances busy: they still hold their engine.
void sendStillBusy(HttpRequestHandler& connection, Response& response, const std::vector<std::string>& stillBusy) {
    sendError(connection, response, 409, "nuvik_inferring",
              "Ostrel deactivated and the RTS tunnel closed, but inference did not stop in time; still loaded: " +
                  joinIds(stillBusy));
}

// The shutdown thread: ends the process once the reply had time to leave.
void shutdownAfterDelay() {
    std::this_thread::sleep_for(kShutdownDelay);
    logLine(LogLevel::Summary, "[mgmt] cli/shutdown: 프로세스 종료");
    // The watcher and the tunnel are stopped before the process ends. deactivateOstrel has already
    // stopped the tunnel once; this second stop also covers a client started again during the
    // delay.
    stopIdleWatcher();
    stopRtcClient(true);
    endProcess(0);
}

// The thread is detached because nobody waits for it: the handler has to return while the delay
// runs. It takes no arguments, so it holds no reference to the connection or the response.
void startDelayedShutdown() { std::thread(shutdownAfterDelay).detach(); }

}  // namespace

bool deactivateOstrel(std::vector<std::string>& stillBusy) {
    if (!setExportFlag(false)) return false;
    stopRtcClient(true);
    if (!nuvikManager) return true;
    for (const std::shared_ptr<Nuvik>& nuvik : nuvikManager->list()) {
        if (!releaseInstance(*nuvik)) stillBusy.push_back(nuvik->config()->nuvikId);
    }
    return true;
}

void handleMgmtCliStatus(HttpRequestHandler& connection, const Request&, Response& response) {
    const ServerSettings s = settingsSnapshot();
    const bool tunnelRunning = rtcClientRunning();
    const int32_t gateway = gatewayStatus.load();
    Json rows = Json::array();
    if (nuvikManager) {
        for (const std::shared_ptr<Nuvik>& nuvik : nuvikManager->list()) rows.push_back(statusRow(*nuvik));
    }
    // The count is taken before `rows` is moved into the reply; reading the size inside the same
    // expression would depend on the move not having emptied it.
    const size_t count = rows.size();
    sendJson(connection, response,
             Json{{"process",
                   {{"port", s.SERV_PORT},
                    {"ostrelId", s.OSTREL_ID},
                    {"gatewayConnected", tunnelRunning},
                    {"gatewayStatus", gatewayStatusName(gateway)}}},
                  {"inference", {{"activeNuvikCount", count}, {"nuvikes", std::move(rows)}}}});
}

// Has three outcomes: success starts the tunnel and replies, "pending_approval" gives a 403 with
// the approval details, and any other refusal becomes a 409 with the registration's own code and
// message.
void handleMgmtCliUp(HttpRequestHandler& connection, const Request&, Response& response) {
    const RegistrationResult result = registerOstrel();
    if (result.ok) {
        logLine(LogLevel::Info, "[mgmt] cli/up: 등록 확인 완료 → RTC 클라이언트 (재)기동");
        recordSystemEvent("Ostrel 활성화", "");
        startRtcClient();
        sendJson(connection, response, successBody("Ostrel is registered and started."));
        return;
    }
    // This reply is built by hand because the client also needs the authorization type and url,
    // which the HttpError thrown below does not carry.
    if (result.code == "pending_approval") {
        OrderedJson body = {{"error",
                             {{"auth", {{"type", result.authType}, {"url", result.authUrl}}},
                              {"code", result.code},
                              {"message", result.message}}}};
        response.status = 403;
        response.reason = "Forbidden";
        response.headers["Content-Type"] = "application/json";
        response.setBody(dumpCompact(body));
        sendResponse(connection, response);
        return;
    }
    throw HttpError(409, result.code, result.message);
}

void handleMgmtCliDown(HttpRequestHandler& connection, const Request&, Response& response) {
    logLine(LogLevel::Info, "[mgmt] cli/down: RTS 터널 해제 요청");
    std::vector<std::string> stillBusy;
    if (!deactivateOstrel(stillBusy)) throw HttpError(500, "internal_error", kExportWriteFailed);
    // Busy instances turn the reply into a 409 although the flag is off and the tunnel is stopped;
    // neither is rolled back.
    if (!stillBusy.empty()) {
        sendStillBusy(connection, response, stillBusy);
        return;
    }
    sendJson(connection, response, successBody("Ostrel deactivated. RTS tunnel closed."));
}

void handleMgmtCliShutdown(HttpRequestHandler& connection, const Request&, Response& response) {
    logLine(LogLevel::Info, "[mgmt] cli/shutdown: 프로세스 종료 요청");
    // The list is needed for the call but is not reported: busy instances do not hold up a
    // shutdown, since the process ends anyway.
    std::vector<std::string> stillBusy;
    if (!deactivateOstrel(stillBusy)) throw HttpError(500, "internal_error", kExportWriteFailed);
    // The service is already off, so the process ends also when the reply cannot be delivered.
    try {
        sendJson(connection, response, successBody("Ostrel is shutting down."));
    } catch (...) {
        startDelayedShutdown();
        throw;
    }
    // Started only after the reply was handed over, so that the delay runs from that moment and
    // not from the start of the request.
    startDelayedShutdown();
}

// Refused while the export flag is on. The registration is reset first and the properties file
// after it, so a refused registration reset leaves the file as it was.
void handleMgmtCliReset(HttpRequestHandler& connection, const Request&, Response& response) {
    if (exportEnabled()) throw HttpError(409, "bad_request", "Ostrel is active. Run 'ostrel down' first.");
    const RegistrationResult result = ostrelReset();
    if (!result.ok) throw HttpError(409, result.code, result.message);
    if (!resetRuntimeProperties()) throw HttpError(500, "internal_error", "Failed to reset runtime properties.");
    sendJson(connection, response, successBody("Registration info has been reset."));
}

// Registers and starts the tunnel like cli/up, but answers every refusal, "pending_approval"
// included, with a plain 409 and no authorization details.
void handleMgmtRegisterOstrel(HttpRequestHandler& connection, const Request&, Response& response) {
    const RegistrationResult result = registerOstrel();
    if (!result.ok) throw HttpError(409, result.code, result.message);
    logLine(LogLevel::Info, "[mgmt] registerOstrel 성공 → RTC 클라이언트 (재)기동");
    // Read after registration, so the event and the reply show the settings as they stand once it
    // has succeeded.
    const ServerSettings s = settingsSnapshot();
    recordSystemEvent("Ostrel 등록", s.OSTREL_ID);
    startRtcClient();
    sendJson(connection, response, Json{{"apiBase", s.API_BASE}, {"ostrelId", s.OSTREL_ID}, {"status", "registered"}});
}

}  // namespace ostrel
