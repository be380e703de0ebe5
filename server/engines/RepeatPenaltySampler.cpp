/*
 * Penalises recently accepted tokens inside a llama.cpp sampler chain through a table of
 * callbacks. Each accepted token enters a sliding window, kept both as a queue, which says what to
 * drop next, and as a count per token, which says what to penalise. Applying the penalty walks the
 * counts and rewrites the matching logits in place. The window hangs on the sampler's ctx and is
 * deleted by the free callback.
 */
#include "server/engines/RepeatPenaltySampler.h"

#include <algorithm>
#include <deque>
#include <unordered_map>

namespace ostrel {
namespace {

struct Window {
    size_t lastN;
    float penalty;
    std::deque<llama_token> tokens;  // oldest first, at most lastN
    std::unordered_map<llama_token, int32_t> counts;
};

Window& windowOf(llama_sampler* sampler) {
    return *static_cast<Window*>(sampler->ctx);
}

const char* samplerName(const llama_sampler*) {
    return "penalties";
}

void acceptToken(llama_sampler* sampler, llama_token token) {
    Window& window = windowOf(sampler);
    // Counted before the eviction, so a token equal to the one leaving goes 1, 2, 1 and its entry
    // is not erased.
    ++window.counts[token];
    if (window.tokens.size() >= window.lastN) {
        const llama_token oldest = window.tokens.front();
        window.tokens.pop_front();
        if (--window.counts[oldest] == 0) window.counts.erase(oldest);
    }
    window.tokens.push_back(token);
}

llama_token_data* candidateOf(llama_token_data_array* candidates, llama_token token) {
    const auto at = static_cast<size_t>(token);
    // A reordered or shortened candidate list fails the id test and falls through to the search.
    if (token >= 0 && at < candidates->size && candidates->data[at].id == token) return &candidates->data[at];
    llama_token_data* end = candidates->data + candidates->size;
    llama_token_data* found =
        std::find_if(candidates->data, end, [token](const llama_token_data& c) { return c.id == token; });
    return found == end ? nullptr : found;
}

void applyPenalty(llama_sampler* sampler, llama_token_data_array* candidates) {
    Window& window = windowOf(sampler);
    // One pass per distinct token: a token held three times in the window is still penalised once.
    for (const auto& entry : window.counts) {
        llama_token_data* candidate = candidateOf(candidates, entry.first);
        if (candidate == nullptr) continue;
        // The library's rule: multiplying keeps a negative logit from growing more likely.
        // Its frequency and presence terms subtract +0.0f here, which changes no value.
        if (candidate->logit <= 0) {
            candidate->logit *= window.penalty;
        } else {
            candidate->logit /= window.penalty;
        }
    }
    // The changed logits may have broken a descending order that later samplers would rely on.
    candidates->sorted = false;
}

void resetWindow(llama_sampler* sampler) {
    Window& window = windowOf(sampler);
    window.tokens.clear();
    window.counts.clear();
}

llama_sampler* cloneSampler(const llama_sampler* sampler);

void freeSampler(llama_sampler* sampler) {
    delete static_cast<Window*>(sampler->ctx);
}

llama_sampler_i kInterface = {
    .name = samplerName,
    .accept = acceptToken,
    .apply = applyPenalty,
    .reset = resetWindow,
    .clone = cloneSampler,
    .free = freeSampler,
    .backend_init = nullptr,
    .backend_accept = nullptr,
    .backend_apply = nullptr,
    .backend_set_input = nullptr,
    .backend_reset = nullptr,
    .copy_state = nullptr,
};

llama_sampler* cloneSampler(const llama_sampler* sampler) {
    return llama_sampler_init(&kInterface, new Window(*static_cast<const Window*>(sampler->ctx)));
}

}  // namespace

llama_sampler* newRepeatPenaltySampler(int32_t lastN, float penalty) {
    // A lastN of 0 would make acceptToken read the front of an empty queue, hence the floor of 1.
    return llama_sampler_init(&kInterface, new Window{static_cast<size_t>(std::max(lastN, 1)), penalty, {}, {}});
}

}  // namespace ostrel
