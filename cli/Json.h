// The one way the tool parses JSON text: strict, and bounded in nesting like the server.
#pragma once

#include <cstddef>
#include <string_view>

#include <nlohmann/json.hpp>

namespace ostrel::cli {

// The deepest nesting of arrays and objects accepted in a reply: printing and copying a value
// recurse once per level.
constexpr size_t kMaxJsonDepth = 128;

// Strict JSON (no comments). Throws nlohmann::json::parse_error with the reader's message, also
// as soon as an array or object opens deeper than kMaxJsonDepth.
nlohmann::json parseJson(std::string_view text);

}  // namespace ostrel::cli
