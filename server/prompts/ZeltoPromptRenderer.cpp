/*
 * Writes a decision question as prompt text and fits the token form of such a prompt to the
 * model's head budget. render strips the mask text from the client's parts and puts one mask
 * before each choice, so layout can find the choices by their mask tokens. layout checks that
 * shape first, then shares the budget between choices and question and rebuilds the sequence. Both
 * need the same model info, since layout looks for the separators and masks that render wrote.
 */
#include "server/prompts/ZeltoPromptRenderer.h"

#include <algorithm>

#include "server/engines/NuvikException.h"
#include "server/foundation/Logger.h"

namespace ostrel {

namespace {

// Budget tokens left out of the candidates' share, and the least a span keeps (its mask
// included) and the least the head keeps.
constexpr uint64_t kSpareTokens = 16;
constexpr uint64_t kMinSpanTokens = 4;
constexpr uint64_t kMinHeadTokens = 8;

// `text` with no occurrence of the mask text left (each becomes one space). Repeated because a
// mask text that holds a space could be formed anew around an inserted one.
std::string withoutMask(std::string text, const std::string& mask) {
    // An empty mask is found in any text, and replacing a single space by a space changes nothing,
    // so the loop below could run forever for either.
    if (mask.empty() || mask == " ") return text;
    do {
        text = replaceAll(std::move(text), mask, " ");
    } while (text.find(mask) != std::string::npos);
    return text;
}

// A run of `tokens`: [begin, begin + length).
struct Span {
    size_t begin = 0;
    size_t length = 0;
};

uint64_t totalLength(const std::vector<Span>& spans) {
    uint64_t total = 0;
    for (const Span& span : spans) total += span.length;
    return total;
}

// Shortens from the end and leaves begin alone, so a span keeps its leading mask token for any
// limit of 1 or more.
void cutSpans(std::vector<Span>& spans, uint64_t limit) {
    for (Span& span : spans) span.length = static_cast<size_t>(std::min<uint64_t>(span.length, limit));
}

}  // namespace

std::string ZeltoPromptRenderer::render(const DecisionQuestion& question, const DecisionModelInfo& info) const {
    const std::string& mask = info.maskText;
    const OrderedJson context = replaceInJsonStrings(question.context, mask, " ");
    // The written form is cleaned as a whole, so that object keys cannot carry the mask either.
    const std::string contextText =
        withoutMask(context.is_string() ? context.get<std::string>() : decisionContextText(context), mask);

    std::string out = info.clsPrefix;
    out += "choice question: ";
    out += withoutMask(question.query, mask);
    out += info.sepText;
    for (const std::string& choice : question.choices) {
        out += mask;
        out += ' ';
        out += withoutMask(choice, mask);
    }
    out += info.sepText;
    out += contextText;
    out += info.sepText;
    return out;
}

DecisionLayout ZeltoPromptRenderer::layout(const std::vector<int32_t>& tokens, uint64_t choiceCount,
                                           const DecisionModelInfo& info) const {
    std::vector<size_t> markers;
    for (size_t i = 0; i < tokens.size(); ++i) {
        if (tokens[i] == info.maskId) markers.push_back(i);
    }
    // The order of the checks matters: the first two prove that markers is not empty before
    // front() is read, and >= 2 keeps the index before it valid.
    const bool wellFormed = markers.size() == choiceCount && choiceCount >= 1 && markers.front() >= 2 &&
                            tokens[markers.front() - 1] == info.sepId && tokens.back() == info.sepId;
    if (!wellFormed) {
        throw NuvikException(NuvikException::kInvalidArgument,
                             "unexpected decision prompt layout (markers=%zu, choices=%zu)", markers.size(),
                             static_cast<size_t>(choiceCount));
    }
    const size_t firstMarker = markers.front();
    size_t afterChoices = markers.back();
    while (tokens[afterChoices] != info.sepId) ++afterChoices;  // the last token is a separator
    if (afterChoices + 1 == tokens.size()) {
        throw NuvikException(NuvikException::kInvalidArgument, "unexpected decision prompt layout (no [SEP] after choices)");
    }

    std::vector<Span> spans(markers.size());
    for (size_t i = 0; i < markers.size(); ++i) {
        // A span runs to the next mask, the last one to the separator: masks at 10 and 15 with the
        // separator at 19 give lengths 5 and 4.
        const size_t end = i + 1 < markers.size() ? markers[i + 1] : afterChoices;
        spans[i] = Span{markers[i], end - markers[i]};
    }
    cutSpans(spans, info.maxChoiceTokens + 1);
    uint64_t spanTokens = totalLength(spans);
    const uint64_t budget = info.maxHeadTokens;
    if (spanTokens + kSpareTokens > budget) {
        // The inner min keeps the unsigned subtraction from wrapping. With a budget of 40 and
        // spans of 30 and 6, the share is (40 - 16) / 2 = 12, the lengths become 12 and 6, and the
        // head may take 22.
        const uint64_t share = (budget - std::min(budget, kSpareTokens)) / choiceCount;
        cutSpans(spans, std::max(share, kMinSpanTokens));
        spanTokens = totalLength(spans);
    }
    // The minimums win over the budget, so many choices can still push the result past it.
    const uint64_t headBudget = std::max(budget - std::min(spanTokens, budget), kMinHeadTokens);

    DecisionLayout result;
    std::vector<int32_t>& out = result.tokens;
    out.push_back(tokens.front());
    // Counts the tokens between the first one and the separator before the first mask: a mask at
    // index 10 leaves 8.
    const auto headTokens = static_cast<size_t>(std::min<uint64_t>(headBudget, firstMarker - 2));
    out.insert(out.end(), tokens.begin() + 1, tokens.begin() + 1 + static_cast<std::ptrdiff_t>(headTokens));
    out.push_back(info.sepId);
    for (const Span& span : spans) {
        // Taken before the span is appended, so it is the mask token's index in the new sequence.
        result.markerPositions.push_back(static_cast<int32_t>(out.size()));
        auto from = tokens.begin() + static_cast<std::ptrdiff_t>(span.begin);
        out.insert(out.end(), from, from + static_cast<std::ptrdiff_t>(span.length));
    }
    out.insert(out.end(), tokens.begin() + static_cast<std::ptrdiff_t>(afterChoices), tokens.end());
    result.column = 0;
    result.truncated = out.size() != tokens.size();

    logLine(LogLevel::Debug, "[DecisionPrompt] zelto layout: tokens %zu → %zu, markers=%zu, truncated=%s", tokens.size(), out.size(),
            markers.size(), result.truncated ? "true" : "false");
    return result;
}

}  // namespace ostrel
