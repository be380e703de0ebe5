// Files of the static web app.
#pragma once

#include <optional>
#include <string>

#include "server/net/HttpMessages.h"
#include "server/net/HttpRequestHandler.h"

namespace ostrel {

// The Content-Type for a file-name extension written with its dot, case-sensitive
// (".html", ".png"); "application/octet-stream" for any other.
const std::string& contentTypeFor(const std::string& extension);

// The process-wide page cache (used only where a connection enables it).
void storeCachedPage(const std::string& key, const std::string& bytes);
std::optional<std::string> cachedPage(const std::string& key);

// Fills the response for the page of the web app at the request's path (below the
// connection's public path and document root), or throws HttpNotFoundException /
// HttpForbiddenException. Writes nothing.
void serveStaticFile(HttpRequestHandler& connection, const Request& request, Response& response);

}  // namespace ostrel
