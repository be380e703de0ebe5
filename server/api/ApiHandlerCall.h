// The one place where "/v1/" handlers' HttpErrors become replies.
#pragma once

#include <functional>

#include "server/net/HttpMessages.h"
#include "server/net/HttpRequestHandler.h"

namespace ostrel {

// Runs one "/v1/" handler. An HttpError that it throws is answered with the JSON error body
// (sendJsonError: status, code, message); one thrown after the reply had begun is passed on
// to the connection loop, which ends the connection.
void runApiHandler(HttpRequestHandler& connection, Response& response, const std::function<void()>& handler);

}  // namespace ostrel
