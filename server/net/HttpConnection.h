// The HTTP/1.x exchange loop of one connection.
#pragma once

#include "server/net/HttpRequestHandler.h"
#include "server/net/HttpSite.h"
#include "server/net/Peer.h"

namespace ostrel {

// The body of the TCP server's peer handler for a site: builds the connection's handler
// (the site's web-app settings and body check, page processor in attribute "sst",
// "enable_cache" false) and runs the request loop until the connection ends. The site
// outlives the connection.
void HttpServ(Peer* peer, const HttpSite& site);

// The request loop: parse, handle, answer escaped exceptions; keep-alive unless the client
// asked to close or spoke HTTP/1.0. A malformed or over-limit request is answered and ends
// the connection; so does a chunked reply that was begun and not ended.
void ioProcessingHandler(HttpRequestHandler& connection);

}  // namespace ostrel
