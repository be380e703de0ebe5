// The model download routes: start a catalog model's download, list every download, and ask a
// running one to pause or cancel; the work itself is in server/models/DownloadStart.h.
#pragma once

#include <string>

#include "server/models/ModelLibraryError.h"
#include "server/net/HttpError.h"
#include "server/net/HttpMessages.h"
#include "server/net/HttpRequestHandler.h"

namespace ostrel {

// The reply of these routes to an outcome of a download's start or stop.
HttpError downloadRouteError(const ModelLibraryError& error);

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
