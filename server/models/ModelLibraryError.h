// The outcomes that end an operation of the model library or of its downloads: a kind, and
// as what() the detail (the id or name it is about, or the text of its cause).
#pragma once

#include <string>

#include "server/foundation/Json.h"
#include "server/foundation/OutcomeError.h"

namespace ostrel {

enum class ModelLibraryOutcome {
    NotFound,              // the registry has no entry of the id, or the entry no folder (the id)
    AlreadyRegistered,     // an entry of the id exists (the id)
    RegistryUnreadable,    // "models.json" is missing or cannot be read or parsed (the cause)
    RegistryMalformed,     // an entry has a member of the wrong type (the cause)
    RegistryUnwritable,    // "models.json" could not be written (the cause)
    PropertiesUnreadable,  // a model's "properties.json" cannot be read or parsed (the cause)
    PropertiesUnwritable,  // it could not be written (the cause)
    TooDeepToStore,        // the document would nest deeper than the reader takes (the refusal)
    FilesUndeletable,      // the model folder could not be removed (the cause)
    DownloadNotStopped,    // the model's download did not end in time (the id)
    AlreadyDownloading,    // a download of the model runs
    AlreadyDownloaded,     // the entry has its "downloadedAt"
    CatalogUnavailable,    // the catalog cannot be asked, or its model is unusable (the cause)
    NotInCatalog,          // the catalog does not list the model (the id)
    NoDownloadUrl,         // the catalog model has no "dnUrl"
    BadCatalogFile,        // a catalog file without name or address, or with an unusable name (the name)
    JobNotStarted,         // the download's thread could not start (the cause)
    FolderUnknown,         // the model has no folder to download into (the id)
    DownloadNotFound,      // there is no download record of the model (the id)
    DownloadNotActive,     // the download is neither downloading nor verifying (its status word)
};

class ModelLibraryError : public OutcomeError<ModelLibraryOutcome> {
public:
    using Kind = ModelLibraryOutcome;
    using OutcomeError::OutcomeError;
};

// Runs `step` and returns its result; a failure other than a ModelLibraryError leaves as one
// of `kind` with the failure's text, a document refused as too deep to store as TooDeepToStore.
template <typename Step>
auto failAsModelError(ModelLibraryError::Kind kind, Step&& step) -> decltype(step()) {
    try {
        return step();
    } catch (const ModelLibraryError&) {
        throw;
    } catch (const JsonTooDeepToStore& e) {
        throw ModelLibraryError(ModelLibraryError::Kind::TooDeepToStore, e.what());
    } catch (const std::exception& e) {
        throw ModelLibraryError(kind, e.what());
    }
}

}  // namespace ostrel
