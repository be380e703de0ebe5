/*
 * Answers requests to list, clear and delete entries of the event log, with the list's limit read
 * by hand from the raw query text. Each handler obtains the log through requireEventLog, which
 * refuses the request while there is no log. Outcomes become JSON replies, or HttpErrors when an
 * event is not found or the log reports a file error.
 */
#include "server/mgmt/MgmtEventRoutes.h"

#include <string_view>
#include <vector>

#include "server/foundation/EventManager.h"
#include "server/foundation/Utf8.h"
#include "server/foundation/Json.h"
#include "server/mgmt/MgmtReplies.h"
#include "server/net/HttpError.h"

namespace ostrel {
namespace {

constexpr uint64_t kDefaultEventLimit = 500;
constexpr uint64_t kMaxUint32 = 0xFFFFFFFFull;

bool isCSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// The event log; HttpError 500 while start-up has not created it.
EventManager& requireEventLog() {
    if (!eventManager) throw HttpError(500, "internal_error", "EventManager not initialized");
    return *eventManager;
}

void sendOk(HttpRequestHandler& handler, Response& response) { sendJson(handler, response, Json{{"ok", true}}); }

}  // namespace

uint64_t eventLimitOf(const std::string& query) {
    const size_t at = query.find("limit=");
    if (at == std::string::npos) return kDefaultEventLimit;
    std::string_view text(query);
    size_t i = at + 6;
    while (i < text.size() && isCSpace(text[i])) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    uint64_t magnitude = 0;
    size_t digits = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i, ++digits) {
        magnitude = magnitude * 10 + static_cast<uint64_t>(text[i] - '0');
        // Tested after each digit, so magnitude enters a round at no more than 4294967295, and ten
        // times that plus 9 cannot overflow 64 bits. "4294967296" gives the default.
        if (magnitude > kMaxUint32) return kDefaultEventLimit;  // out of range
    }
    if (digits == 0) return kDefaultEventLimit;
    // strtoul negates in the unsigned type: "-1" is the largest value.
    return negative ? (kMaxUint32 + 1 - magnitude) & kMaxUint32 : magnitude;
}

void handleMgmtEvents(HttpRequestHandler& handler, const Request& request, Response& response) {
    Json events = Json::array();
    for (const Event& event : requireEventLog().list(eventLimitOf(request.query))) events.push_back(eventToJson(event));
    sendJson(handler, response, Json{{"events", std::move(events)}});
}

void handleMgmtEventsClear(HttpRequestHandler& handler, const Request& request, Response& response) {
    std::string fileError;
    requireEventLog().clear(&fileError);
    // The log hands back file trouble as text; ok is sent only when that text stayed empty.
    if (!fileError.empty()) throw HttpError(500, "internal_error", fileError);
    sendOk(handler, response);
}

void handleMgmtEventDelete(HttpRequestHandler& handler, const Request& request, Response& response,
                           const std::string& eventId) {
    std::string fileError;
    // The return value tells whether the id was found, so an unknown id gives 404 before fileError
    // is looked at.
    if (!requireEventLog().remove(eventId, &fileError)) {
        throw HttpError(404, "event_not_found", "event not found: " + toValidUtf8(eventId));
    }
    if (!fileError.empty()) throw HttpError(500, "internal_error", fileError);
    sendOk(handler, response);
}

}  // namespace ostrel
