// The model download routes: start a catalog model's download, list every download, and ask a
// running one to pause or cancel. A start registers a model the registry does not know and
// runs the download on a detached worker (ModelDownload.h); pause and cancel only set the
// record's flags, and the worker ends the download a moment later.
#pragma once

#include <string>

#include "server/net/HttpMessages.h"
#include "server/net/HttpRequestHandler.h"

namespace ostrel {

// POST "/mgmt-api/models/download" {"modelId"}: {"fileCount","fileSize","modelId","status":"started"}.
void handleStartDownload(HttpRequestHandler& connection, const Request& request, Response& response);

// GET "/mgmt-api/models/download": {"downloads":[record without the stop flags, in id order]}.
void handleListDownloads(HttpRequestHandler& connection, const Request& request, Response& response);

// POST "/mgmt-api/models/<id>/pauseDownload" and ".../cancelDownload": {"modelId","status":
// "pausing"|"cancelling"}; 404 without a record, 409 when it is not downloading or verifying.
void handlePauseDownload(HttpRequestHandler& connection, const Request& request, Response& response,
                         const std::string& modelId);
void handleCancelDownload(HttpRequestHandler& connection, const Request& request, Response& response,
                          const std::string& modelId);

}  // namespace ostrel
