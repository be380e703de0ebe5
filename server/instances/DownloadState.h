// Progress records of the background downloads: model downloads and application-update
// downloads, each kind in one process-wide map guarded by its own mutex.
//
// Every read and write of a map or of a record in it holds that map's mutex; a reader that
// needs several fields copies the record. The two mutexes are never held together, never
// with modelRegistryMutex, and never during network or file input and output.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

namespace ostrel {

// Status words of a model download.
inline constexpr const char* kDownloadDownloading = "downloading";
inline constexpr const char* kDownloadVerifying = "verifying";
inline constexpr const char* kDownloadCompleted = "completed";
inline constexpr const char* kDownloadFailed = "failed";
inline constexpr const char* kDownloadVerifyFailed = "verify_failed";
inline constexpr const char* kDownloadPaused = "paused";
inline constexpr const char* kDownloadCancelled = "cancelled";

// One model's download.
struct DownloadState {
    std::string modelId;             // equal to the map key
    std::string name;                // display name
    std::string status;              // one of the status words above
    double progressPercent = 0;      // percent of totalBytes; not clamped
    int64_t bytesDownloaded = 0;     // bytes of the model on disk so far
    int64_t totalBytes = 0;          // sum of the declared sizes
    int64_t speedBytesPerSec = 0;    // average rate of the file being fetched
    std::string errorMessage;        // why it failed; empty otherwise
    bool stopRequested = false;      // a pause or cancel was asked for
    bool cancelRequested = false;    // the stop is a cancel: delete the files
};

// modelId -> record. Entries are created or replaced whole only by the download start and by
// the start-up recovery, and never erased while the process runs.
extern std::map<std::string, DownloadState> downloadStates;
extern std::mutex downloadMutex;

// Status words of an application-update download.
inline constexpr const char* kUpdateDownloading = "downloading";
inline constexpr const char* kUpdateVerifying = "verifying";
inline constexpr const char* kUpdateExtracting = "extracting";
inline constexpr const char* kUpdateReady = "ready";
inline constexpr const char* kUpdateFailed = "failed";

// One component's update download.
struct AppUpdateState {
    std::string component;           // also the map key
    std::string targetVersion;
    std::string status;              // one of the update status words
    double progressPercent = 0;
    int64_t bytesDownloaded = 0;
    int64_t totalBytes = 0;          // from the manifest; 0 when unknown
    std::string errorMessage;
};

// component -> record, in memory only; records are never removed.
extern std::map<std::string, AppUpdateState> appUpdateStates;
extern std::mutex appUpdateMutex;

}  // namespace ostrel
