// Starting, pausing and cancelling a catalog model's download. A start is two steps:
// prepareCatalogDownload looks the model up in the cloud catalog and registers a model the
// library does not know; startPreparedDownload puts a fresh "downloading" record into
// modelDownloads() and runs downloadModelWorker (ModelDownload.h) on a thread of
// backgroundJobs(). A pause or cancel only sets the record's flags, and the worker ends the
// download a moment later.
//
// Refusals are ModelLibraryError (ModelLibraryError.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "server/foundation/Json.h"
#include "server/models/ModelDownload.h"
#include "server/models/ModelLibrary.h"

namespace ostrel {

// A download between its two steps.
struct PreparedDownload {
    std::string modelId;
    std::string name;                  // the catalog's display name
    std::vector<DownloadFile> files;   // localPath holds the bare file name until the start
    Json params;                       // the catalog's "params", for the model's properties
    CatalogRegistration registration;  // the folder, and whether the model was registered now
};

// Looks the model up (one plain path component, checked by the caller) and registers it when
// the library does not list it. AlreadyDownloading while a download of it runs;
// CatalogUnavailable, NotInCatalog, NoDownloadUrl, BadCatalogFile for a catalog that cannot be
// asked, does not list the model or gives unusable files; AlreadyDownloaded, and the
// library's RegistryUnreadable and RegistryMalformed.
PreparedDownload prepareCatalogDownload(const std::string& modelId);

struct DownloadStarted {
    std::string folder;
    size_t fileCount = 0;
    int64_t totalBytes = 0;  // the sum of the declared sizes
};

// Starts the worker. FolderUnknown when the model has no folder, AlreadyDownloading when a
// download began meanwhile, JobNotStarted when no thread can be started.
DownloadStarted startPreparedDownload(PreparedDownload download);

// Asks the running download to stop (a cancel deletes its files). DownloadNotFound without a
// record, DownloadNotActive when it is not downloading or verifying.
void requestDownloadStop(const std::string& modelId, bool cancel);

}  // namespace ostrel
