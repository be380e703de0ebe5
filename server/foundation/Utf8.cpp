#include "server/foundation/Utf8.h"

namespace ostrel {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// The well-formed multi-byte sequence that `lead` starts: its length and the allowed range of
// its second byte (later bytes are plain continuation bytes). Length 0 for a byte that never
// leads one (ASCII included).
struct LeadRule {
    size_t length;
    unsigned char low;
    unsigned char high;
};

LeadRule leadRule(unsigned char lead) {
    if (lead >= 0xC2 && lead <= 0xDF) return {2, 0x80, 0xBF};
    if (lead == 0xE0) return {3, 0xA0, 0xBF};
    if (lead == 0xED) return {3, 0x80, 0x9F};
    if (lead >= 0xE1 && lead <= 0xEF) return {3, 0x80, 0xBF};
    if (lead == 0xF0) return {4, 0x90, 0xBF};
    if (lead >= 0xF1 && lead <= 0xF3) return {4, 0x80, 0xBF};
    if (lead == 0xF4) return {4, 0x80, 0x8F};
    return {0, 0, 0};
}

enum class Reading { Whole, Broken, Open };

// The character that starts at `at`: how many bytes belong to it (the maximal well-formed
// subpart when it is broken; 1 for a byte that never leads one), and whether it is whole,
// broken, or cut off by the end of the text where later bytes could complete it.
struct Step {
    size_t length;
    Reading reading;
};

Step stepAt(std::string_view text, size_t at) {
    const auto c = static_cast<unsigned char>(text[at]);
    if (c < 0x80) return {1, Reading::Whole};
    const LeadRule rule = leadRule(c);
    if (rule.length == 0) return {1, Reading::Broken};
    size_t k = 1;
    for (; k < rule.length && at + k < text.size(); ++k) {
        const auto b = static_cast<unsigned char>(text[at + k]);
        const bool ok = k == 1 ? (b >= rule.low && b <= rule.high) : (b & 0xC0) == 0x80;
        if (!ok) return {k, Reading::Broken};
    }
    if (k == rule.length) return {k, Reading::Whole};
    return {k, Reading::Open};
}

}  // namespace

bool isValidUtf8(std::string_view text) {
    for (size_t i = 0; i < text.size();) {
        const Step step = stepAt(text, i);
        if (step.reading != Reading::Whole) return false;
        i += step.length;
    }
    return true;
}

std::string toValidUtf8(std::string_view text) {
    if (isValidUtf8(text)) return std::string(text);
    std::string out;
    out.reserve(text.size() + 8);
    for (size_t i = 0; i < text.size();) {
        // Keep the whole character that starts at i, or replace the one byte.
        const Step step = stepAt(text, i);
        if (step.reading == Reading::Whole) {
            out.append(text.substr(i, step.length));
            i += step.length;
        } else {
            out.append(kReplacement);
            ++i;
        }
    }
    return out;
}

size_t completableUtf8Tail(std::string_view text) {
    const size_t n = text.size();
    for (size_t back = 1; back <= 3 && back <= n; ++back) {
        const auto c = static_cast<unsigned char>(text[n - back]);
        if ((c & 0xC0) == 0x80) continue;  // a continuation byte: look further back
        return stepAt(text, n - back).reading == Reading::Open ? back : 0;
    }
    return 0;
}

bool mayBecomeUtf8(std::string_view text) {
    if (isValidUtf8(text)) return true;
    const size_t tail = completableUtf8Tail(text);
    return tail > 0 && isValidUtf8(text.substr(0, text.size() - tail));
}

size_t appendWellFormedUtf8(std::string_view bytes, std::string& out) {
    size_t copied = 0;
    size_t i = 0;
    while (i < bytes.size()) {
        const Step step = stepAt(bytes, i);
        if (step.reading == Reading::Open) break;
        if (step.reading == Reading::Broken) {
            out.append(bytes.substr(copied, i - copied));
            out.append(kReplacement);
            copied = i + step.length;
        }
        i += step.length;
    }
    out.append(bytes.substr(copied, i - copied));
    return i;
}

size_t wholeUtf8Length(std::string_view text, size_t at) {
    const Step step = stepAt(text, at);
    return step.reading == Reading::Whole ? step.length : 0;
}

size_t utf8CutPoint(std::string_view text, size_t maxBytes) {
    if (text.size() <= maxBytes) return text.size();
    size_t cut = maxBytes;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    return cut;
}

}  // namespace ostrel
