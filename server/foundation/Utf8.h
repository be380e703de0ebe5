// Strict UTF-8: validation, repair, and the characters that later bytes can still complete.
// One reading of a character serves all of them, so that they agree on every byte.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace ostrel {

// Strict UTF-8: refuses truncated sequences, stray continuation bytes, overlong forms,
// surrogates and code points above U+10FFFF.
bool isValidUtf8(std::string_view text);
// The text with every byte that isValidUtf8 would refuse replaced by U+FFFD.
std::string toValidUtf8(std::string_view text);

// The number of bytes at the end of `text` that start a character later bytes can still
// complete; 0 when the text does not end inside such a character.
size_t completableUtf8Tail(std::string_view text);
// The text is whole UTF-8, or becomes so when continuation bytes are appended (it ends inside
// a character that later bytes can finish).
bool mayBecomeUtf8(std::string_view text);
// Appends the well-formed part of `bytes` to `out`, each maximal ill-formed subpart as one
// U+FFFD, and returns the offset of a trailing character that later bytes can still complete
// (bytes.size() when there is none); the bytes from that offset are not appended.
size_t appendWellFormedUtf8(std::string_view bytes, std::string& out);

// The length of the whole character that starts at text[at] (1 for ASCII), 0 when the bytes
// there are no whole character (broken, or cut off by the end of the text).
size_t wholeUtf8Length(std::string_view text, size_t at);
// Where to cut `text` to keep at most `maxBytes`: `maxBytes` moved back over continuation
// bytes, so that the cut never falls inside a character; text.size() when it is not longer.
size_t utf8CutPoint(std::string_view text, size_t maxBytes);

}  // namespace ostrel
