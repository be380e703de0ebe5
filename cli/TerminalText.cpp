#include "cli/TerminalText.h"

#include <cstdio>

namespace ostrel::cli {
namespace {

void appendEscape(std::string& out, const char* format, unsigned value) {
    char buffer[8];
    std::snprintf(buffer, sizeof buffer, format, value);
    out += buffer;
}

bool isContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// Length of the well-formed UTF-8 sequence at text[i] (lead byte 0x80 or above), 0 when it is
// not one: no overlong forms, no surrogates, nothing above U+10FFFF.
size_t sequenceLength(std::string_view text, size_t i) {
    const auto at = [&](size_t k) { return static_cast<unsigned char>(text[i + k]); };
    const unsigned char lead = at(0);
    size_t length = lead >= 0xC2 && lead <= 0xDF ? 2 : lead >= 0xE0 && lead <= 0xEF ? 3
                    : lead >= 0xF0 && lead <= 0xF4 ? 4 : 0;
    if (length == 0 || i + length > text.size()) return 0;
    for (size_t k = 1; k < length; ++k)
        if (!isContinuation(at(k))) return 0;
    const unsigned char second = at(1);
    if ((lead == 0xE0 && second < 0xA0) || (lead == 0xED && second > 0x9F) || (lead == 0xF0 && second < 0x90) ||
        (lead == 0xF4 && second > 0x8F))
        return 0;
    return length;
}

}  // namespace

std::string printable(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            if ((c < 0x20 && c != '\n' && c != '\t') || c == 0x7F) appendEscape(out, "\\x%02x", c);
            else out += static_cast<char>(c);
            ++i;
            continue;
        }
        const size_t length = sequenceLength(text, i);
        if (length == 0) {
            appendEscape(out, "\\x%02x", c);
            ++i;
            continue;
        }
        // Two-byte sequences C2 80..C2 9F are the C1 controls.
        const auto second = static_cast<unsigned char>(text[i + 1]);
        if (c == 0xC2 && second <= 0x9F) appendEscape(out, "\\u%04x", second);
        else out.append(text.substr(i, length));
        i += length;
    }
    return out;
}

}  // namespace ostrel::cli
