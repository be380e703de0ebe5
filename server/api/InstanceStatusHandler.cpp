/*
 * Reports one instance's state from a single status read. handleStatus requests the context and
 * sampling parts of that read, fills the reply from the snapshot, and has addContextUse derive the
 * remaining space and the percentage.
 */
#include "server/api/InstanceStatusHandler.h"

#include <memory>
#include <mutex>

#include "server/api/InstanceApiSupport.h"
#include "server/engines/ModelCapabilities.h"

namespace ostrel {

void addContextUse(Json& reply, const ContextStatus& status) {
    // Widened to 64 bits before the multiplication by 100 below.
    const int64_t nCtx = status.nCtx;
    const int64_t used = status.cellsUsed;
    reply["context_size"] = nCtx;
    reply["context_used"] = used;
    // Never negative, and a zero context size avoids the division. With nCtx 4096 and 1000 cells
    // used, 3096 remain and the percentage is 100000 / 4096 = 24, rounded down.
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

    StatusReads reads;
    reads.context = true;
    reads.sampling = true;
    const NuvikStatus status = nuvik->status(reads);
    const ModelLoadConfig& load = status.config.modelLoadConfig;
    Json reply;
    reply["capabilities"] = buildCapabilities(status.config.familyType, load.modelProperties, load.nuvikProperties);
    reply["conversationId"] = nullWhenEmpty(status.conversationId);
    reply["last_response_id"] = nullWhenEmpty(status.lastResponseId);
    // Without an engine a default ContextStatus is used, so the context keys are present in either
    // case, whereas "sampling" is left out.
    addContextUse(reply, status.loaded ? status.context : ContextStatus{});
    if (status.loaded) reply["sampling"] = status.sampling;
    reply["nuvikId"] = nuvikId;
    reply["status"] = status.loaded && status.busy ? "busy" : "idle";
    reply["totalOutputTokens"] = status.totalOutputTokens;
    reply["sessionOutputTokens"] = status.sessionOutputTokens;
    reply["currentOutputTokens"] = status.currentOutputTokens;
    reply["lastOutputTokens"] = status.lastOutputTokens;
    sendJsonReply(connection, response, 200, reply);
}

}  // namespace ostrel
