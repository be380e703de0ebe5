// Pieces that the instance handlers share: request bodies, JSON replies and the instance
// lookup. Runs are claimed with Nuvik::claimRun (the lock model is in Nuvik.h).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "server/foundation/Json.h"
#include "server/instances/Nuvik.h"
#include "server/net/HttpMessages.h"
#include "server/net/HttpRequestHandler.h"
#include "server/net/RouteHelpers.h"

namespace ostrel {

// The body parsed strictly except that block and line comments are skipped; nothing when it
// does not parse (an empty body included).
std::optional<Json> parseApiBody(const std::string& body);

// Status, "Content-Type: application/json" and the value dumped with an indent of 2.
void sendJsonReply(HttpRequestHandler& connection, Response& response, int32_t status, const Json& value);
void sendJsonReply(HttpRequestHandler& connection, Response& response, int32_t status, const OrderedJson& value);

// The registered instance, or null after answering 404 "nuvik_not_found".
std::shared_ptr<Nuvik> findNuvikOrReply(HttpRequestHandler& connection, Response& response,
                                        const std::string& nuvikId);

// What the family gate needs of an instance.
FamilyTypeSubject familySubject(const Nuvik& nuvik);

}  // namespace ostrel
