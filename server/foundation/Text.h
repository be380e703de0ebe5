// Small text helpers on bytes: trimming, prefixes, ASCII case, key/value split, hex.
#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace ostrel {

// Without leading and trailing spaces, tabs, CR and LF.
std::string trimWhitespace(std::string_view text);
bool startsWith(std::string_view text, std::string_view prefix);
bool startsWith(const char* text, const char* prefix);
// Splits at the first ':'; without one, the whole text is the key.
std::pair<std::string, std::string> splitKeyValue(std::string_view text);
// 'A'..'Z' become 'a'..'z'; every other byte stays as it is.
std::string lowerAscii(std::string_view text);
// Lower-case hex digits, two per byte, no separators.
std::string hexBytes(std::string_view bytes);

}  // namespace ostrel
