// A rendered chat prompt: the prompt text and the byte ranges of it that came from the client
// (roles, message texts, tool definitions). The engine reads those ranges as plain text, so
// that a control token's text typed by a user stays text; everything else is the template's
// own and may hold control tokens.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace ostrel {

// A byte range of a text.
struct TextSpan {
    size_t offset = 0;
    size_t length = 0;
};

struct RenderedPrompt {
    std::string text;
    // Ascending, not overlapping, inside `text`. Empty: the whole text is the template's.
    std::vector<TextSpan> clientSpans;
    // appendClientText refuses to grow `text` past this many bytes (NuvikException 2), so that
    // a renderer repeating client text (a tool list per system message) stops at the bound.
    size_t textLimit = static_cast<size_t>(-1);
};

}  // namespace ostrel
