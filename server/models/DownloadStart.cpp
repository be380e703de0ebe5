/*
 * Turns a start request into a checked file list, a registry entry and a running job, and turns a
 * pause or cancel into flags on the download's record. A start first refuses an active model, then
 * reads the catalog, checks the file names, registers the model, joins the names to its folder and
 * starts the worker. Names and member types are checked before the registry is touched, so an
 * unusable catalog entry leaves models.json as it was. The catalog request runs without
 * modelRegistryMutex, which is held only while the registry is read and extended.
 */
#include "server/models/DownloadStart.h"

#include <filesystem>
#include <mutex>
#include <utility>
#include <vector>

#include "server/engines/FileStore.h"
#include "server/foundation/Json.h"
#include "server/foundation/JsonFields.h"
#include "server/foundation/Logger.h"
#include "server/foundation/PathComponent.h"
#include "server/foundation/ServerSettings.h"
#include "server/models/BackgroundJobs.h"
#include "server/models/DownloadState.h"
#include "server/models/ModelCatalog.h"
#include "server/models/ModelDownload.h"
#include "server/models/ModelRegistry.h"
#include "server/net/HttpError.h"

namespace ostrel {

namespace fs = std::filesystem;

namespace {

// The members of a catalog model that a download uses.
struct CatalogDownload {
    // Falls back to the model id when the catalog gives no name.
    std::string name;
    std::string dnUrl;
    std::string filename;
    // 0 when the catalog declares no size; the worker then relies on the reply's length and the
    // digest.
    int64_t fileSize = 0;
    std::string sha256;
    Json params;
    // Stays an empty array unless the catalog gives an array; empty selects the single-file form
    // in fileList.
    Json files = Json::array();
    Json model;  // the whole entry, for the registry's descriptive members
};

// Absent and null both count as 0, meaning "not declared". A text value throws, so calls belong
// inside a failAs block that turns it into a 502.
int64_t int64Field(const Json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return 0;
    return it->get<int64_t>();
}

// An early answer that saves the catalog request. Two starts can both pass here; the deciding
// check is startJob in startWorker.
void refuseWhenActive(const std::string& modelId) {
    if (modelDownloads().active(modelId)) throw HttpError(409, "already_downloading", "already downloading");
}

// Copies the members out inside failAs, so that a member of the wrong type is answered as a
// catalog error and not as an internal one.
CatalogDownload lookUp(const std::string& modelId) {
    const std::string prefix = "failed to fetch catalog: ";
    const CatalogLookup lookup = failAs(502, "catalog_fetch_failed", prefix, [&] { return lookupCatalogModel(modelId); });
    if (!lookup.found) throw HttpError(404, "model_not_found", "modelId not in catalog: " + modelId);
    CatalogDownload out = failAs(502, "catalog_fetch_failed", prefix, [&] {
        const Json& model = lookup.model;
        CatalogDownload read;
        read.model = model;
        read.name = stringField(model, "name", modelId);
        read.dnUrl = stringField(model, "dnUrl");
        read.filename = stringField(model, "filename");
        read.fileSize = int64Field(model, "fileSize");
        read.sha256 = stringField(model, "sha256");
        // Kept with whatever JSON type the catalog gives; the worker copes with null and with
        // values that are not objects.
        read.params = model.contains("params") ? model["params"] : Json::object();
        if (model.contains("files") && model["files"].is_array()) read.files = model["files"];
        Json described = Json::object();
        applyCatalogDescription(model, described);  // type errors surface here, before any write
        return read;
    });
    // Required even when "files" is present and its entries carry their own URLs.
    if (out.dnUrl.empty()) throw HttpError(502, "no_download_url", "no dnUrl in catalog");
    return out;
}

// A name the store accepts for a file in a model folder, never the folder's "properties.json".
bool isCatalogFileName(const std::string& name) { return isValidFileName(name) && isStoreEntryName(name); }

[[noreturn]] void badCatalogFile(const std::string& name) {
    throw HttpError(502, "bad_catalog_files", "invalid catalog files entry (filename/dnUrl): " + name);
}

// The files, their names checked; localPath is filled in once the folder is known.
std::vector<DownloadFile> fileList(const CatalogDownload& catalog) {
    std::vector<DownloadFile> files;
    // Without a "files" list the model is one file described by the top-level members, with an
    // empty role. This also guarantees that the returned list has at least one entry, which the
    // worker relies on.
    if (catalog.files.empty()) {
        if (!isCatalogFileName(catalog.filename)) badCatalogFile(catalog.filename);
        files.push_back({catalog.dnUrl, catalog.filename, "", catalog.fileSize, catalog.sha256});
        return files;
    }
    failAs(502, "catalog_fetch_failed", "failed to fetch catalog: ", [&] {
        for (const Json& item : catalog.files) {
            if (!item.is_object()) badCatalogFile(item.dump());
            DownloadFile file;
            const std::string name = stringField(item, "filename");
            file.url = stringField(item, "dnUrl");
            // One unusable entry refuses the whole model; nothing is skipped, since a partial set
            // of files would otherwise be recorded as a complete download.
            if (name.empty() || file.url.empty() || !isCatalogFileName(name)) badCatalogFile(name);
            // Only the bare name for now; startCatalogDownload replaces it with the full path.
            file.localPath = name;
            file.role = stringField(item, "role");
            file.fileSize = int64Field(item, "fileSize");
            file.sha256 = stringField(item, "sha256");
            files.push_back(std::move(file));
        }
    });
    return files;
}

// The model's folder; a model the registry does not know is registered first. An unreadable
// registry is 500 and stays as it is.
std::string registerModel(const std::string& modelId, const CatalogDownload& catalog) {
    // Held from the read to the write, so that two starts of an unknown model cannot both append
    // an entry or overwrite each other's change.
    std::lock_guard<std::mutex> guard(modelRegistryMutex);
    Json registry = failAs(500, "internal_error", "cannot read models.json: ", [] { return readModelRegistry(true); });
    if (const Json* entry = failAs(500, "internal_error", "bad models.json: ",
                                   [&] { return findModelEntry(std::as_const(registry), modelId); })) {
        // A non-empty "downloadedAt" text is the mark of a finished download. Null, absent or ""
        // lets the start go on with the entry unchanged, which is how a paused or failed download
        // is resumed in its registered folder.
        auto at = entry->find("downloadedAt");
        if (at != entry->end() && at->is_string() && !at->get_ref<const std::string&>().empty())
            throw HttpError(409, "already_downloaded", "model already downloaded");
        return failAs(500, "internal_error", "bad models.json: ", [&] { return modelDirOf(*entry); });
    }
    // The id becomes a folder name here, which relies on the caller having checked that it is one
    // plain path component.
    const std::string folder = (fs::path(settingsSnapshot().DIR_MODELS) / modelId).string();
    Json entry = {{"modelId", modelId}};
    applyCatalogDescription(catalog.model, entry);
    // Must follow applyCatalogDescription, which sets "" when the catalog has no name;
    // catalog.name holds the id in that case.
    entry["name"] = catalog.name;
    entry["storagePath"] = folder;
    entry["filename"] = catalog.filename;
    // The worker raises the flag itself when it begins to run.
    entry["downloading"] = false;
    entry["downloadedAt"] = nullptr;
    if (!registry.contains("models") || !registry["models"].is_array()) registry["models"] = Json::array();
    registry["models"].push_back(std::move(entry));
    // A failed write does not stop the start. If the entry is still missing when the files are
    // complete, the worker's last step ends the download as failed.
    try {
        writeModelRegistry(registry);
    } catch (const std::exception& e) {
        logLine(LogLevel::Warn, "[mgmt] models.json 저장 실패(자동 등록): %s", e.what());
    }
    logLine(LogLevel::Info, "[mgmt] 신규 모델 자동 등록: %s (%s)", modelId.c_str(), catalog.name.c_str());
    return folder;
}

// Publishes the fresh record and starts the worker.
void startWorker(const std::string& modelId, const std::string& name, int64_t totalBytes,
                 const std::vector<DownloadFile>& files, const Json& params) {
    DownloadState state;  // downloading
    state.modelId = modelId;
    state.name = name;
    state.totalBytes = totalBytes;
    try {
        // A false result means that another start got the model first. The job captures copies of
        // the id, files and params because it runs on another thread after this function has
        // returned.
        if (!modelDownloads().startJob(modelId, std::move(state),
                                       [modelId, files, params] { downloadModelWorker(modelId, files, params); }))
            throw HttpError(409, "already_downloading", "already downloading");
    } catch (const JobStartError& e) {
        throw HttpError(500, "internal_error", e.what());
    }
}

}  // namespace

DownloadStarted startCatalogDownload(const std::string& modelId) {
    refuseWhenActive(modelId);
    const CatalogDownload catalog = lookUp(modelId);
    std::vector<DownloadFile> files = fileList(catalog);
    const std::string folder = registerModel(modelId, catalog);
    int64_t totalBytes = 0;
    for (DownloadFile& file : files) {
        // An empty result means that no usable path could be built, and the start ends before any
        // job exists.
        file.localPath = joinModelFile(folder, file.localPath);
        if (file.localPath.empty()) throw HttpError(500, "internal_error", "model folder unknown: " + modelId);
        // A file without a declared size adds 0: sizes 700, 0 and 300 give 1000, so the published
        // percentage can pass 100 while such a model downloads.
        totalBytes += file.fileSize;
    }
    startWorker(modelId, catalog.name, totalBytes, files, catalog.params);
    logLine(LogLevel::Info, "[mgmt] 다운로드 요청: %s → %s (파일 %zu개, %lld bytes)", modelId.c_str(), folder.c_str(), files.size(),
            static_cast<long long>(totalBytes));
    return DownloadStarted{files.size(), totalBytes};
}

// The status is read and the flags are set in one update, so both concern the same state of the
// record. The refusals are thrown after the update has returned, not from inside the callback.
void requestDownloadStop(const std::string& modelId, bool cancel) {
    bool found = false;
    JobStatus status = JobStatus::Failed;
    modelDownloads().update(modelId, [&](DownloadState& state) {
        found = true;
        status = state.status;
        if (!jobActive(state.status)) return;
        // A running transfer looks at this flag after each read, so the stop takes effect there
        // and not at once.
        state.stopRequested = true;
        // The last request before the worker ends wins: a pause sent after a cancel clears the
        // cancel, and the files are then kept.
        state.cancelRequested = cancel;
    });
    if (!found) throw HttpError(404, "download_not_found", "no download in progress: " + modelId);
    if (!jobActive(status))
        throw HttpError(409, "download_not_active", std::string("not in downloading state: ") + jobStatusWord(status));
    if (cancel) logLine(LogLevel::Info, "[mgmt] 다운로드 취소 요청: %s", modelId.c_str());
    else logLine(LogLevel::Info, "[mgmt] 다운로드 일시정지 요청: %s", modelId.c_str());
}

}  // namespace ostrel
