// The repeat penalty against llama.cpp's own penalties sampler: the same candidates, bit for
// bit, after every accepted token, whether the candidates are the whole vocabulary in id order
// or a reordered part of it.
#include <gtest/gtest.h>
#include <llama.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "server/engines/RepeatPenaltySampler.h"

namespace ostrel {
namespace {

constexpr int32_t kVocab = 600;

struct SamplerFree {
    void operator()(llama_sampler* s) const { llama_sampler_free(s); }
};
using SamplerPtr = std::unique_ptr<llama_sampler, SamplerFree>;

// The whole vocabulary in id order, with negative, zero, negative zero and positive logits.
std::vector<llama_token_data> wholeVocabulary() {
    std::vector<llama_token_data> candidates;
    for (llama_token id = 0; id < kVocab; ++id) {
        float logit = static_cast<float>((id * 37) % 23) - 11.0f + 0.25f * static_cast<float>(id % 4);
        if (id % 50 == 0) logit = 0.0f;
        if (id % 50 == 25) logit = -0.0f;
        candidates.push_back({id, logit, 0.0f});
    }
    return candidates;
}

// A part in another order, as a sampler earlier in a chain may leave it: every third token, last first.
std::vector<llama_token_data> reorderedPart() {
    std::vector<llama_token_data> all = wholeVocabulary(), part;
    for (size_t i = 0; i < all.size(); i += 3) part.push_back(all[i]);
    std::reverse(part.begin(), part.end());
    return part;
}

// Both samplers' output on copies of `candidates`; fails on the first difference.
void expectSameOutput(llama_sampler* ours, llama_sampler* library, const std::vector<llama_token_data>& candidates) {
    std::vector<llama_token_data> a = candidates, b = candidates;
    llama_token_data_array arrayA{a.data(), a.size(), -1, true};
    llama_token_data_array arrayB{b.data(), b.size(), -1, true};
    llama_sampler_apply(ours, &arrayA);
    llama_sampler_apply(library, &arrayB);
    ASSERT_EQ(arrayA.size, arrayB.size);
    EXPECT_EQ(arrayA.sorted, arrayB.sorted);
    for (size_t i = 0; i < a.size(); ++i) {
        ASSERT_EQ(a[i].id, b[i].id) << "at " << i;
        ASSERT_EQ(std::memcmp(&a[i].logit, &b[i].logit, sizeof(float)), 0)
            << "token " << a[i].id << ": " << a[i].logit << " against " << b[i].logit;
    }
}

TEST(RepeatPenaltySampler, GivesTheLibrarysCandidatesAfterEveryToken) {
    const struct {
        int32_t lastN;
        float penalty;
        std::vector<llama_token> accepted;
    } cases[] = {
        {64, 1.1f, {5, 17, 25, 50, 599, 3}},                              // window not full
        {4, 1.3f, {1, 2, 1, 3, 4, 4, 5, 1, 6, 7, 8, 9, 2}},                // evictions, repeats
        {1, 2.0f, {9, 9, 10, 9}},                                          // one-token window
        {8, 1.1f, {0, 25, 100, 100, 100, 100, 100, 100, 100, 100, 301}},   // a token filling the window
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("lastN " + std::to_string(c.lastN));
        SamplerPtr ours(newRepeatPenaltySampler(c.lastN, c.penalty));
        SamplerPtr library(llama_sampler_init_penalties(kVocab, c.lastN, c.penalty, 0.0f, 0.0f));
        EXPECT_STREQ(llama_sampler_name(ours.get()), "penalties");
        for (llama_token token : c.accepted) {
            llama_sampler_accept(ours.get(), token);
            llama_sampler_accept(library.get(), token);
            expectSameOutput(ours.get(), library.get(), wholeVocabulary());
            expectSameOutput(ours.get(), library.get(), reorderedPart());
        }
        SamplerPtr copy(llama_sampler_clone(ours.get()));
        expectSameOutput(copy.get(), library.get(), wholeVocabulary());

        // A reset empties the window: nothing changes until the next token.
        llama_sampler_reset(ours.get());
        llama_sampler_reset(library.get());
        expectSameOutput(ours.get(), library.get(), wholeVocabulary());
        std::vector<llama_token_data> untouched = wholeVocabulary(), after = untouched;
        llama_token_data_array array{after.data(), after.size(), -1, true};
        llama_sampler_apply(ours.get(), &array);
        EXPECT_EQ(std::memcmp(after.data(), untouched.data(), after.size() * sizeof(llama_token_data)), 0);
        llama_sampler_accept(ours.get(), 7);
        llama_sampler_accept(library.get(), 7);
        expectSameOutput(ours.get(), library.get(), reorderedPart());
    }
}

}  // namespace
}  // namespace ostrel
