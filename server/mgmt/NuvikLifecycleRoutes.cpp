#include "server/mgmt/NuvikLifecycleRoutes.h"

#include <memory>

#include "server/foundation/EventManager.h"
#include "server/foundation/Json.h"
#include "server/foundation/Logger.h"
#include "server/instances/InstanceStore.h"
#include "server/instances/NuvikConfig.h"
#include "server/instances/NuvikManager.h"
#include "server/mgmt/NuvikLookup.h"
#include "server/mgmt/Replies.h"
#include "server/net/HttpError.h"

namespace ostrel {
namespace {

// Events are optional: without an event manager this does nothing and the request goes on as
// usual.
void recordEvent(const char* level, const std::string& nuvikId, const char* text, const std::string& detail) {
    if (eventManager) eventManager->add(level, "nuvik", nuvikId, text, detail);
}

void sendStatus(HttpRequestHandler& connection, Response& response, const std::string& nuvikId, const char* status) {
    sendJson(connection, response, Json{{"nuvikId", nuvikId}, {"status", status}});
}

// "actionTaken" separates a request that changed something from one that found the wanted state
// already there: a first start answers "started" with true, a repeated one "already_running" with
// false.
void sendStatus(HttpRequestHandler& connection, Response& response, const std::string& nuvikId, const char* status,
                bool actionTaken) {
    sendJson(connection, response, Json{{"nuvikId", nuvikId}, {"status", status}, {"actionTaken", actionTaken}});
}

// Returned rather than thrown, so that the throw stays visible in the handler; both unload
// outcomes that leave the engine loaded share this answer.
HttpError unloadTimeout() {
    return HttpError(409, "nuvik_inferring", "Inference did not stop in time; unload aborted");
}

HttpError reloadBusy() { return HttpError(409, "nuvik_occupied", "Nuvik is currently in use."); }

// The configuration that a reload installs, built from the instance's properties file and
// the model registry; throws when the file cannot be read or used.
NuvikConfig reloadedConfig(Nuvik& nuvik, const std::string& nuvikId) {
    const std::shared_ptr<const NuvikConfig> current = nuvik.config();
    const Json properties = instanceStore().properties(nuvikId);
    if (!properties.is_object()) throw std::runtime_error("properties.json is not a JSON object");
    return buildNuvikConfig(nuvikId, properties, NuvikConfigMode::Reload, current.get());
}

}  // namespace

void handleMgmtNuvikStart(HttpRequestHandler& connection, const Request& request, Response& response,
                          const std::string& nuvikId) {
    std::shared_ptr<Nuvik> nuvik = findMgmtNuvik(nuvikId);
    StartOutcome outcome;
    try {
        outcome = nuvik->startEngine();
    } catch (const std::exception& e) {
        logLine(LogLevel::Error, "[mgmt] Nuvik 시작 실패: %s — %s", nuvikId.c_str(), e.what());
        recordEvent("error", nuvikId, "Nuvik start failed", e.what());
        throw HttpError(500, "start_failed", e.what());
    }
    switch (outcome) {
        case StartOutcome::AlreadyLoading:
            logLine(LogLevel::Info, "[mgmt] Nuvik 이미 로딩 중: %s", nuvikId.c_str());
            sendStatus(connection, response, nuvikId, "already_loading", false);
            return;
        case StartOutcome::AlreadyRunning:
            if (nuvik->status().loaded) logLine(LogLevel::Info, "[mgmt] Nuvik 이미 시작되어 있음: %s", nuvikId.c_str());
            sendStatus(connection, response, nuvikId, "already_running", false);
            return;
        case StartOutcome::Started:
            break;
    }
    logLine(LogLevel::Info, "[mgmt] Nuvik 시작: %s", nuvikId.c_str());
    recordEvent("info", nuvikId, "Nuvik started", "model=" + nuvik->config()->modelLoadConfig.modelPath);
    sendStatus(connection, response, nuvikId, "started", true);
}

void handleMgmtNuvikStop(HttpRequestHandler& connection, const Request& request, Response& response,
                         const std::string& nuvikId) {
    std::shared_ptr<Nuvik> nuvik = findMgmtNuvik(nuvikId);
    // Nothing generates while an engine loads: no wait for the load.
    if (!nuvik->stopRunning(LoadWait::Skip)) throw HttpError(409, "nuvik_not_running", "not generating: " + nuvikId);
    // The reply says "stopping" because the generation may still be winding down; unload is the
    // route that waits for its end.
    logLine(LogLevel::Info, "[mgmt] Nuvik 추론 중단 시그널: %s", nuvikId.c_str());
    sendStatus(connection, response, nuvikId, "stopping");
}

void handleMgmtNuvikUnload(HttpRequestHandler& connection, const Request& request, Response& response,
                           const std::string& nuvikId) {
    std::shared_ptr<Nuvik> nuvik = findMgmtNuvik(nuvikId);
    StopUnloadNotes notes;
    // The lambda captures by reference, so the notes must not be used after this handler returns.
    notes.stopping = [&] {
        logLine(LogLevel::Info, "[mgmt] Nuvik 추론 중단 후 언로드 (종료 대기): %s", nuvikId.c_str());
    };
    switch (nuvik->stopAndUnload(LoadWait::Skip, notes)) {
        // Nothing to unload counts as success, so repeating the request is harmless; reset, in
        // contrast, answers 409 when no engine is loaded.
        case StopUnloadOutcome::NotLoaded:
            sendStatus(connection, response, nuvikId, "unloaded", false);
            return;
        case StopUnloadOutcome::TimedOut:
            logLine(LogLevel::Error, "[mgmt] Nuvik 추론 종료 대기 시간 초과 — 언로드 취소: %s", nuvikId.c_str());
            throw unloadTimeout();
        case StopUnloadOutcome::Reclaimed:  // a new generation began after the wait
            throw unloadTimeout();
        case StopUnloadOutcome::Unloaded:
            break;
    }
    logLine(LogLevel::Info, "[mgmt] Nuvik 언로드 완료: %s", nuvikId.c_str());
    recordEvent("info", nuvikId, "Nuvik unloaded", "");
    sendStatus(connection, response, nuvikId, "unloaded", true);
}

void handleMgmtNuvikReset(HttpRequestHandler& connection, const Request& request, Response& response,
                          const std::string& nuvikId) {
    std::shared_ptr<Nuvik> nuvik = findMgmtNuvik(nuvikId);
    // An engine that refuses leaves with its exception; the instance stays usable.
    ContextReset how;
    how.wait = LoadWait::Skip;
    how.clearConversation = true;
    // Only ResetOutcome::Reset passes the switch. The two refusals share status 409 and differ in
    // their code, so a client can tell a missing session from a busy one.
    switch (nuvik->resetContext(how)) {
        case ResetOutcome::NotLoaded:
            throw HttpError(409, "nuvik_not_running", "no running session: " + nuvikId);
        case ResetOutcome::Busy:
            throw HttpError(409, "nuvik_occupied", "Nuvik is currently in use and cannot be reset.");
        case ResetOutcome::Reset:
            break;
    }
    logLine(LogLevel::Info, "[mgmt] Nuvik context 초기화: %s", nuvikId.c_str());
    sendStatus(connection, response, nuvikId, "reset");
}

void handleMgmtNuvikReload(HttpRequestHandler& connection, const Request& request, Response& response,
                           const std::string& nuvikId) {
    std::shared_ptr<Nuvik> nuvik = findMgmtNuvik(nuvikId);
    // An instance that loads its engine is in use as well; the answer does not wait for the load.
    if (nuvik->isBusy() || nuvik->isLoading()) throw reloadBusy();
    NuvikConfig config;
    try {
        // Built while the old engine and configuration are still in place, so an exception here
        // changes nothing.
        config = reloadedConfig(*nuvik, nuvikId);
    } catch (const std::exception& e) {
        logLine(LogLevel::Warn, "[mgmt] Nuvik reload: properties 읽기 실패 (%s)", e.what());
        throw HttpError(500, "internal_error", std::string("failed to read properties.json: ") + e.what());
    }
    // The instance may have become busy since the first check, so both steps can still refuse,
    // with the same 409. The order matters: the engine goes first, and when unload refuses, the
    // short circuit keeps replaceConfig from running and the old configuration stays.
    if (!nuvik->unload(LoadWait::Skip) || !nuvikManager->replaceConfig(nuvikId, std::move(config))) throw reloadBusy();
    logLine(LogLevel::Info, "[mgmt] Nuvik 재로드 완료: %s", nuvikId.c_str());
    sendStatus(connection, response, nuvikId, "reloaded");
}

}  // namespace ostrel
