// Tokenizing a rendered prompt whose client-supplied ranges must not yield control tokens.
//
// llama.cpp first cuts a text at every control-token text (longest texts first) and then
// tokenizes the plain runs between them one by one. This does the same cut, except that a
// control-token text is only recognised where it lies wholly outside the client ranges; the
// plain runs (which may span template and client text) are then tokenized without special-token
// parsing. The library matches user-defined tokens even then (some formats' markers are such
// tokens, e.g. Gemma 4's "<|channel>", harmony's "<|start|>"), so a run is also cut after the
// first character of each user-defined token's text that touches client text. A prompt whose
// client text holds no such texts therefore gets exactly the tokens of tokenizing the whole
// text with special-token parsing.
#pragma once

#include <llama.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "server/engines/NuvikLLMPrompt.h"

namespace ostrel {

// One piece of the cut: a control token, or a plain run of the text (token -1).
struct PromptFragment {
    size_t offset = 0;
    size_t length = 0;
    llama_token token = -1;
};

// The texts of one vocabulary that the cut looks for. Collecting them reads every token, so
// it is done once per loaded vocabulary; the texts are copies and outlive the vocabulary.
struct VocabMarkers {
    struct Control {
        llama_token id = -1;
        std::string text;
        bool lstrip = false;
        bool rstrip = false;
    };
    // Control and unknown tokens with a text, longest first as llama.cpp orders its own cut.
    std::vector<Control> controls;
    // Texts of two bytes or more of user-defined tokens that are neither control nor unknown.
    std::vector<std::string> userTexts;
};

VocabMarkers collectVocabMarkers(const llama_vocab* vocab);

// Appends the tokens of `text` as llama_tokenize gives them, tokenizing it once in all but
// rare cases. Throws NuvikException 2 with `failFormat` (one %d: the library's count) when the
// library refuses the text; `out` is then as it was.
void appendTextTokens(const llama_vocab* vocab, std::string_view text, bool addSpecial, bool parseSpecial,
                      std::vector<int32_t>& out,
                      const char* failFormat = "tokenize failed: prompt is too long (ret=%d)");

// The cut of `text` described above. `clientSpans` may be unsorted; ranges reaching past the
// end of the text are clipped.
std::vector<PromptFragment> partitionPrompt(const VocabMarkers& markers, std::string_view text,
                                            const std::vector<TextSpan>& clientSpans);
std::vector<PromptFragment> partitionPrompt(const llama_vocab* vocab, std::string_view text,
                                            const std::vector<TextSpan>& clientSpans);

// The tokens of `text`, with the vocabulary's start and end tokens when `addSpecial` (as
// llama_tokenize adds them). `markers` must be collected from `vocab`. Throws NuvikException 2
// "tokenize failed: prompt is too long (ret=%d)" when the library refuses a run. Stops once
// more than `maxTokens` tokens are collected: the caller refuses such a prompt anyway.
std::vector<int32_t> tokenizeWithClientSpans(const llama_vocab* vocab, const VocabMarkers& markers,
                                             std::string_view text, const std::vector<TextSpan>& clientSpans,
                                             bool addSpecial, size_t maxTokens = static_cast<size_t>(-1));
// The same, collecting the markers for this one call.
std::vector<int32_t> tokenizeWithClientSpans(const llama_vocab* vocab, std::string_view text,
                                             const std::vector<TextSpan>& clientSpans, bool addSpecial);

}  // namespace ostrel
