/*
 * Runs a handler and turns its HttpError into a JSON reply while none has been sent; other
 * exceptions pass straight through.
 */
#include "server/api/ApiHandlerCall.h"

#include "server/net/HttpError.h"
#include "server/net/HttpReplies.h"

namespace ostrel {

void runApiHandler(HttpRequestHandler& connection, Response& response, const std::function<void()>& handler) {
    try {
        handler();
    } catch (const HttpError& e) {
        if (connection.responseSent) throw;
        sendJsonError(connection, response, e.status, e.code, e.message);
    }
}

}  // namespace ostrel
