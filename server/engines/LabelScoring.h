// Label scoring of the chat engine (NuvikLLMEngine::scoreLabels): how likely the model is to
// continue a prompt with each of several labels as its next token.
//
// A label's candidates are the single tokens that spell it, as given or with one leading
// space. Its score is the log-sum-exp of its candidates' raw logits at the prompt's last
// position. Scoring borrows the context: the conversation's state is saved before and
// restored after, so that it goes on as if nothing happened.
#pragma once

#include <llama.h>

#include <cstdint>
#include <string>
#include <vector>

namespace ostrel {

// The candidate tokens of each label, in label order (one or two per label).
// Throws NuvikException 3 "labels '%s' and '%s' tokenize to the same token (%d)" when a token
// of this label already belongs to an earlier one (the same label given twice included), and
// 3 "label '%s' does not tokenize to a single token" for a label without a candidate.
std::vector<std::vector<int32_t>> labelCandidateTokens(const llama_vocab* vocab, const std::vector<std::string>& labels);

// m + ln(sum of exp(logit - m)) over the candidates' logits, m their largest; summed in double.
float logSumExp(const float* logits, const std::vector<int32_t>& candidates);

}  // namespace ostrel
