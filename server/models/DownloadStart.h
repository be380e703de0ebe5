// Starting, pausing and cancelling a catalog model's download. A start looks the model up in
// the cloud catalog, registers a model the registry does not know, puts a fresh
// "downloading" record into modelDownloads() and runs downloadModelWorker (ModelDownload.h) on
// a thread of backgroundJobs(); a pause or cancel only sets the record's flags, and the worker
// ends the download a moment later.
//
// Refusals are HttpError with the management API's status, code and message.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace ostrel {

struct DownloadStarted {
    size_t fileCount = 0;
    int64_t totalBytes = 0;  // the sum of the declared sizes
};

// Starts the download of `modelId` (one plain path component, checked by the caller). 409
// while one runs or when the model is downloaded, 502 for a catalog that cannot be asked or
// gives unusable files, 404 for a model it does not list, 500 for an unreadable registry.
DownloadStarted startCatalogDownload(const std::string& modelId);

// Asks the running download to stop (a cancel deletes its files). 404 without a record, 409
// when it is not downloading or verifying.
void requestDownloadStop(const std::string& modelId, bool cancel);

}  // namespace ostrel
