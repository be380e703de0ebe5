/*
 * Lists, clears and deletes events of the global event log, turning its results into JSON replies
 * or HttpErrors. Each handler gets the log through requireEventLog, so a request before the log
 * exists ends as 500 rather than a null dereference. The log reports file trouble through a
 * separate text, which the clear and delete handlers check before they answer ok.
 */
#include "server/mgmt/EventRoutes.h"

#include <optional>
#include <string_view>
#include <vector>

#include "server/foundation/EventManager.h"
#include "server/foundation/Utf8.h"
#include "server/foundation/Json.h"
#include "server/mgmt/Replies.h"
#include "server/net/HttpError.h"
#include "server/net/RequestKit.h"

namespace ostrel {
namespace {

constexpr uint64_t kDefaultEventLimit = 500;
constexpr uint64_t kMaxUint32 = 0xFFFFFFFFull;

// The event log; HttpError 500 while start-up has not created it.
EventManager& requireEventLog() {
    if (!eventManager) throw HttpError(500, "internal_error", "EventManager not initialized");
    return *eventManager;
}

void sendOk(HttpRequestHandler& connection, Response& response) { sendJson(connection, response, Json{{"ok", true}}); }

}  // namespace

uint64_t eventLimitOf(const std::string& query) {
    const std::optional<int64_t> limit = queryInteger(query, "limit", kMaxUint32);
    if (!limit) return kDefaultEventLimit;
    // strtoul negates in the unsigned type: "-1" is the largest value.
    return static_cast<uint64_t>(*limit) & kMaxUint32;
}

void handleMgmtEvents(HttpRequestHandler& connection, const Request& request, Response& response) {
    Json events = Json::array();
    for (const Event& event : requireEventLog().list(eventLimitOf(request.query))) events.push_back(eventToJson(event));
    sendJson(connection, response, Json{{"events", std::move(events)}});
}

void handleMgmtEventsClear(HttpRequestHandler& connection, const Request& request, Response& response) {
    std::string fileError;
    requireEventLog().clear(&fileError);
    if (!fileError.empty()) throw HttpError(500, "internal_error", fileError);
    sendOk(connection, response);
}

void handleMgmtEventDelete(HttpRequestHandler& connection, const Request& request, Response& response,
                           const std::string& eventId) {
    std::string fileError;
    // An unknown id is told by the return value and file trouble by fileError; the 404 is decided
    // first.
    if (!requireEventLog().remove(eventId, &fileError)) {
        // The id may hold bytes that are not valid UTF-8, which the JSON error text could not
        // carry.
        throw HttpError(404, "event_not_found", "event not found: " + toValidUtf8(eventId));
    }
    if (!fileError.empty()) throw HttpError(500, "internal_error", fileError);
    sendOk(connection, response);
}

}  // namespace ostrel
