// The instance lookup that the management instance routes share.
#pragma once

#include <memory>
#include <string>

#include "server/instances/Nuvik.h"
#include "server/net/HttpMessages.h"
#include "server/net/HttpRequestHandler.h"

namespace ostrel {

// "unknown nuvikId: " + the id (made valid UTF-8: ids come from request paths).
std::string unknownNuvikMessage(const std::string& nuvikId);
void sendUnknownNuvik(HttpRequestHandler& handler, Response& response, const std::string& nuvikId);

// The registered instance; null after answering 500 "NuvikManager not available" (no registry)
// or 404 "nuvik_not_found".
std::shared_ptr<Nuvik> findMgmtNuvik(HttpRequestHandler& handler, Response& response, const std::string& nuvikId);

}  // namespace ostrel
