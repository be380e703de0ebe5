// Pieces that the instance handlers share: request bodies, JSON replies, the instance lookup,
// the engine on demand and the claim of a run with its exit guard.
//
// Instance rules (Nuvik.h): the engine is installed and removed only under the instance mutex,
// and only while the instance is not busy; a request claims a run under the same mutex (idle ->
// running by one compare-and-set) and returns the instance to idle on every way out.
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

// With the instance mutex held: when no engine is installed, loads one and installs it (idle,
// startedAt and lastActiveAt now) and returns true. A load failure passes on unchanged and
// installs nothing.
bool loadEngineHeld(Nuvik& nuvik);

// With the instance mutex held and an engine installed: idle -> running by one
// compare-and-set, then the stop flag cleared and lastActiveAt now. False when not idle.
bool claimRunHeld(Nuvik& nuvik);

// running -> stopping by one compare-and-set.
bool markStopping(Nuvik& nuvik);

// Returns a claimed instance to idle (Nuvik::markIdle) when it goes out of scope.
class RunGuard {
public:
    explicit RunGuard(Nuvik* nuvik) : nuvik_(nuvik) {}
    ~RunGuard() { Nuvik::markIdle(nuvik_); }
    RunGuard(const RunGuard&) = delete;
    RunGuard& operator=(const RunGuard&) = delete;

private:
    Nuvik* nuvik_;
};

}  // namespace ostrel
