// The decision prompt of the "zelto" type:
//
//   clsPrefix "choice question: " query SEP (MASK " " candidate)... SEP context SEP
//
// where SEP and MASK are the model's separator and mask texts. The mask text is removed (one
// space in its place) from the query, the candidates and the context, keys of context objects
// included, so that the prompt holds exactly one mask token per candidate.
//
// layout keeps the first token, fits the question (head) and the candidate spans (each from its
// mask token on) to the model's head budget, and carries the context after them uncut:
// each span is first cut to 1 + maxChoiceTokens tokens; when the spans and 16 spare tokens
// exceed maxHeadTokens, every span is cut to max((maxHeadTokens - 16) / n, 4) tokens; the head
// keeps max(maxHeadTokens - spans, 8) tokens.
#pragma once

#include "server/prompts/DecisionPromptRenderer.h"

namespace ostrel {

class ZeltoPromptRenderer : public DecisionPromptRenderer {
public:
    std::string render(const DecisionQuestion& question, const DecisionModelInfo& info) const override;
    // Throws NuvikException 3 "unexpected decision prompt layout (markers=%zu, choices=%zu)"
    // unless there is one mask token per candidate (at least one), the first at index 2 or
    // later right after a separator, and the last token is a separator; and 3 "unexpected
    // decision prompt layout (no [SEP] after choices)" when the first separator after the last
    // mask token is the last token.
    DecisionLayout layout(const std::vector<int32_t>& tokens, uint64_t choiceCount,
                          const DecisionModelInfo& info) const override;
};

}  // namespace ostrel
