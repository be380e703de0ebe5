/*
 * Checks how deeply JSON text nests before handing it to the nlohmann parser, and dumps values on
 * one line. The check is a flat scan with a counter, so hostile depth costs no stack. It does not
 * validate: malformed text within the limit goes on to the parser, which reports the error.
 */
#include "server/foundation/Json.h"

namespace ostrel {
namespace {

// Index just past the comment starting at text[i] ('/'), or i when no comment starts there.
size_t skipComment(std::string_view text, size_t i) {
    if (i + 1 >= text.size()) return i;
    if (text[i + 1] == '/') {
        size_t end = text.find('\n', i + 2);
        // A comment without an end swallows the rest of the text, so brackets in it are not
        // counted.
        return end == std::string_view::npos ? text.size() : end + 1;
    }
    if (text[i + 1] == '*') {
        size_t end = text.find("*/", i + 2);
        return end == std::string_view::npos ? text.size() : end + 2;
    }
    return i;
}

// Index just past the string whose opening quote is text[i].
size_t skipString(std::string_view text, size_t i) {
    for (++i; i < text.size(); ++i) {
        // Skips the escaped character too, so in "a\"[" the inner quote does not end the string.
        if (text[i] == '\\') ++i;
        else if (text[i] == '"') return i + 1;
    }
    return text.size();
}

template <typename J>
J parseBounded(std::string_view text, bool allowExceptions, bool ignoreComments) {
    if (!jsonNestingWithin(text)) {
        // Mirrors what the parser itself returns for bad text when exceptions are off.
        if (!allowExceptions) return J(J::value_t::discarded);
        throw typename J::parse_error(J::parse_error::create(
            112, 0, "JSON nested more than " + std::to_string(kMaxJsonDepth) + " levels", nullptr));
    }
    return J::parse(text, nullptr, allowExceptions, ignoreComments);
}

}  // namespace

bool jsonNestingWithin(std::string_view text, size_t limit) {
    size_t depth = 0;
    size_t i = 0;
    while (i < text.size()) {
        const char c = text[i];
        if (c == '"') {
            i = skipString(text, i);
            continue;
        }
        if (c == '/') {
            size_t next = skipComment(text, i);
            if (next != i) {
                i = next;
                continue;
            }
        } else if (c == '[' || c == '{') {
            // With limit 2, "[[],[]]" peaks at 2 and passes, while "[[[" fails at its third
            // bracket.
            if (++depth > limit) return false;
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
        ++i;
    }
    return true;
}

Json parseJson(std::string_view text, bool allowExceptions, bool ignoreComments) {
    return parseBounded<Json>(text, allowExceptions, ignoreComments);
}

OrderedJson parseOrderedJson(std::string_view text, bool allowExceptions, bool ignoreComments) {
    return parseBounded<OrderedJson>(text, allowExceptions, ignoreComments);
}

std::string dumpCompact(const Json& value) {
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string dumpCompact(const OrderedJson& value) {
    return value.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}

}  // namespace ostrel
