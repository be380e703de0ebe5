#include "server/api/InstanceStatusHandler.h"

#include <memory>
#include <mutex>

#include "server/api/InstanceApiSupport.h"
#include "server/engines/ModelCapabilities.h"

namespace ostrel {

void addContextUse(Json& reply, const ContextStatus& status) {
    const int64_t nCtx = status.nCtx;
    const int64_t used = status.cellsUsed;
    reply["context_size"] = nCtx;
    reply["context_used"] = used;
    reply["context_remain"] = nCtx - used > 0 ? nCtx - used : 0;
    reply["context_used_pct"] = nCtx > 0 ? used * 100 / nCtx : 0;
    reply["kv_cache_bytes"] = status.stateBytes;
}

namespace {

Json nullWhenEmpty(const std::string& text) {
    return text.empty() ? Json(nullptr) : Json(text);
}

}  // namespace

void handleStatus(HttpRequestHandler& connection, const Request& request, Response& response,
                  const std::string& nuvikId) {
    std::shared_ptr<Nuvik> nuvik = findNuvik(nuvikId);

    Json reply;
    bool loaded = false;
    {
        MutexLock guard(nuvik->lock);
        const ModelLoadConfig& load = nuvik->config.modelLoadConfig;
        reply["capabilities"] = buildCapabilities(nuvik->config.familyType, load.modelProperties, load.nuvikProperties);
        reply["conversationId"] = nullWhenEmpty(nuvik->conversationId);
        reply["last_response_id"] = nullWhenEmpty(nuvik->lastResponseId);
        loaded = nuvik->engine != nullptr;
        if (loaded) {
            // A running generation owns the library context; report what it last published.
            addContextUse(reply, nuvik->isBusy() ? nuvik->engine->lastContextStatus()
                                                 : nuvik->engine->contextStatus());
            reply["sampling"] = nuvik->engine->samplingOptions();
        } else {
            addContextUse(reply, ContextStatus{});
        }
    }
    reply["nuvikId"] = nuvikId;
    reply["status"] = loaded && nuvik->isBusy() ? "busy" : "idle";
    reply["totalOutputTokens"] = nuvik->totalOutputTokens.load();
    reply["sessionOutputTokens"] = nuvik->sessionOutputTokens.load();
    reply["currentOutputTokens"] = nuvik->currentOutputTokens.load();
    reply["lastOutputTokens"] = nuvik->lastOutputTokens.load();
    sendJsonReply(connection, response, 200, reply);
}

}  // namespace ostrel
