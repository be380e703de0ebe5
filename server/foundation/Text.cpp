/*
 * Stateless helpers that work byte by byte and return new strings, leaving their input unchanged.
 */
#include "server/foundation/Text.h"

#include <cstring>

namespace ostrel {

std::string trimWhitespace(std::string_view text) {
    const char* ws = " \t\r\n";
    size_t b = text.find_first_not_of(ws);
    // Blank text must leave here, since substr would throw std::out_of_range for npos.
    if (b == std::string_view::npos) return {};
    size_t e = text.find_last_not_of(ws);
    return std::string(text.substr(b, e - b + 1));
}

bool startsWith(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

bool startsWith(const char* text, const char* prefix) {
    if (!text || !prefix) return false;
    // strncmp stops at the end of a shorter text, so nothing past its terminator is read.
    return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

std::pair<std::string, std::string> splitKeyValue(std::string_view text) {
    size_t colon = text.find(':');
    if (colon == std::string_view::npos) return {std::string(text), {}};
    // Later colons stay in the value: "a:b:c" gives "a" and "b:c".
    return {std::string(text.substr(0, colon)), std::string(text.substr(colon + 1))};
}

std::string lowerAscii(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

std::string hexBytes(std::string_view bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    // Unsigned bytes keep the table index within 0 to 15: 0xAF gives 10 and 15, hence "af".
    for (unsigned char c : bytes) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 0x0F]);
    }
    return out;
}

}  // namespace ostrel
