/*
 * Scores each label by how strongly the model expects it as the very next token after a prompt.
 * Labels are first resolved to single tokens, the prompt is decoded in an emptied context, and the
 * logits after its last token are combined per label. The engine's running conversation shares
 * that context, so its state is saved beforehand and put back on success and on failure alike.
 * Input checks come before the context is cleared, so a refused request does not cost the
 * conversation its state.
 */
#include "server/engines/LabelScoring.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <map>

#include "server/engines/LlamaDecode.h"
#include "server/engines/NuvikLLMEngine.h"
#include "server/engines/PromptBudget.h"
#include "server/foundation/Clock.h"
#include "server/foundation/Logger.h"

namespace ostrel {

namespace {

// The one token that spells `text` on its own, or -1.
llama_token singleToken(const llama_vocab* vocab, const std::string& text) {
    if (text.size() > static_cast<size_t>(INT32_MAX)) return LLAMA_TOKEN_NULL;
    llama_token tokens[8];
    // Special tokens are neither added nor parsed: an added start token would make every label at
    // least two tokens long. A text needing more than 8 tokens gives a negative count, which also
    // fails the test for 1.
    int32_t n = llama_tokenize(vocab, text.data(), static_cast<int32_t>(text.size()), tokens, 8, false, false);
    return n == 1 ? tokens[0] : LLAMA_TOKEN_NULL;
}

}  // namespace

std::vector<std::vector<int32_t>> labelCandidateTokens(const llama_vocab* vocab, const std::vector<std::string>& labels) {
    std::vector<std::vector<int32_t>> candidates(labels.size());
    std::map<llama_token, size_t> owner;
    for (size_t i = 0; i < labels.size(); ++i) {
        const std::string& label = labels[i];
        // The label is tried with and without a leading space, since many vocabularies have
        // separate tokens for the two. One single-token form is enough.
        for (const std::string& form : {label, " " + label}) {
            llama_token token = singleToken(vocab, form);
            if (token == LLAMA_TOKEN_NULL) continue;
            // Remembers which label claimed a token first. If both forms of one label give the
            // same token it is kept once, so its probability is not counted twice; a token shared
            // by two labels, or a repeated label, is an error.
            auto [it, added] = owner.emplace(token, i);
            if (added) {
                candidates[i].push_back(token);
            } else if (it->second != i) {
                throw NuvikException(NuvikException::kInvalidArgument, "labels '%s' and '%s' tokenize to the same token (%d)",
                                     labels[it->second].c_str(), label.c_str(), token);
            }
        }
        if (candidates[i].empty()) {
            throw NuvikException(NuvikException::kInvalidArgument, "label '%s' does not tokenize to a single token",
                                 label.c_str());
        }
    }
    return candidates;
}

float logSumExp(const float* logits, const std::vector<int32_t>& candidates) {
    if (candidates.empty()) return -INFINITY;
    // Subtracting the largest logit keeps exp from overflowing, and adding it back restores the
    // scale. Logits 2 and 2 give top 2, sum 2 and a result of 2 + ln 2, about 2.69.
    double top = logits[candidates.front()];
    for (int32_t token : candidates) top = std::max(top, static_cast<double>(logits[token]));
    double sum = 0.0;
    for (int32_t token : candidates) sum += std::exp(static_cast<double>(logits[token]) - top);
    return static_cast<float>(top + std::log(sum));
}

LabelScores NuvikLLMEngine::scoreLabels(const std::string& prompt, const std::vector<std::string>& labels) {
    if (!model_) throw NuvikException(NuvikException::kModelNotLoaded, "model is not loaded");
    if (!context_) throw NuvikException(NuvikException::kRuntimeFailure, "context is not initialized");
    if (labels.empty()) throw NuvikException(NuvikException::kInputTooLong, "labels are empty");
    decodeHandedOut();

    llama_context* context = context_.get();
    const auto nCtx = static_cast<int32_t>(llama_n_ctx(context));
    requirePromptWithin(prompt.size(), promptByteLimit(nCtx));
    const std::vector<std::vector<int32_t>> candidates = labelCandidateTokens(vocab(), labels);
    const std::vector<int32_t> tokens = tokenizePrompt(prompt, {});
    // The prompt may fill the whole context, since it is decoded from position 0 and no token is
    // generated after it.
    if (tokens.empty() || tokens.size() > static_cast<size_t>(nCtx)) {
        throw NuvikException(NuvikException::kInputTooLong,
                             "decision prompt token count (%zu) exceeds n_ctx (%d) or is empty", tokens.size(), nCtx);
    }

    const auto started = std::chrono::steady_clock::now();
    const int32_t heldPast = nPast_;
    const bool held = heldPast > 0;
    ByteBuffer saved;
    // Saved before anything is cleared, so an exception here leaves the cache as it was.
    if (held) saved = saveKVState();

    llama_memory_t memory = llama_get_memory(context);
    llama_memory_clear(memory, true);
    nPast_ = 0;

    // Puts the conversation back. When that fails the context stays empty and says so.
    auto restore = [&]() {
        // The prompt's cells must go first, also when there was no conversation to bring back.
        llama_memory_clear(memory, true);
        try {
            if (held) restoreKVState(saved);
        } catch (...) {
            llama_memory_clear(memory, true);
            nPast_ = 0;
            lastToken_ = -1;
            throw;
        }
        nPast_ = heldPast;
    };

    int32_t ret = 0;
    try {
        // Clamped to between 1 and INT32_MAX, so the cast cannot turn negative and a chunk is
        // never empty.
        const auto chunk = static_cast<int32_t>(std::max<uint32_t>(1, std::min<uint32_t>(llama_n_batch(context), INT32_MAX)));
        ret = decodeInChunks(context, tokens.data(), tokens.size(), chunk, nPast_);
    } catch (...) {
        // If restoring fails as well, its exception replaces the decoding one.
        restore();
        throw;
    }
    if (ret != 0) {
        restore();
        throw NuvikException(NuvikException::kRuntimeFailure, "llama_decode failed (decision): ret=%d", ret);
    }
    // Index -1 selects the last output, the prediction for the token that follows the prompt.
    const float* logits = llama_get_logits_ith(context, -1);
    if (logits == nullptr) {
        restore();
        throw NuvikException(NuvikException::kRuntimeFailure, "cannot read decision logits");
    }

    LabelScores result;
    result.scores.reserve(labels.size());
    // The logits lie in memory owned by the context, so the scores are computed before restore
    // changes it.
    for (const std::vector<int32_t>& tokensOfLabel : candidates) result.scores.push_back(logSumExp(logits, tokensOfLabel));
    restore();

    result.promptTokens = static_cast<int32_t>(tokens.size());
    logLine(LogLevel::Info, "[NuvikEngine] 라벨 판정: labels=%zu prompt_tokens=%d 대화상태복원=%s (%lld ms)", labels.size(),
            result.promptTokens, held ? "O" : "없음", static_cast<long long>(elapsedMs(started)));
    return result;
}

}  // namespace ostrel
