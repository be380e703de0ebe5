// JSON kinds used across the server.
#pragma once

#include <nlohmann/json.hpp>

namespace ostrel {

// Keys kept in sorted order: registry files, events, most replies.
using Json = nlohmann::json;
// Keys kept in insertion order: decision prompts and replies whose member order is part of the format.
using OrderedJson = nlohmann::ordered_json;

// Compact text that never throws on invalid UTF-8 (bad bytes become U+FFFD).
std::string dumpCompact(const Json& value);
std::string dumpCompact(const OrderedJson& value);

}  // namespace ostrel
