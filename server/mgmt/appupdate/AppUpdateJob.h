// The application-update download job: the component's archive fetched from the manifest's
// address (bounded by its stated size), checked against its SHA-256 digest and staged in
// work/_update_ready/<component> (UpdateArchive.h) on a thread of backgroundJobs().
//
// Each component's record lives in appUpdates(); the worker uses only the records, the disk
// and the settings.
#pragma once

#include <cstdint>
#include <string>

#include "server/models/BackgroundJobs.h"

namespace ostrel {

// One component's update download.
struct AppUpdateState {
    std::string component;           // also the table key
    std::string targetVersion;
    JobStatus status = JobStatus::Downloading;  // downloading, verifying, extracting, ready or failed
    double progressPercent = 0;
    int64_t bytesDownloaded = 0;
    int64_t totalBytes = 0;          // from the manifest; 0 when unknown
    std::string errorMessage;
};

// component -> record, in memory only.
JobTable<AppUpdateState>& appUpdates();

// Starts the download of `targetVersion` of `component` (one plain path component, checked by
// the caller). Throws HttpError: 409 "already_downloading" while one runs, the manifest's
// refusals (UpdateManifest.h), 500 when no thread can be started.
void startAppUpdateDownload(const std::string& component, const std::string& targetVersion);

// The body of one job; every failure ends in the record, nothing is thrown.
void appUpdateWorker(const std::string& component, const std::string& targetVersion, const std::string& zipUrl,
                     const std::string& zipSha256, int64_t zipSize);

// Marks the component's record failed with `message` and logs it.
void recordAppUpdateFailure(const std::string& component, const std::string& message);

// Downloads one update archive to localPath from its first byte, without a token. After every
// read the component's record (when there is one) gets the bytes written and the percentage of
// totalSize. There is no stop, but the archive never passes totalSize: a reply that would take
// it past fails with "download failed: the archive is larger than its stated size of N bytes".
// A totalSize of 0 or less is refused before any connection.
void downloadUpdateFile(const std::string& url, const std::string& localPath, const std::string& component,
                        int64_t totalSize);

}  // namespace ostrel
