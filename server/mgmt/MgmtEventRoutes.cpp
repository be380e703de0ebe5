#include "server/mgmt/MgmtEventRoutes.h"

#include <string_view>
#include <vector>

#include "server/foundation/EventManager.h"
#include "server/foundation/Utf8.h"
#include "server/foundation/Json.h"
#include "server/mgmt/MgmtReplies.h"

namespace ostrel {
namespace {

constexpr uint64_t kDefaultEventLimit = 500;
constexpr uint64_t kMaxUint32 = 0xFFFFFFFFull;

bool isCSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// False when the event log does not exist yet (after answering 500).
bool requireEventLog(HttpRequestHandler& handler, Response& response) {
    if (eventManager) return true;
    sendError(handler, response, 500, "internal_error", "EventManager not initialized");
    return false;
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
        if (magnitude > kMaxUint32) return kDefaultEventLimit;  // out of range
    }
    if (digits == 0) return kDefaultEventLimit;
    // strtoul negates in the unsigned type: "-1" is the largest value.
    return negative ? (kMaxUint32 + 1 - magnitude) & kMaxUint32 : magnitude;
}

void handleMgmtEvents(HttpRequestHandler& handler, const Request& request, Response& response) {
    if (!requireEventLog(handler, response)) return;
    Json events = Json::array();
    for (const Event& event : eventManager->list(eventLimitOf(request.query))) events.push_back(eventToJson(event));
    sendJson(handler, response, Json{{"events", std::move(events)}});
}

void handleMgmtEventsClear(HttpRequestHandler& handler, const Request& request, Response& response) {
    if (!requireEventLog(handler, response)) return;
    std::string fileError;
    eventManager->clear(&fileError);
    if (!fileError.empty()) {
        sendError(handler, response, 500, "internal_error", fileError);
        return;
    }
    sendOk(handler, response);
}

void handleMgmtEventDelete(HttpRequestHandler& handler, const Request& request, Response& response,
                           const std::string& eventId) {
    if (!requireEventLog(handler, response)) return;
    std::string fileError;
    if (!eventManager->remove(eventId, &fileError)) {
        sendError(handler, response, 404, "event_not_found", "event not found: " + toValidUtf8(eventId));
        return;
    }
    if (!fileError.empty()) {
        sendError(handler, response, 500, "internal_error", fileError);
        return;
    }
    sendOk(handler, response);
}

}  // namespace ostrel
