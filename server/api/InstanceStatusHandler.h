// GET "/v1/nuvik/" + id + "/status": one instance's state, conversation, output counters,
// context use and sampling options. The engine and the ids are read under the instance mutex,
// so an unload cannot remove the engine in between; a running generation does not hold it.
#pragma once

#include <string>

#include "server/engines/ModelConfig.h"
#include "server/foundation/Json.h"
#include "server/net/HttpMessages.h"
#include "server/net/HttpRequestHandler.h"

namespace ostrel {

void handleStatus(HttpRequestHandler& connection, const Request& request, Response& response,
                  const std::string& nuvikId);

// "context_size", "context_used", "context_remain", "context_used_pct" and "kv_cache_bytes"
// of a loaded engine's context status, added to `reply`.
void addContextUse(Json& reply, const ContextStatus& status);

}  // namespace ostrel
