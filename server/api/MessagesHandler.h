// POST "/v1/nuvik/" + id + "/messages": one chat turn of one conversation on an "LLM"
// instance, answered as one JSON document or as a stream of server-sent events
// (message.created, message.delta..., message.block_done..., message.completed, then
// "data: [DONE]").
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "server/foundation/Json.h"
#include "server/net/HttpMessages.h"
#include "server/net/HttpRequestHandler.h"

namespace ostrel {

class Nuvik;
class NuvikEngine;

// The request's "options".
struct MessageOptions {
    bool applySampling = false;  // hand the whole "options" object to the engine's sampler
    bool nuvikReset = false;     // take the instance over from another conversation; clear the KV cache
    bool stream = false;         // server-sent events instead of one JSON document
    bool debugPrompt = false;    // add the rendered prompt and the raw output to the reply
    int32_t think = 1;           // false 0, true 1, an integer clamped to 0..2, anything else 1
};

// Reads the options of a request body's "options" member (an object; anything else keeps the
// defaults). Returns the refusal text when "apply_sampling" is neither a boolean nor null;
// other members of the wrong type raise the JSON library's type error.
std::optional<std::string> readMessageOptions(const Json& options, MessageOptions& out);

void handleMessages(HttpRequestHandler& connection, const Request& request, Response& response,
                    const std::string& nuvikId);

// Adds "prefill_ms", "stop_reason", "ctx_used", "ctx_size" and, when not null, "sampling"
// from the engine of the run that the caller owns.
void addGenerationStats(Json& usage, NuvikEngine& engine);

}  // namespace ostrel
