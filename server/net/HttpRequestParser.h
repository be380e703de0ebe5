// Reads one HTTP/1.x request from a connection.
#pragma once

#include <cstdint>
#include <string>

#include "server/net/HttpMessages.h"
#include "server/net/HttpRequestHandler.h"  // RequestLimits
#include "server/net/Streams.h"

namespace ostrel {

// Reads the next request from `input` into `request` (cleared first): the head, the route
// limit (checkBodyLength), the body. False when the connection ended before or inside a
// request. Throws HttpBadRequestException for a malformed request line, and
// HttpRequestRejected (400, 413, 414, 431) for a request that breaks the limits or whose body
// framing cannot be read; after either the connection must end, since the rest of the
// request has not been consumed.
bool parseRequestFrom(InputStream& input, const std::string& remoteAddress, const RequestLimits& limits,
                      Request& request);

// Reads the request line and the headers into `request` (cleared first) within the head's
// time limit, and the body length they announce (0 when there is none). False when the
// connection ended before or inside the head. Throws as parseRequestFrom for a malformed head,
// a broken limit or a framing that cannot be read (an unreadable or too large
// "content-length", any "transfer-encoding"); the body is left unread.
bool parseRequestHead(InputStream& input, const std::string& remoteAddress, const RequestLimits& limits,
                      Request& request, uint64_t& bodyLength);

// Reads exactly `length` bytes into `body`, whose buffer is sized once for them. The sender
// must keep the limits' minimum rate (minBodyBytesPerWindow in every bodyWindowMs), else the
// read fails with the stream's time-out IOException. False when the connection ended first.
bool readRequestBody(InputStream& input, const RequestLimits& limits, uint64_t length, std::string& body);

}  // namespace ostrel
