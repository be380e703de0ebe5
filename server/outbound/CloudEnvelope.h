// The envelope of the cloud API's replies: {"retcode": integer, "retdesc": text, "data": value}.
// The reply may be any JSON value; one that is not an object has no members.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "server/foundation/Json.h"

namespace ostrel {

// The body of a cloud reply read as strict JSON (a comment is a parse error) with the nesting
// limit; throws Json::parse_error.
Json parseCloudReply(std::string_view body);

// "retcode" as a 64-bit integer; -1 when absent. A present value of another type throws the
// JSON library's type error.
int64_t cloudRetcode(const Json& reply);
// True only when "retcode" is the integer 0; never throws.
bool cloudSucceeded(const Json& reply);
// "retdesc" as text; `fallback` when absent. A present value of another type throws the JSON
// library's type error.
std::string cloudRetdesc(const Json& reply, const std::string& fallback);
// "data" whatever its type; an empty object when absent.
const Json& cloudData(const Json& reply);

}  // namespace ostrel
