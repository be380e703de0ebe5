// The HTTP/1.x exchange loop of one connection.
#pragma once

#include "server/net/HttpRequestHandler.h"
#include "server/net/HttpSite.h"
#include "server/net/Peer.h"

namespace ostrel {

// The body of the TCP server's peer handler for a site: builds the connection's handler
// (the site's web-app settings and request limits, page processor in attribute "sst",
// "enable_cache" false) and runs the request loop until the connection ends. The site
// outlives the connection.
void HttpServ(Peer* peer, const HttpSite& site);

// The request loop: read the head, let the handler judge it (answerHead), take the body's
// share of the budget, read the body, handle, answer escaped exceptions; keep-alive unless
// the client asked to close or spoke HTTP/1.0. A malformed or over-limit request is answered
// and ends the connection, and so does a request answered on its head while its body is
// unread, a body that the budget has no room for (503), and a chunked reply that was begun
// and not ended. A body slower than the limits' rate ends the connection without a reply.
void ioProcessingHandler(HttpRequestHandler& connection);

}  // namespace ostrel
