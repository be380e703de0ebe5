// Pieces that the instance handlers share: JSON replies and the instance
// lookup. Runs are claimed with Nuvik::claimRun (the lock model is in Nuvik.h).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "server/foundation/Json.h"
#include "server/instances/Nuvik.h"
#include "server/net/HttpError.h"
#include "server/net/HttpMessages.h"
#include "server/net/HttpRequestHandler.h"
#include "server/net/RouteHelpers.h"

namespace ostrel {

// Status, "Content-Type: application/json" and the value dumped with an indent of 2.
void sendJsonReply(HttpRequestHandler& connection, Response& response, int32_t status, const Json& value);
void sendJsonReply(HttpRequestHandler& connection, Response& response, int32_t status, const OrderedJson& value);

// The registered instance, or null.
std::shared_ptr<Nuvik> registeredNuvik(const std::string& nuvikId);
// 404 "nuvik_not_found" for the id.
HttpError nuvikNotFound(const std::string& nuvikId);
// The registered instance; throws nuvikNotFound.
std::shared_ptr<Nuvik> findNuvik(const std::string& nuvikId);

// What the family gate needs of an instance.
FamilyTypeSubject familySubject(const Nuvik& nuvik);
// checkFamilyType for the instance.
void checkFamily(const Nuvik& nuvik, const std::vector<std::string>& allowed, const std::string& operation);

}  // namespace ostrel
