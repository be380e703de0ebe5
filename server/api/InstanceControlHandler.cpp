/*
 * Answers the control requests of one instance by calling a single operation on it and translating
 * the outcome into a 200 message or a 409. Handlers find the instance first, and those that
 * concern a conversation context also pass the family gate before acting. Refusals are thrown as
 * HttpError, so a handler that reaches sendControlReply has succeeded.
 */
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
    // The parsed value is dropped: the call only checks the body, and it comes before the lookup,
    // so malformed JSON is reported even for an unknown id.
    requireJsonBody(request.body, JsonComments::Skipped, "Invalid JSON");
    std::shared_ptr<Nuvik> nuvik = findNuvik(nuvikId);

    // False means nothing was running. Both results are answered 200, so a client may repeat a
    // stop.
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

    // Captures the id by reference, so it must not be kept beyond this handler.
    const auto waiting = [&] {
        logLine(LogLevel::Info, "[POST /v1/%s/unload] 추론 중단 후 언로드 (종료 대기)", nuvikId.c_str());
    };
    const StopUnloadOutcome outcome = nuvik->stopAndUnload(LoadWait::Await, {waiting, nullptr});
    // An engine that is already gone counts as success, which makes a repeated unload harmless.
    if (outcome == StopUnloadOutcome::NotLoaded) {
        sendControlReply(connection, response, nuvikId, "already unloaded");
        return;
    }
    if (outcome == StopUnloadOutcome::TimedOut) {
        logLine(LogLevel::Error, "[POST /v1/%s/unload] 추론 종료 대기 시간 초과 — 언로드 취소", nuvikId.c_str());
    }
    // TimedOut, or Reclaimed: a new generation claimed the instance after the wait.
    if (outcome != StopUnloadOutcome::Unloaded) throw unloadTimeout();
    logLine(LogLevel::Info, "[POST /v1/%s/unload] 언로드 완료", nuvikId.c_str());
    sendControlReply(connection, response, nuvikId, "unloaded");
}

void handleReset(HttpRequestHandler& connection, const Request& request, Response& response,
                 const std::string& nuvikId) {
    std::shared_ptr<Nuvik> nuvik = findNuvik(nuvikId);
    checkFamily(*nuvik, {"LLM"}, "reset");

    ContextReset how;
    how.wait = LoadWait::Await;
    how.clearSessionTokens = true;
    const ResetOutcome outcome = nuvik->resetContext(how);
    switch (outcome) {
        // Each case throws or returns. Only a completed reset is answered 200; an unloaded engine
        // and a busy one share status 409 and differ in the code.
        case ResetOutcome::NotLoaded:
            throw HttpError(409, "nuvik_not_running", "Nuvik is not loaded: " + nuvikId);
        case ResetOutcome::Busy:
            throw HttpError(409, "nuvik_inferring", "Inference in progress");
        case ResetOutcome::Reset:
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

    // An absent key gives an empty id, which is passed on as it is; a value that is not a string
    // raises the JSON library's type error.
    const std::string conversationId = body.value("conversationId", std::string());
    const ConversationSwitch result = nuvik->switchConversation(conversationId);
    const bool busy = result.busy;
    const bool loaded = result.loaded;
    // Busy is the only refusal. Whether an engine is loaded only shows in the log line, so the
    // switch also succeeds on an unloaded instance.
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
