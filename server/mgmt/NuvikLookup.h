// The instance lookup that the management instance routes share.
#pragma once

#include <memory>
#include <string>

#include "server/instances/Nuvik.h"
#include "server/net/HttpError.h"

namespace ostrel {

// 404 "nuvik_not_found" "unknown nuvikId: " + the id (made valid UTF-8: ids come from
// request paths).
HttpError unknownNuvik(const std::string& nuvikId);

// The registered instance; throws HttpError 500 "NuvikManager not available" (no registry)
// or unknownNuvik.
std::shared_ptr<Nuvik> findMgmtNuvik(const std::string& nuvikId);

}  // namespace ostrel
