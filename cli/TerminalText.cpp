/*
 * Copies text in one pass while replacing control characters and invalid bytes with visible
 * escapes. ASCII is judged byte by byte; anything higher is first measured as a whole UTF-8
 * sequence.
 */
#include "cli/TerminalText.h"

#include <cstdio>

#include "server/foundation/Utf8.h"

namespace ostrel::cli {
namespace {

void appendEscape(std::string& out, const char* format, unsigned value) {
    char buffer[8];
    std::snprintf(buffer, sizeof buffer, format, value);
    out += buffer;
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
        const size_t length = wholeUtf8Length(text, i);
        // Only one byte is skipped, so a valid character right after a stray byte is still
        // recognised.
        if (length == 0) {
            appendEscape(out, "\\x%02x", c);
            ++i;
            continue;
        }
        // Two-byte sequences C2 80..C2 9F are the C1 controls.
        const auto second = static_cast<unsigned char>(text[i + 1]);
        // After a C2 lead the second byte equals the code point: C2 9B is U+009B, so it can be
        // printed directly.
        if (c == 0xC2 && second <= 0x9F) appendEscape(out, "\\u%04x", second);
        else out.append(text.substr(i, length));
        i += length;
    }
    return out;
}

}  // namespace ostrel::cli
