// POST "/v1/nuvik/" + id + "/imageGenerate": one image generation on an "IMAGE" instance.
//
// The body is parsed into a GenerationInput ("stream" belongs to this handler), the instance is
// claimed, the input is checked against the engine's schema and the referenced files against
// the instance's file store, and the engine's job is started. Streamed, every engine event goes
// out as the server-sent event "generation." + type and the chunked reply ends after the last
// one (no "[DONE]"); otherwise the reply is the job's final event. After every started job the
// instance's release policy is applied; the instance is idle again (and released when its
// policy says so) before the client sees the final event.
#pragma once

#include <string>

#include "server/engines/GenerationInput.h"
#include "server/foundation/Json.h"
#include "server/net/HttpMessages.h"
#include "server/net/HttpRequestHandler.h"

namespace ostrel {

void handleImageGenerate(HttpRequestHandler& connection, const Request& request, Response& response,
                         const std::string& nuvikId);

// The event's JSON, members in this order: "nuvikId", then
//   progress: "step", "steps", "elapsed_ms";
//   result:   "files" ("files/" + name each), "seed" (-1 when absent), "width", "height",
//             "steps" (0 when absent), "elapsed_ms";
//   error:    "message" ("generation failed" when absent);
//   others:   nothing.
OrderedJson mediaEventJson(const std::string& nuvikId, const MediaEvent& event);

}  // namespace ostrel
