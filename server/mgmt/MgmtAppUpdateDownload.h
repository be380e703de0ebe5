// The application update check and download routes: ask the cloud whether a newer version of
// a component exists, download and verify its archive on a worker thread, and stage the tree
// in work/_update_ready/<component> for the installer.
//
// Each download's record lives in appUpdates(); workers run on backgroundJobs() and use only
// the records, the disk and the settings.
#pragma once

#include <cstdint>
#include <string>

#include "server/net/HttpMessages.h"
#include "server/net/HttpRequestHandler.h"

namespace ostrel {

// The body of one download thread; every failure ends in the record, nothing is thrown.
void appUpdateWorker(const std::string& component, const std::string& targetVersion, const std::string& zipUrl,
                     const std::string& zipSha256, int64_t zipSize);

// Marks the component's record failed with `message` and logs it.
void recordAppUpdateFailure(const std::string& component, const std::string& message);

void handleMgmtAppUpdateAvailable(HttpRequestHandler& handler, const Request& request, Response& response);
// A manifest without a positive "zipSize" is refused: 502 "manifest_fetch_failed".
void handleMgmtAppUpdateDownloadStart(HttpRequestHandler& handler, const Request& request, Response& response);
void handleMgmtAppUpdateDownloadStatus(HttpRequestHandler& handler, const Request& request, Response& response);

}  // namespace ostrel
