// The choice answer of a decision model: the question is rendered by the renderer of the
// model's decision type, laid out with one mask token per choice, scored in one forward pass
// (NuvikEngine::scoreMarkers) and the marker scores are turned into probabilities.
#pragma once

#include <string>
#include <vector>

#include "server/foundation/Json.h"
#include "server/instances/Nuvik.h"
#include "server/net/HttpMessages.h"
#include "server/net/HttpRequestHandler.h"

namespace ostrel {

// Answers a validated choice request on a decision instance that the caller has claimed
// (`run`, whose engine it uses); sends exactly one reply and changes nothing of the instance.
// The claim ends before a 200 reply is written; a refusal is thrown, and the caller's claim
// ends as it unwinds.
// `query` is the resolved query value (the prompt's context); `temperature` is the request's,
// or 0 to use the model's temperature for the number of choices.
//
// Reply (200, insertion order): "nuvikId", "method" (the decision type), "best_choice",
// "confidence", "probabilities" (choice -> probability, in request order), "truncated",
// "usage" {"input_tokens", "elapsed_ms", "passes": 1}.
// Refusals: 500 "internal_error" without decision metadata or renderer, or when rendering,
// tokenizing, layout or scoring throws; 400 "bad_request" "prompt is too long: ..." when the
// laid-out prompt is longer than the context takes in one batch.
void handleDecisionChoice(HttpRequestHandler& connection, Response& response, Nuvik& instance,
                          RunClaim& run, const std::string& nuvikId, const std::string& instruction,
                          const OrderedJson& query, const std::vector<std::string>& choices, double temperature);

}  // namespace ostrel
