// POST "/v1/nuvik": creates an instance from the request body (InstanceStore::create),
// generating its id when the body names none. Replies 201
// {"description","name","nuvikId","status":"idle"}; a refusal is answered as the management
// API's instance creation answers it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "server/instances/InstanceStore.h"
#include "server/net/HttpError.h"
#include "server/net/HttpMessages.h"
#include "server/net/HttpRequestHandler.h"

namespace ostrel {

void handleCreateNuvik(HttpRequestHandler& connection, const Request& request, Response& response);

// The reply to a refused creation: one table.
HttpError createRefusalError(const InstanceStoreError& error);

// "nuvik-" + the low 48 bits of one draw as 12 lower-case hex digits. A draw that gives an id
// for which `taken` is true is replaced by the next one (at most kNuvikIdDraws draws; the last
// id is returned in any case).
inline constexpr int kNuvikIdDraws = 16;
std::string newNuvikId(const std::function<uint64_t()>& draw, const std::function<bool(const std::string&)>& taken);

// One draw of the calling thread's generator (mt19937_64 seeded once per thread from the
// system's random device).
uint64_t drawNuvikIdBits();

// True when the id is registered in memory or listed in "nuvik.json".
bool nuvikIdTaken(const std::string& nuvikId);

}  // namespace ostrel
