// POST "/v1/nuvik/" + id + "/choice": picks the best of a list of choices for a query.
//
// Request: {"query": any (text, or document/text blocks resolved into text),
//           "instruction"?: string, "choices": [2..255 distinct non-empty strings],
//           "temperature"?: number > 0, "debias"?: boolean}
//
// A "DECISION" instance answers through handleDecisionChoice. An "LLM" instance (at most 26
// choices) is asked which option letter it would answer with: the choices are listed under
// "A", "B", ... in a user message rendered with the instance's chat renderer, the engine
// scores each letter as the next token (scoreLabels), and a softmax at the temperature (1.0
// by default) gives the probabilities. With "debias" a second pass lists the choices in
// reverse and the two passes are averaged.
//
// Reply (200, insertion order): "nuvikId", "method" "llm_label", "best_choice", "confidence",
// "probabilities" (choice -> probability, request order), "usage" {"input_tokens",
// "elapsed_ms", "passes"}.
//
// The instance is claimed (running) from before the first scoring until the reply is built;
// scoring never runs beside a generation, and the conversation in the context is kept. The
// instance is idle again before the reply is written, so that the client's next request finds
// it free.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "server/foundation/Json.h"
#include "server/net/HttpMessages.h"
#include "server/net/HttpRequestHandler.h"

namespace ostrel {

void handleChoice(HttpRequestHandler& connection, const Request& request, Response& response,
                  const std::string& nuvikId);

// The user message of one pass: the instruction, a blank line, the query, "\n\nOptions:\n",
// one line "A. choice" per position (choices[order[k]] at letter 'A' + k), then
// "\nAnswer with the letter of the best option only.".
std::string buildChoicePrompt(const std::string& instruction, const std::string& query,
                              const std::vector<std::string>& choices, const std::vector<size_t>& order);

// The members of a choice request that passed the checks that need no instance.
struct ChoiceRequest {
    std::string instruction = "Choose the option that best fits the query.";
    std::vector<std::string> choices;
    double temperature = 0;  // 0: none given
    bool debias = false;
};

// Checks a parsed body (its "query", "instruction", "choices", "temperature" and "debias", in
// this order); the refusal's message, or nothing with `out` filled.
std::optional<std::string> validateChoiceRequest(const OrderedJson& body, ChoiceRequest& out);

}  // namespace ostrel
