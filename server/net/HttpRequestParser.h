// Reads one HTTP/1.x request from a connection.
#pragma once

#include <string>

#include "server/net/HttpMessages.h"
#include "server/net/HttpRequestHandler.h"
#include "server/net/Streams.h"

namespace ostrel {

// Reads the next request from the handler's input stream into `request` (cleared first).
// False when the connection ended before or inside a request. Throws HttpBadRequestException
// for a malformed request line, and HttpRequestRejected (400, 413, 414, 431) for a request
// that breaks the handler's limits or whose body framing cannot be read; after either the
// connection must end, since the rest of the request has not been consumed.
bool parseRequest(HttpRequestHandler& connection, Request& request);

// The same reader over any stream.
bool parseRequestFrom(InputStream& input, const std::string& remoteAddress, const RequestLimits& limits,
                      Request& request);

}  // namespace ostrel
