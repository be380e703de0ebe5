#include "server/api/InstanceControlHandler.h"

#include <memory>

#include "server/api/InstanceApiSupport.h"
#include "server/foundation/Clock.h"
#include "server/foundation/Json.h"
#include "server/foundation/Logger.h"
#include "server/net/HttpError.h"
#include "server/net/HttpReplies.h"
#include "server/net/RequestKit.h"

namespace ostrel {
namespace {

void sendControlReply(HttpRequestHandler& connection, Response& response, const std::string& nuvikId,
                      const std::string& message) {
    Json reply;
    reply["message"] = message;
    reply["nuvikId"] = nuvikId;
    reply["ok"] = true;
    sendJsonReply(connection, response, 200, reply);
}

HttpError unloadTimeout() {
    return HttpError(409, "nuvik_inferring", "Inference did not stop in time; unload aborted");
}

}  // namespace

void handleStop(HttpRequestHandler& connection, const Request& request, Response& response,
                const std::string& nuvikId) {
    requireJsonBody(request.body, JsonComments::Skipped, "Invalid JSON");
    std::shared_ptr<Nuvik> nuvik = findNuvik(nuvikId);

    if (nuvik->stopRunning(LoadWait::Await)) {
        logLine(LogLevel::Info, "[POST /v1/%s/stop] 누빅 중지", nuvikId.c_str());
        sendControlReply(connection, response, nuvikId, "inference stopped");
    } else {
        logLine(LogLevel::Info, "[POST /v1/%s/stop] 추론 중 아님 → already stopped", nuvikId.c_str());
        sendControlReply(connection, response, nuvikId, "already stopped");
    }
}

void handleUnload(HttpRequestHandler& connection, const Request& request, Response& response,
                  const std::string& nuvikId) {
    std::shared_ptr<Nuvik> nuvik = findNuvik(nuvikId);

    {
        MutexLock held(nuvik->lock);
        nuvik->awaitLoad(held);
        if (!nuvik->engine) {
            held.unlock();
            sendControlReply(connection, response, nuvikId, "already unloaded");
            return;
        }
        if (!nuvik->isBusy()) {
            nuvik->unloadHeld();
            held.unlock();
            logLine(LogLevel::Info, "[POST /v1/%s/unload] 언로드 완료", nuvikId.c_str());
            sendControlReply(connection, response, nuvikId, "unloaded");
            return;
        }
        logLine(LogLevel::Info, "[POST /v1/%s/unload] 추론 중단 후 언로드 (종료 대기)", nuvikId.c_str());
    }
    if (!nuvik->stopAndWait(kUnloadWaitMs)) {
        logLine(LogLevel::Error, "[POST /v1/%s/unload] 추론 종료 대기 시간 초과 — 언로드 취소", nuvikId.c_str());
        throw unloadTimeout();
    }
    // A new generation may have claimed the instance since the wait ended.
    if (!nuvik->unload()) {
        throw unloadTimeout();
    }
    logLine(LogLevel::Info, "[POST /v1/%s/unload] 언로드 완료", nuvikId.c_str());
    sendControlReply(connection, response, nuvikId, "unloaded");
}

void handleReset(HttpRequestHandler& connection, const Request& request, Response& response,
                 const std::string& nuvikId) {
    std::shared_ptr<Nuvik> nuvik = findNuvik(nuvikId);
    checkFamily(*nuvik, {"LLM"}, "reset");

    enum class Outcome { NotLoaded, Busy, Reset } outcome;
    {
        MutexLock held(nuvik->lock);
        nuvik->awaitLoad(held);
        if (!nuvik->engine) {
            outcome = Outcome::NotLoaded;
        } else if (nuvik->isBusy()) {
            outcome = Outcome::Busy;
        } else {
            nuvik->engine->resetContext(nuvik->config.contextConfig);
            nuvik->generationIndex = 0;
            nuvik->sessionOutputTokens.store(0);
            outcome = Outcome::Reset;
        }
    }
    switch (outcome) {
        case Outcome::NotLoaded:
            throw HttpError(409, "nuvik_not_running", "Nuvik is not loaded: " + nuvikId);
        case Outcome::Busy:
            throw HttpError(409, "nuvik_inferring", "Inference in progress");
        case Outcome::Reset:
            logLine(LogLevel::Info, "[POST /v1/%s/reset] Context 초기화 완료", nuvikId.c_str());
            sendControlReply(connection, response, nuvikId, "context reset");
            return;
    }
}

void handleSwitchConversation(HttpRequestHandler& connection, const Request& request, Response& response,
                              const std::string& nuvikId) {
    const Json body = requireJsonBody(request.body, JsonComments::Skipped, "Invalid JSON");
    std::shared_ptr<Nuvik> nuvik = findNuvik(nuvikId);
    checkFamily(*nuvik, {"LLM"}, "switch-conversation");

    const std::string conversationId = body.value("conversationId", std::string());
    bool busy = false;
    bool loaded = false;
    {
        MutexLock held(nuvik->lock);
        nuvik->awaitLoad(held);
        busy = nuvik->isBusy();
        if (!busy) {
            nuvik->conversationId = conversationId;
            loaded = nuvik->engine != nullptr;
            if (loaded) nuvik->engine->resetSamplingOptions();
            nuvik->lastResponseId.clear();
        }
    }
    if (busy) {
        throw HttpError(409, "nuvik_inferring", "Inference in progress");
    }
    logLine(LogLevel::Info, "[POST /v1/%s/switch-conversation] conversationId=%s (loaded=%s)", nuvikId.c_str(),
            conversationId.c_str(), loaded ? "yes" : "no");
    Json reply;
    reply["message"] = "conversationId changed to " + conversationId;
    reply["ok"] = true;
    sendJsonReply(connection, response, 200, reply);
}

}  // namespace ostrel
