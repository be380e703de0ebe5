// The reply forms of the management API.
#pragma once

#include <cstdint>
#include <string>

#include "server/foundation/Json.h"
#include "server/net/HttpError.h"
#include "server/net/HttpMessages.h"
#include "server/net/HttpRequestHandler.h"

namespace ostrel {

// 200 "OK", "Content-Type: application/json", the value compact (sorted members, UTF-8).
// Throws before writing when a text of the value is not valid UTF-8.
void sendJson(HttpRequestHandler& connection, Response& response, const Json& value);

// {"error":{"code":..,"message":..}} with the status and its reason phrase.
void sendError(HttpRequestHandler& connection, Response& response, int32_t status, const std::string& code,
               const std::string& message);

// "Not Found", "Conflict", "Bad Request"; "Internal Server Error" for any other status.
const char* mgmtReasonPhrase(int32_t status);

// {"success":{"message":..}}
Json successBody(const std::string& message);

// A body member that must be text when present, null included; `fallback` when absent.
// HttpError 400 "<key> must be a string" for any other value.
std::string textMember(const Json& body, const char* key, const std::string& fallback);

}  // namespace ostrel
