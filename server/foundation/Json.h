// JSON kinds used across the server, and the one bounded way to parse JSON text.
#pragma once

#include <cstddef>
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

// True when the arrays and objects of `text` nest at most `limit` levels. Brackets inside
// strings (escapes respected) and inside // and /* */ comments do not count.
bool jsonNestingWithin(std::string_view text, size_t limit = kMaxJsonDepth);

// Json::parse with the nesting limit: text nested deeper is a parse error, thrown as
// Json::parse_error or, when `allowExceptions` is false, returned as a discarded value.
Json parseJson(std::string_view text, bool allowExceptions = true, bool ignoreComments = true);
OrderedJson parseOrderedJson(std::string_view text, bool allowExceptions = true, bool ignoreComments = true);

// Compact text that never throws on invalid UTF-8 (bad bytes become U+FFFD).
std::string dumpCompact(const Json& value);
std::string dumpCompact(const OrderedJson& value);

}  // namespace ostrel
