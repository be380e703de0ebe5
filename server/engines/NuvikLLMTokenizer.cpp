/*
 * Turns prompt text into token ids while keeping client-supplied bytes from matching control
 * tokens. Marker texts are first collected from the vocabulary; the prompt then starts as one
 * plain fragment that is cut again for one control text after another. The remaining plain runs
 * are split further around user-defined texts that touch client bytes, and the pieces go to the
 * library through appendTextTokens, which grows the caller's vector in place. Client ranges must
 * pass through normalizedSpans before a lookup, because touchesClientText searches them by
 * bisection. No state is kept between calls.
 */
#include "server/engines/NuvikLLMTokenizer.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstring>
#include <string>

#include "server/engines/NuvikException.h"

namespace ostrel {
namespace {

using ControlText = VocabMarkers::Control;

// Sorted, clipped to the text, overlaps merged, empty ranges dropped.
std::vector<TextSpan> normalizedSpans(std::vector<TextSpan> spans, size_t textSize) {
    // With a text of 12 bytes, {5,10} and {0,6} become {5,7} and {0,6}, sort to {0,6}, {5,7}, and
    // merge into {0,12}. Ranges that merely touch are merged too. The result has ascending starts
    // and ascending ends, which the bisection in touchesClientText relies on.
    std::vector<TextSpan> out;
    for (TextSpan& span : spans) {
        if (span.offset >= textSize) continue;
        // The subtraction cannot wrap because offsets at or past the end were skipped above.
        // Adding offset and length here instead could overflow for a huge length.
        span.length = std::min(span.length, textSize - span.offset);
        if (span.length > 0) out.push_back(span);
    }
    std::sort(out.begin(), out.end(), [](const TextSpan& a, const TextSpan& b) { return a.offset < b.offset; });
    std::vector<TextSpan> merged;
    for (const TextSpan& span : out) {
        if (!merged.empty() && span.offset <= merged.back().offset + merged.back().length) {
            size_t end = std::max(merged.back().offset + merged.back().length, span.offset + span.length);
            merged.back().length = end - merged.back().offset;
        } else {
            merged.push_back(span);
        }
    }
    return merged;
}

// Ranges are half-open. With a client range {5,3}, a text at offset 2 of length 3 ends at 5 and
// does not touch it, while length 4 does; a text starting at 8 lies behind it. Expects the output
// of normalizedSpans.
bool touchesClientText(const std::vector<TextSpan>& spans, size_t offset, size_t length) {
    // The first range that ends after `offset`.
    auto it = std::upper_bound(spans.begin(), spans.end(), offset,
                               [](size_t at, const TextSpan& span) { return at < span.offset + span.length; });
    return it != spans.end() && it->offset < offset + length;
}

bool isSpaceByte(char c) {
    // The cast matters for UTF-8 bytes above 0x7F: where char is signed they are negative, and
    // std::isspace is undefined for such values.
    return std::isspace(static_cast<unsigned char>(c)) != 0;
}

// Cuts the plain fragment `raw` at every recognised occurrence of `control`; llama.cpp's own
// rule, including the whitespace that a token with lstrip or rstrip swallows.
void cutFragment(std::string_view text, const std::vector<TextSpan>& spans, const ControlText& control,
                 const PromptFragment& raw, std::vector<PromptFragment>& out) {
    size_t offset = raw.offset;
    size_t length = raw.length;
    size_t searchFrom = offset;
    while (true) {
        const size_t end = offset + length;
        // Searching a prefix of the whole text keeps match an absolute offset and stops an
        // occurrence from reaching past this fragment's end.
        size_t match = text.substr(0, end).find(control.text, searchFrom);
        if (match == std::string_view::npos) break;
        if (touchesClientText(spans, match, control.text.size())) {
            // Moves on by one byte, not by the whole match, since another occurrence may begin
            // inside the refused one. The offset stays put, so the refused text remains part of
            // the plain run.
            searchFrom = match + 1;
            continue;
        }
        size_t leftLength = match - offset;
        if (control.lstrip) {
            while (leftLength > 0 && isSpaceByte(text[offset + leftLength - 1])) --leftLength;
        }
        // Swallowed whitespace ends up in no fragment. For "a <x> b" with both strip flags on
        // "<x>", the results are {0,1} for "a", the token at {2,3}, and a rest that starts at 6
        // with length 1.
        if (leftLength > 0) out.push_back({offset, leftLength, -1});
        out.push_back({match, control.text.size(), control.id});
        size_t rightOffset = match + control.text.size();
        size_t rightLength = end - rightOffset;
        if (control.rstrip) {
            while (rightLength > 0 && isSpaceByte(text[rightOffset])) {
                ++rightOffset;
                --rightLength;
            }
        }
        offset = rightOffset;
        length = rightLength;
        searchFrom = offset;
        // Nothing is left after the token, so leave before the final push would add an empty run.
        if (length == 0) return;
    }
    out.push_back({offset, length, -1});
}

// Judges by the lead byte alone: 0xE2 gives 3. A stray continuation byte counts as 1, so malformed
// text still moves the caller forward.
size_t utf8CharLength(char lead) {
    const auto byte = static_cast<unsigned char>(lead);
    if (byte < 0xC0) return 1;
    if (byte < 0xE0) return 2;
    if (byte < 0xF0) return 3;
    return 4;
}

// Cuts a plain run into the pieces that are tokenized one by one: wherever a user-defined
// token's text touches client text, the run is cut after that text's first character, so the
// library cannot match it there. Elsewhere the run stays whole.
void splitAtClientUserTexts(std::string_view text, const std::vector<TextSpan>& spans,
                            const std::vector<std::string>& userTexts, const PromptFragment& run,
                            std::vector<TextSpan>& pieces) {
    // Looks for the earliest touching occurrence among the user-defined texts, cuts inside it, and
    // repeats from the cut. The bound "at < first" also ends the inner search on npos, because
    // npos is the largest size_t.
    size_t start = run.offset;
    const size_t end = run.offset + run.length;
    const std::string_view searched = text.substr(0, end);
    while (start < end) {
        size_t first = std::string_view::npos;
        size_t firstLength = 0;
        for (std::string_view userText : userTexts) {
            for (size_t at = searched.find(userText, start); at < first; at = searched.find(userText, at + 1)) {
                if (touchesClientText(spans, at, userText.size())) {
                    first = at;
                    firstLength = userText.size();
                    break;
                }
            }
        }
        if (first == std::string_view::npos) break;
        // The cut must fall strictly inside the matched text. A 9-byte ASCII text at 10 is cut at
        // 11; a text that is one 3-byte character is cut after min(3, 2) = 2 bytes. Texts have at
        // least two bytes, so the cut is past start and the loop ends.
        const size_t cut = first + std::min(utf8CharLength(text[first]), firstLength - 1);
        pieces.push_back({start, cut - start});
        start = cut;
    }
    if (start < end) pieces.push_back({start, end - start});
}

}  // namespace

void appendTextTokens(const llama_vocab* vocab, std::string_view text, bool addSpecial, bool parseSpecial,
                      std::vector<int32_t>& out, const char* failFormat) {
    // llama_tokenize takes the length as int32_t, so a longer text would wrap. INT32_MIN is also
    // what the library returns when its own count overflows.
    if (text.size() > static_cast<size_t>(INT32_MAX)) throw NuvikException(NuvikException::kInputTooLong, failFormat, INT32_MIN);
    const auto length = static_cast<int32_t>(text.size());
    // Every token covers at least one byte, so this room holds the text's tokens, its start and
    // end tokens and a space put in front; a count beyond it is reported and tokenized again.
    const size_t base = out.size();
    auto room = static_cast<int32_t>(std::min<size_t>(text.size() + 4, static_cast<size_t>(INT32_MAX)));
    out.resize(base + static_cast<size_t>(room));
    int32_t written = llama_tokenize(vocab, text.data(), length, out.data() + base, room, addSpecial, parseSpecial);
    // A negative result is minus the room needed: -20 leads to a second call with 20 slots.
    // INT32_MIN is kept out because negating it overflows.
    if (written < 0 && written != INT32_MIN) {
        room = -written;
        out.resize(base + static_cast<size_t>(room));
        written = llama_tokenize(vocab, text.data(), length, out.data() + base, room, addSpecial, parseSpecial);
    }
    if (written < 0) {
        out.resize(base);
        throw NuvikException(NuvikException::kInputTooLong, failFormat, written);
    }
    // Drops the unused slots: a 10-byte text reserves 14, and if 3 tokens are written the vector
    // ends at base + 3.
    out.resize(base + static_cast<size_t>(written));
}

VocabMarkers collectVocabMarkers(const llama_vocab* vocab) {
    VocabMarkers markers;
    const int32_t count = llama_vocab_n_tokens(vocab);
    for (llama_token id = 0; id < count; ++id) {
        const llama_token_attr attr = llama_vocab_get_attr(vocab, id);
        const char* text = llama_vocab_get_text(vocab, id);
        if (text == nullptr) continue;
        if ((attr & (LLAMA_TOKEN_ATTR_CONTROL | LLAMA_TOKEN_ATTR_UNKNOWN)) != 0) {
            if (*text != '\0') {
                markers.controls.push_back(
                    {id, text, (attr & LLAMA_TOKEN_ATTR_LSTRIP) != 0, (attr & LLAMA_TOKEN_ATTR_RSTRIP) != 0});
            }
        } else if ((attr & LLAMA_TOKEN_ATTR_USER_DEFINED) != 0 && std::strlen(text) >= 2) {
            // One-byte texts are left out because splitAtClientUserTexts has no place to cut
            // inside them.
            markers.userTexts.push_back(text);
        }
    }
    // Order matters for correct cuts: with controls "ab" and "abc", looking for "ab" first would
    // break up each "abc" before its own turn came.
    std::sort(markers.controls.begin(), markers.controls.end(),
              [](const ControlText& a, const ControlText& b) { return a.text.size() > b.text.size(); });
    return markers;
}

std::vector<PromptFragment> partitionPrompt(const llama_vocab* vocab, std::string_view text,
                                            const std::vector<TextSpan>& clientSpans) {
    return partitionPrompt(collectVocabMarkers(vocab), text, clientSpans);
}

std::vector<PromptFragment> partitionPrompt(const VocabMarkers& markers, std::string_view text,
                                            const std::vector<TextSpan>& clientSpans) {
    std::vector<PromptFragment> fragments;
    if (text.empty()) return fragments;
    // One plain run covers the whole text at first. For "a<s>b" with control "<s>", it becomes
    // {0,1}, the token at {1,3}, and {4,1}; if a client range covers {1,3}, the run {0,5} stays
    // whole.
    fragments.push_back({0, text.size(), -1});
    const std::vector<TextSpan> spans = normalizedSpans(clientSpans, text.size());
    std::vector<PromptFragment> next;
    for (const ControlText& control : markers.controls) {
        if (control.text.size() > text.size()) continue;
        next.clear();
        for (const PromptFragment& fragment : fragments) {
            if (fragment.token >= 0) {
                // Text already claimed by a control token is passed on unsearched, so a shorter
                // control text cannot match inside it.
                next.push_back(fragment);
            } else {
                cutFragment(text, spans, control, fragment, next);
            }
        }
        fragments.swap(next);
    }
    return fragments;
}

std::vector<int32_t> tokenizeWithClientSpans(const llama_vocab* vocab, std::string_view text,
                                             const std::vector<TextSpan>& clientSpans, bool addSpecial) {
    // Empty markers suffice here, since without client ranges the other overload hands the text
    // straight to the library. This spares reading the vocabulary.
    if (clientSpans.empty()) return tokenizeWithClientSpans(vocab, VocabMarkers(), text, clientSpans, addSpecial);
    return tokenizeWithClientSpans(vocab, collectVocabMarkers(vocab), text, clientSpans, addSpecial);
}

std::vector<int32_t> tokenizeWithClientSpans(const llama_vocab* vocab, const VocabMarkers& markers,
                                             std::string_view text, const std::vector<TextSpan>& clientSpans,
                                             bool addSpecial, size_t maxTokens) {
    std::vector<int32_t> tokens;
    if (clientSpans.empty()) {
        appendTextTokens(vocab, text, addSpecial, true, tokens);
        return tokens;
    }
    // What the library adds around a text: its start token first, the rest at the end.
    std::vector<int32_t> around;
    if (addSpecial) appendTextTokens(vocab, std::string_view(), true, false, around);
    size_t suffixFrom = 0;
    // The start token alone goes in front. If the library adds [1, 2] and 1 is the start token, 1
    // is pushed now and 2 is appended after the text; if the first added token is another one,
    // both wait for the end.
    if (!around.empty() && around.front() == llama_vocab_bos(vocab)) {
        tokens.push_back(around.front());
        suffixFrom = 1;
    }
    const std::vector<TextSpan> spans = normalizedSpans(clientSpans, text.size());
    std::vector<TextSpan> pieces;
    for (const PromptFragment& fragment : partitionPrompt(markers, text, clientSpans)) {
        // Returns without the end tokens, so a result longer than maxTokens is a cut-off list, fit
        // for refusing the prompt but not for decoding.
        if (tokens.size() > maxTokens) return tokens;
        if (fragment.token >= 0) {
            tokens.push_back(fragment.token);
            continue;
        }
        pieces.clear();
        splitAtClientUserTexts(text, spans, markers.userTexts, fragment, pieces);
        for (const TextSpan& piece : pieces) {
            if (tokens.size() > maxTokens) return tokens;
            // addSpecial is off because a start token would otherwise appear at the pieces, and
            // parseSpecial is off so that control texts left in client ranges are read as plain
            // text.
            appendTextTokens(vocab, text.substr(piece.offset, piece.length), false, false, tokens);
        }
    }
    tokens.insert(tokens.end(), around.begin() + static_cast<std::ptrdiff_t>(suffixFrom), around.end());
    return tokens;
}

}  // namespace ostrel
