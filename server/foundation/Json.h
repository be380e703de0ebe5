// JSON kinds used across the server, and the one bounded way to parse JSON text.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace ostrel {

// Keys kept in sorted order: registry files, events, most replies.
using Json = nlohmann::json;
// Keys kept in insertion order: decision prompts and replies whose member order is part of the format.
using OrderedJson = nlohmann::ordered_json;

// The deepest nesting of arrays and objects the server accepts in any JSON it reads. Copying,
// dumping and comparing a document recurse once per level, so a bound keeps them on the stack.
constexpr size_t kMaxJsonDepth = 128;

// Json::parse with the nesting limit kept by the parser itself: its callback ends the parse as
// an array or object opens past kMaxJsonDepth, with Json::parse_error or, when
// `allowExceptions` is false, a discarded value. Comments are skipped only with
// `ignoreComments`; replies of outside peers are read with it false.
Json parseJson(std::string_view text, bool allowExceptions = true, bool ignoreComments = true);
OrderedJson parseOrderedJson(std::string_view text, bool allowExceptions = true, bool ignoreComments = true);

// False when the parser, reading `text` with comments skipped, opens an array or object past
// kMaxJsonDepth before the text ends or stops being JSON. Builds no value: for text that is
// handed on as it came rather than read, so that no reader of it, strict or not, goes deeper.
bool parsedNestingWithin(std::string_view text);

// The levels of arrays and objects in `value` (0 for a scalar), counted without recursion.
size_t jsonDepth(const Json& value);
size_t jsonDepth(const OrderedJson& value);

// A document that nests deeper than kMaxJsonDepth, so that the server could not read it back:
// thrown by the JSON file writers before anything is written.
class JsonTooDeepToStore : public std::runtime_error {
public:
    JsonTooDeepToStore()
        : std::runtime_error("the document would nest more than " + std::to_string(kMaxJsonDepth) + " levels") {}
};

// Compact text that never throws on invalid UTF-8 (bad bytes become U+FFFD).
std::string dumpCompact(const Json& value);
std::string dumpCompact(const OrderedJson& value);

}  // namespace ostrel
