// Instance control under "/v1/nuvik/" + id: stop a running generation, unload the engine,
// reset the context and switch the conversation that owns the instance. Replies are sorted-key
// JSON with "message" and "ok" (and "nuvikId", except switch-conversation).
//
// None of them generates. The engine is reset or removed only under the instance mutex and
// only while the instance is not busy; stop and unload ask a running generation to end (stop
// flag, running -> stopping, abortGeneration) without holding the mutex while they wait.
#pragma once

#include <cstdint>
#include <string>

#include "server/net/HttpMessages.h"
#include "server/net/HttpRequestHandler.h"

namespace ostrel {

void handleStop(HttpRequestHandler& connection, const Request& request, Response& response,
                const std::string& nuvikId);
void handleUnload(HttpRequestHandler& connection, const Request& request, Response& response,
                  const std::string& nuvikId);
void handleReset(HttpRequestHandler& connection, const Request& request, Response& response,
                 const std::string& nuvikId);
void handleSwitchConversation(HttpRequestHandler& connection, const Request& request, Response& response,
                              const std::string& nuvikId);

}  // namespace ostrel
