// The model library: the one owner of the registry "models.json" in DIR_MODELS (one entry per
// known model) and of each model's "properties.json" in its folder. No other code opens them.
//
// Both are read whole and written whole (writeJsonFile: sorted keys, indent 2, atomic
// replacement, never a document nested deeper than the reader takes). The library's mutex is
// held for every read and every read-modify-write of the registry and for every write of a
// model's properties; reads of a model's properties take no lock, since every write replaces
// the file whole. The mutex is never held across a network call, a sleep or a wait, and never
// together with a job table's lock; the instance store's mutex may be held when it is taken.
// A registry that exists but cannot be read or parsed is never treated as empty: the
// operation fails and the file stays as it is. Operations end with ModelLibraryError
// (ModelLibraryError.h); the JSON library's type error of an entry's member passes unchanged
// where the operation says so.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "server/foundation/Json.h"
#include "server/foundation/JsonFields.h"
#include "platform/Mutex.h"

namespace ostrel {

// One element of the registry's "models", as stored. Members are read when asked for; a
// member of the wrong JSON type, or an element that is not an object, throws the JSON
// library's type error, except where noted.
class ModelEntry {
public:
    explicit ModelEntry(Json stored) : stored_(std::move(stored)) {}

    // The element as the file holds it (members of the library and any others).
    const Json& stored() const { return stored_; }

    // "modelId", "name", "format" and "filename"; `whenAbsent` for a missing member.
    std::string id(const std::string& whenAbsent = std::string()) const;
    std::string name(const std::string& whenAbsent = std::string()) const;
    std::string format(const std::string& whenAbsent = std::string()) const;
    std::string fileName(const std::string& whenAbsent = std::string()) const;
    // The model's folder: resolveModelDir of the id and "storagePath".
    std::string folder() const;
    // The folder joined with "filename" (joinModelFile); empty when either is unusable.
    std::string mainFile() const;
    // "downloading"; false when absent.
    bool downloading() const;
    // True when "downloadedAt" is non-empty text. Never throws.
    bool hasDownloadedAt() const;
    // "downloading" (the member is true), "downloaded" ("downloadedAt" is text other than ""
    // and "null") or "not_downloaded". Never throws.
    std::string status() const;

private:
    Json stored_;
};

// The model's folder: DIR_MODELS joined with modelId when modelId is a store entry name
// (isStoreEntryName) and that is an existing folder, else storagePath unchanged. Never fails.
std::string resolveModelDir(const std::string& modelId, const std::string& storagePath);

// folder + "/" + filename, or empty when the folder is empty or the file name is not a store
// entry name (so that a name never reaches outside the folder, the root, or the folder's own
// "properties.json").
std::string joinModelFile(const std::string& folder, const std::string& fileName);

// A model file already on disk, as registerLocal records it.
struct LocalModel {
    std::string modelId;
    std::string name;
    std::string format;
    std::string engineType;
    std::string storagePath;
    std::string fileName;
    std::string downloadedAt;
};

// Where a catalog download goes (registerFromCatalog).
struct CatalogRegistration {
    std::string folder;       // the model's folder; empty when its entry names none
    bool registered = false;  // a new entry was added
    std::string saveError;    // the new entry could not be written: why ("models.json" is as it was)
};

// What start-up's sweep of interrupted writes removed in the model folders.
struct PropertiesLeftovers {
    std::vector<std::filesystem::path> removed;
    std::string registryError;  // the registry could not be read: the registered folders were skipped
};

class ModelLibrary {
public:
    ModelLibrary() = default;
    ModelLibrary(const ModelLibrary&) = delete;
    ModelLibrary& operator=(const ModelLibrary&) = delete;

    // DIR_MODELS joined with "models.json".
    std::string registryPath() const;
    // DIR_MODELS joined with the id; empty when the id is not a store entry name.
    std::string storeFolder(const std::string& modelId) const;

    // Every entry in file order. RegistryUnreadable, also for a missing file.
    std::vector<ModelEntry> entries();
    // The first entry whose "modelId" (empty when absent) is the id; none when the registry
    // lists none. RegistryUnreadable, also for a missing file; an element that is not an
    // object, or a "modelId" that is not text, before the match throws the type error.
    std::optional<ModelEntry> find(const std::string& modelId);
    // The folder of the model's entry: as find, and NotFound when there is no entry or it
    // names no folder (the entry's type errors pass unchanged).
    std::string folderOf(const std::string& modelId);

    // Adds a downloaded entry {"modelId","name","format","engineType","storagePath",
    // "filename","downloading":false,"downloadedAt"}. A missing registry becomes a new one.
    // RegistryUnreadable, AlreadyRegistered, RegistryUnwritable, TooDeepToStore.
    void registerLocal(const LocalModel& model);
    // The folder that a download of the catalog model goes into. A model the registry does not
    // list is added first: {"modelId", the catalog model's description (applyCatalogDescription),
    // "name", "storagePath" DIR_MODELS/<id>, "filename", "downloading":false,
    // "downloadedAt":null}; a missing registry becomes a new one, and a failed write is
    // reported in saveError, not thrown. RegistryUnreadable, RegistryMalformed (a listed
    // entry's members), AlreadyDownloaded.
    CatalogRegistration registerFromCatalog(const std::string& modelId, const std::string& name,
                                            const std::string& fileName, const Json& catalogModel);
    // Replaces the descriptive members of the model's entry by the catalog model's (members
    // it lacks keep the entry's value, else the default) and returns the entry written.
    // RegistryUnreadable, NotFound, RegistryUnwritable, TooDeepToStore.
    ModelEntry describeFromCatalog(const std::string& modelId, const Json& catalogModel);
    // Sets the entry's "downloading" flag; the registry is rewritten also when it lists no
    // such entry. Throws what reading and writing throw.
    void setDownloading(const std::string& modelId, bool downloading);
    // Records the finished download: "downloading" false, "downloadedAt" = `at`. False, with
    // nothing written, when the registry lists no such entry. Throws what reading and writing throw.
    bool markDownloaded(const std::string& modelId, const std::string& at);
    // Clears the "downloading" flag of every entry that has it, handing each such entry to
    // `visit` first, all under the library's lock (a visit reads the disk and logs, nothing
    // more); the registry is written only when one was cleared. RegistryUnreadable (a missing
    // file included), RegistryUnwritable; an entry's type errors and what `visit` throws pass
    // unchanged, and then nothing is written.
    void clearInterruptedDownloads(const std::function<void(const ModelEntry&)>& visit);
    // Removes the first entry of the id. RegistryUnreadable, RegistryMalformed (an element
    // that is not an object before it), RegistryUnwritable, TooDeepToStore.
    void remove(const std::string& modelId);

    // The properties of the model's folder (folderOf). The errors of folderOf, and
    // PropertiesUnreadable (a missing file included).
    Json properties(const std::string& modelId);
    // The "properties.json" of a model folder, parsed (comments allowed). PropertiesUnreadable.
    Json folderProperties(const std::string& folder);
    // Merge-patches the model's properties (a missing file starts as {}) and returns them as
    // written. The errors of folderOf, PropertiesUnreadable (the file stays as it is),
    // PropertiesUnwritable, TooDeepToStore.
    Json patchProperties(const std::string& modelId, const Json& patch);
    // Writes a model folder's properties whole. PropertiesUnwritable, TooDeepToStore.
    void replaceProperties(const std::string& folder, const Json& properties);
    // The summed size of an entry's files: the text values of the properties' "files" when that
    // is a non-empty object, else the main file "filename"; names that joinModelFile refuses,
    // missing files and folders add nothing, and unreadable properties count as none. The
    // entry's type errors pass unchanged.
    int64_t fileSize(const ModelEntry& entry);

    // Start-up. An empty registry {"models":[]} when the file is known not to exist.
    RegistryCreation createRegistryIfMissing();
    // The elements under "models" as start-up lists them: the file read as JSON (comments
    // allowed) and its "models" taken as it is, each value of an object and a lone value
    // counting as one entry. Throws what reading and parsing throw, and the type error of a
    // document that is not an object.
    std::vector<ModelEntry> startupListing();
    // Removes what interrupted writes of "models.json" left beside it (removeAtomicLeftovers).
    std::vector<std::filesystem::path> removeRegistryLeftovers();
    // The same for the "properties.json" of every folder directly in DIR_MODELS, then of the
    // folder of every registered model (a missing registry lists none).
    PropertiesLeftovers removePropertiesLeftovers();

private:
    Json readRegistry(bool missingIsEmpty) OSTREL_REQUIRES(mutex_);
    void writeRegistry(const Json& registry) OSTREL_REQUIRES(mutex_);
    void writeProperties(const std::string& folder, const Json& properties) OSTREL_REQUIRES(mutex_);

    Mutex mutex_;
};

// The process-wide library (never destroyed, so that a download job never outlives it).
ModelLibrary& modelLibrary();

}  // namespace ostrel
