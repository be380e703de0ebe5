// POST "/v1/nuvik/" + id + "/tokenize": the token ids of a text, {"count","nuvikId","tokens"}.
// Takes no claim, so it is served while a generation runs; loads the engine only when the
// request's options say "autoLoad": true.
#pragma once

#include <string>

#include "server/net/HttpMessages.h"
#include "server/net/HttpRequestHandler.h"

namespace ostrel {

void handleTokenize(HttpRequestHandler& connection, const Request& request, Response& response,
                    const std::string& nuvikId);

}  // namespace ostrel
