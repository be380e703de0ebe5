/*
 * Builds the management API's JSON bodies and sends them with status, reason and content type.
 * Both senders serialise the body before they touch the response, so a failed dump leaves it
 * unchanged. textMember works in the other direction and reads a text from a request body.
 */
#include "server/mgmt/Replies.h"

#include "server/net/HttpReplies.h"
#include "server/net/RequestKit.h"

namespace ostrel {

void sendJson(HttpRequestHandler& connection, Response& response, const Json& value) {
    std::string text = value.dump();
    response.status = 200;
    response.reason = "OK";
    response.headers["Content-Type"] = "application/json";
    response.setBody(text);
    sendResponse(connection, response);
}

// A status needs a case here to go out with its own phrase; 503, for example, keeps its number but
// gets the default phrase.
const char* mgmtReasonPhrase(int32_t status) {
    switch (status) {
        case 404: return "Not Found";
        case 409: return "Conflict";
        case 400: return "Bad Request";
        default: return "Internal Server Error";
    }
}

void sendError(HttpRequestHandler& connection, Response& response, int32_t status, const std::string& code,
               const std::string& message) {
    Json body = {{"error", {{"code", code}, {"message", message}}}};
    std::string text = body.dump();
    response.status = status;
    response.reason = mgmtReasonPhrase(status);
    response.headers["Content-Type"] = "application/json";
    response.setBody(text);
    sendResponse(connection, response);
}

Json successBody(const std::string& message) { return {{"success", {{"message", message}}}}; }

std::string textMember(const Json& body, const char* key, const std::string& fallback) {
    return stringMember(body, key, std::string(key) + " must be a string", NullMember::WrongType).value_or(fallback);
}

}  // namespace ostrel
