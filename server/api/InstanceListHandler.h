// GET "/v1/nuvikes" and "/v1/nuvikList": every registered instance with its capabilities,
// its configured context size, its model file's size and whether it is busy.
#pragma once

#include <cstdint>
#include <string>

#include "server/net/HttpMessages.h"
#include "server/net/HttpRequestHandler.h"

namespace ostrel {

void handleListNuviks(HttpRequestHandler& connection, const Request& request, Response& response);

// Size in bytes of the file at the UTF-8 path; 0 when the path is empty or the size cannot be read.
int64_t modelFileSize(const std::string& modelPath);

}  // namespace ostrel
