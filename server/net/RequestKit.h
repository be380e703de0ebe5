// What every handler reads from a request: the JSON body, typed members of it, and query values.
// A refusal is an HttpError 400 "bad_request" whose text the route gives, so each route keeps its
// own words while the rules stay one.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "server/foundation/Json.h"

namespace ostrel {

// Whether block and line comments are skipped in a body or make it invalid.
enum class JsonComments { Skipped, Refused };

// The body parsed with the nesting limit; nothing when it does not parse (an empty body included).
std::optional<Json> parseJsonBody(const std::string& body, JsonComments comments);
// As parseJsonBody; `invalidText` when it does not parse.
Json requireJsonBody(const std::string& body, JsonComments comments, const std::string& invalidText);
// As requireJsonBody, with object members kept in the order they were sent.
OrderedJson requireOrderedJsonBody(const std::string& body, JsonComments comments, const std::string& invalidText);
// As requireJsonBody; `notObjectText` when the value is not a JSON object.
Json requireJsonObject(const std::string& body, JsonComments comments, const std::string& invalidText,
                       const std::string& notObjectText);

// Whether a member holding null counts as absent or as a value of the wrong type.
enum class NullMember { Absent, WrongType };

// The member, or null when `object` is not an object or lacks it (or, with NullMember::Absent,
// holds null there).
const Json* findMember(const Json& object, const char* key, NullMember nulls = NullMember::Absent);
// The member's value; nothing when findMember finds none. A member of another JSON type is
// refused with `wrongTypeText`.
std::optional<std::string> stringMember(const Json& object, const char* key, const std::string& wrongTypeText,
                                        NullMember nulls = NullMember::Absent);
std::optional<bool> boolMember(const Json& object, const char* key, const std::string& wrongTypeText,
                               NullMember nulls = NullMember::Absent);

// The text after the first "name=" in the query up to the next "&"; nothing without one. The
// name is matched as text anywhere in the query.
std::optional<std::string_view> queryValue(std::string_view query, std::string_view name);
// True when "name=value" stands anywhere in the query, as text.
bool queryHas(std::string_view query, std::string_view name, std::string_view value);
// The query value read as strtol reads a number: leading C white space, a sign, decimal digits up
// to the first other character. Nothing when there are no digits or the magnitude passes
// `maxMagnitude`.
std::optional<int64_t> queryInteger(std::string_view query, std::string_view name, uint64_t maxMagnitude);

}  // namespace ostrel
