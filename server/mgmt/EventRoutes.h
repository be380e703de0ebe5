// The event log over the management API: list (newest first, with a count limit), clear, and
// delete one event by id.
#pragma once

#include <cstdint>
#include <string>

#include "server/net/HttpMessages.h"
#include "server/net/HttpRequestHandler.h"

namespace ostrel {

// GET "/mgmt-api/events": {"events":[...]}, at most eventLimitOf(query) events.
void handleMgmtEvents(HttpRequestHandler& connection, const Request& request, Response& response);
// POST "/mgmt-api/events/clear": {"ok":true}.
void handleMgmtEventsClear(HttpRequestHandler& connection, const Request& request, Response& response);
// POST "/mgmt-api/events/{id}/delete": {"ok":true}, or 404 "event_not_found".
void handleMgmtEventDelete(HttpRequestHandler& connection, const Request& request, Response& response,
                           const std::string& eventId);

// The count asked for by the query: the text after the first "limit=" anywhere in it, read as
// a 32-bit strtoul in base 10 (leading blanks, an optional sign, digits up to the first other
// character; "-1" is 4294967295). 500 when no digit was read or the value does not fit.
uint64_t eventLimitOf(const std::string& query);

}  // namespace ostrel
