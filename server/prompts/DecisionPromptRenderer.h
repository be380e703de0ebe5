// Decision prompts: a choice question, its candidates and a context become the prompt of a
// decision model (render), the tokenized prompt is fitted into the model's token budget with
// the position of each candidate's mask token (layout), and the model's default softmax
// temperature is picked for a number of candidates (choiceTemperature).
//
// Renderers are stateless and chosen by the model's decision type (createDecisionPrompt).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "server/engines/DecisionModelInfo.h"
#include "server/foundation/Json.h"

namespace ostrel {

struct DecisionQuestion {
    std::string query;
    OrderedJson context;               // any JSON value; object members keep their order
    std::vector<std::string> choices;  // the candidates, in order
};

struct DecisionLayout {
    std::vector<int32_t> tokens;           // the prompt to decode
    std::vector<int32_t> markerPositions;  // per candidate, the index of its mask token in `tokens`
    int32_t column = 0;                    // the output column that marker scoring reads
    bool truncated = false;                // `tokens` differs in length from the input
};

class DecisionPromptRenderer {
public:
    virtual ~DecisionPromptRenderer();
    // The prompt text. Client text never carries the mask text into it, so that the only
    // mask tokens are the ones in front of the candidates.
    virtual std::string render(const DecisionQuestion& question, const DecisionModelInfo& info) const = 0;
    // The rendered prompt's tokens fitted to the model's budget, with the marker positions.
    // Throws NuvikException 3 when the tokens are not laid out as render writes them.
    virtual DecisionLayout layout(const std::vector<int32_t>& tokens, uint64_t choiceCount,
                                  const DecisionModelInfo& info) const = 0;
};

// The renderer of the info's decision type ("zelto"), or null (logged at level 2) for any other.
std::unique_ptr<DecisionPromptRenderer> createDecisionPrompt(const DecisionModelInfo& info);

// The model's temperature for `choiceCount` candidates: "choice.2" (up to 2), "choice.3_5",
// "choice.6_10" or "choice.11" (more than 10), else "choice", else 1.0.
float choiceTemperature(const DecisionModelInfo& info, uint64_t choiceCount);

// `text` with every occurrence of `from` replaced by `to`, searching on after each inserted
// text. An empty `from` changes nothing.
std::string replaceAll(std::string text, const std::string& from, const std::string& to);

// A copy of `value` with replaceAll applied to every string value at any depth; object keys
// stay as they are.
OrderedJson replaceInJsonStrings(const OrderedJson& value, const std::string& from, const std::string& to);

// The compact text form of a context: objects as {"key": value, ...} and arrays as [a, b]
// (", " and ": " separators, members in order), other values as compact JSON with non-ASCII
// characters as they are.
std::string decisionContextText(const OrderedJson& value);

}  // namespace ostrel
