/*
 * Turns a catalog entry into a running download job in two steps, and passes pause and cancel
 * requests on to that job. The preparing step reads and checks the catalog members before it asks
 * the library to register the model, so an unusable entry is refused without leaving a
 * registration behind. The starting step turns bare file names into paths inside the model's
 * folder and moves files and params into the job's closure. The steps share nothing but the
 * PreparedDownload value, so a second start can slip in between them; the result of startJob
 * settles that race.
 */
#include "server/models/DownloadStart.h"

#include <utility>
#include <vector>

#include "server/engines/FileStore.h"
#include "server/foundation/Json.h"
#include "server/foundation/JsonFields.h"
#include "server/foundation/PathComponent.h"
#include "server/models/BackgroundJobs.h"
#include "server/models/DownloadState.h"
#include "server/models/ModelCatalog.h"
#include "server/models/ModelLibraryError.h"

namespace ostrel {

namespace {

using Kind = ModelLibraryError::Kind;

// The members of a catalog model that a download uses.
struct CatalogDownload {
    std::string name;
    std::string dnUrl;
    std::string filename;
    // 0 stands for a size the catalog did not declare.
    int64_t fileSize = 0;
    std::string sha256;
    Json params;
    Json files = Json::array();
    Json model;  // the whole entry, for the registry's descriptive members
};

// A missing member and a null one both give 0, read later as "size not declared". A string makes
// the JSON library throw its type error, so the callers run this inside failAsModelError.
int64_t int64Field(const Json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return 0;
    return it->get<int64_t>();
}

// An early refusal that saves the catalog request. It does not reserve the model: a download that
// begins after this check is caught by startJob, which leads to the same AlreadyDownloading.
void refuseWhenActive(const std::string& modelId) {
    if (modelDownloads().active(modelId)) throw ModelLibraryError(Kind::AlreadyDownloading, modelId);
}

// The request and the reading of the members are wrapped separately, so that NotInCatalog, thrown
// between them, keeps its own kind.
CatalogDownload lookUp(const std::string& modelId) {
    const CatalogLookup lookup =
        failAsModelError(Kind::CatalogUnavailable, [&] { return lookupCatalogModel(modelId); });
    if (!lookup.found) throw ModelLibraryError(Kind::NotInCatalog, modelId);
    CatalogDownload out = failAsModelError(Kind::CatalogUnavailable, [&] {
        const Json& model = lookup.model;
        CatalogDownload read;
        read.model = model;
        read.name = stringField(model, "name", modelId);
        read.dnUrl = stringField(model, "dnUrl");
        read.filename = stringField(model, "filename");
        read.fileSize = int64Field(model, "fileSize");
        read.sha256 = stringField(model, "sha256");
        read.params = model.contains("params") ? model["params"] : Json::object();
        if (model.contains("files") && model["files"].is_array()) read.files = model["files"];
        Json described = Json::object();
        applyCatalogDescription(model, described);  // type errors surface here, before any write
        return read;
    });
    // This holds for entries with a "files" list too, although their downloads then use the URL of
    // each listed file.
    if (out.dnUrl.empty()) throw ModelLibraryError(Kind::NoDownloadUrl, modelId);
    return out;
}

// A name the store accepts for a file in a model folder, never the folder's "properties.json".
bool isCatalogFileName(const std::string& name) { return isValidFileName(name) && isStoreEntryName(name); }

[[noreturn]] void badCatalogFile(const std::string& name) {
    throw ModelLibraryError(Kind::BadCatalogFile, name);
}

// The files, their names checked; localPath is filled in once the folder is known.
std::vector<DownloadFile> fileList(const CatalogDownload& catalog) {
    std::vector<DownloadFile> files;
    // Without a usable "files" array the entry's own members describe a single file, which gets an
    // empty role.
    if (catalog.files.empty()) {
        if (!isCatalogFileName(catalog.filename)) badCatalogFile(catalog.filename);
        files.push_back({catalog.dnUrl, catalog.filename, "", catalog.fileSize, catalog.sha256});
        return files;
    }
    failAsModelError(Kind::CatalogUnavailable, [&] {
        for (const Json& item : catalog.files) {
            if (!item.is_object()) badCatalogFile(item.dump());
            DownloadFile file;
            const std::string name = stringField(item, "filename");
            file.url = stringField(item, "dnUrl");
            // One bad item refuses the whole list; dropping it would register and download a model
            // that lacks a file.
            if (name.empty() || file.url.empty() || !isCatalogFileName(name)) badCatalogFile(name);
            file.localPath = name;
            file.role = stringField(item, "role");
            file.fileSize = int64Field(item, "fileSize");
            file.sha256 = stringField(item, "sha256");
            files.push_back(std::move(file));
        }
    });
    return files;
}

}  // namespace

// The order matters: fileList runs before registerFromCatalog, so a bad file name is reported
// while the library is still unchanged.
PreparedDownload prepareCatalogDownload(const std::string& modelId) {
    refuseWhenActive(modelId);
    CatalogDownload catalog = lookUp(modelId);
    PreparedDownload download;
    download.modelId = modelId;
    download.files = fileList(catalog);
    // Registration reads catalog.name, so the moves out of catalog have to come after it.
    download.registration = modelLibrary().registerFromCatalog(modelId, catalog.name, catalog.filename, catalog.model);
    download.name = std::move(catalog.name);
    download.params = std::move(catalog.params);
    return download;
}

// Takes the prepared download by value because it uses it up: the file list and the params end in
// the job's closure. The paths are resolved before the job starts, so FolderUnknown is thrown
// while no record and no thread exist for this start.
DownloadStarted startPreparedDownload(PreparedDownload download) {
    DownloadStarted started;
    started.folder = download.registration.folder;
    for (DownloadFile& file : download.files) {
        file.localPath = joinModelFile(started.folder, file.localPath);
        if (file.localPath.empty()) throw ModelLibraryError(Kind::FolderUnknown, download.modelId);
        // A file of undeclared size adds nothing: sizes 700, 0 and 300 give a totalBytes of 1000
        // for three files.
        started.totalBytes += file.fileSize;
    }
    // Read here because the file list is moved away below.
    started.fileCount = download.files.size();

    // A new record starts with both stop flags false and no progress, so a stop meant for an
    // earlier download does not end this one.
    DownloadState state;  // downloading
    state.modelId = download.modelId;
    state.name = download.name;
    state.totalBytes = started.totalBytes;
    const std::string modelId = download.modelId;
    try {
        // The closure owns its id, files and params, since the job goes on after this function has
        // returned. A false result means that another download of the model is active.
        if (!modelDownloads().startJob(
                modelId, std::move(state),
                [modelId, files = std::move(download.files), params = std::move(download.params)] {
                    downloadModelWorker(modelId, files, params);
                }))
            throw ModelLibraryError(Kind::AlreadyDownloading, modelId);
    } catch (const JobStartError& e) {
        throw ModelLibraryError(Kind::JobNotStarted, e.what());
    }
    return started;
}

// The callback tests the status and sets the flags in one update, and copies what it saw into
// found and status. The refusals are thrown from those copies after the update has returned.
void requestDownloadStop(const std::string& modelId, bool cancel) {
    bool found = false;
    JobStatus status = JobStatus::Failed;
    modelDownloads().update(modelId, [&](DownloadState& state) {
        found = true;
        status = state.status;
        if (!jobActive(state.status)) return;
        state.stopRequested = true;
        // The latest request decides: a cancel that follows a pause turns it into a cancel if the
        // worker has not yet acted on the pause.
        state.cancelRequested = cancel;
    });
    if (!found) throw ModelLibraryError(Kind::DownloadNotFound, modelId);
    if (!jobActive(status)) throw ModelLibraryError(Kind::DownloadNotActive, jobStatusWord(status));
}

}  // namespace ostrel
