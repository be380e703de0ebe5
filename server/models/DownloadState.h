// Progress records of the model downloads, in one process-wide JobTable (BackgroundJobs.h).
//
// A reader that needs several fields takes a copy of the record; a writer changes it through
// the table's update. No table lock is held together with the model library's lock.
#pragma once

#include <cstdint>
#include <string>

#include "server/models/BackgroundJobs.h"

namespace ostrel {

// One model's download.
struct DownloadState {
    std::string modelId;             // equal to the table key
    std::string name;                // display name
    JobStatus status = JobStatus::Downloading;  // never Extracting or Ready
    double progressPercent = 0;      // percent of totalBytes; not clamped
    int64_t bytesDownloaded = 0;     // bytes of the model on disk so far
    int64_t totalBytes = 0;          // sum of the declared sizes
    int64_t speedBytesPerSec = 0;    // average rate of the file being fetched
    std::string errorMessage;        // why it failed; empty otherwise
    bool stopRequested = false;      // a pause or cancel was asked for
    bool cancelRequested = false;    // the stop is a cancel: delete the files
};

// modelId -> record. Records are put only by the download start and by the start-up recovery.
JobTable<DownloadState>& modelDownloads();

// The tag of the log lines of the download jobs and of their recovery at start-up: the
// management API's, under which these lines have always been logged.
inline constexpr const char* kDownloadLogTag = "[mgmt]";

}  // namespace ostrel
