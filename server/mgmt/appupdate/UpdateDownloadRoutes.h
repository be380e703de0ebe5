// The application update check and download routes: ask the cloud whether a newer version of
// a component exists (UpdateManifest.h), start the download job (AppUpdateJob.h) and report
// its record.
#pragma once

#include "server/net/HttpMessages.h"
#include "server/net/HttpRequestHandler.h"

namespace ostrel {

void handleMgmtAppUpdateAvailable(HttpRequestHandler& connection, const Request& request, Response& response);
// A manifest without a positive "zipSize" is refused: 502 "manifest_fetch_failed".
void handleMgmtAppUpdateDownloadStart(HttpRequestHandler& connection, const Request& request, Response& response);
void handleMgmtAppUpdateDownloadStatus(HttpRequestHandler& connection, const Request& request, Response& response);

}  // namespace ostrel
