// The background download of a catalog model: its files fetched one after the other into the
// model's folder, each resumed from its size on disk and checked against its declared size and
// SHA-256 digest; at the end the model's properties and its registry entry. A file whose reply
// would pass its declared size is stopped at once, deleted and reported as a size mismatch.
//
// Progress and the end status go to the model's record in modelDownloads() (DownloadState.h);
// the routes stop a download through that record's flags.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "server/foundation/Json.h"
#include "server/models/BackgroundJobs.h"

namespace ostrel {

// One file of a model download.
struct DownloadFile {
    std::string url;        // download address (https)
    std::string localPath;  // the model's folder joined with the file name
    std::string role;       // the file's role in a multi-file model; empty when none
    int64_t fileSize = 0;   // declared size; 0 or less: unknown
    std::string sha256;     // declared digest in hex, any letter case; empty: none declared
};

// The body of one job per download (on backgroundJobs()), started after the caller has put a
// fresh "downloading" record for modelId into modelDownloads(). Takes its arguments by value and lets
// no standard exception escape. Ends "completed" (errorMessage names any file that could not
// be verified), "paused", "cancelled", "failed" or "verify_failed".
void downloadModelWorker(std::string modelId, std::vector<DownloadFile> files, Json params);

// Ends a download that did not complete: deletes the paths that exist, clears the entry's
// "downloading" flag in models.json (errors ignored) and sets the record's status and
// errorMessage; the progress fields keep their last values.
void finishStoppedDownload(const std::string& modelId, JobStatus status, const std::string& message,
                           const std::vector<std::string>& pathsToDelete);

// True for 64 hex digits of either case.
bool isSha256Hex(const std::string& digest);

}  // namespace ostrel
