// Instances on disk: the one owner of the registry "nuvik.json" in DIR_NUVIK (the listed ids in
// creation order) and of each instance's folder with its "properties.json". No other code
// opens them.
//
// The store's mutex is held for every access to "nuvik.json" and to an instance's
// "properties.json". Lock order: the store's mutex before the model library's; never together
// with the instance registry's lock or an instance mutex. Writes are atomic replacements
// (writeJsonFile: sorted keys, indent 2), and a registry that exists but cannot be read or
// parsed is never written over. Operations end with InstanceStoreError; the JSON library's
// type error of a request's or an entry's member passes unchanged where the operation says so.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "server/foundation/Json.h"
#include "server/foundation/JsonFields.h"
#include "platform/Mutex.h"
#include "server/foundation/OutcomeError.h"

namespace ostrel {

// The outcomes that end an operation of the store: a kind, and as what() its text in the
// store's words (for a properties file that cannot be read or written, the cause's text).
enum class InstanceStoreOutcome {
    MissingMembers,        // a creation without "nuvikId", "name" or "modelId"
    BadId,                 // an id that is not one plain folder name
    AlreadyExists,         // the id is registered or listed
    RegistryUnreadable,    // "nuvik.json" or "models.json" cannot be read or parsed
    ModelNotFound,         // the model registry does not list the creation's model
    ModelNotDownloaded,    // the model has no "downloadedAt"
    BadMember,             // a member of the creation request of the wrong type
    TooDeepToStore,        // the document would nest deeper than the reader takes
    PropertiesNotCreated,  // a new instance's "properties.json" could not be written
    NotListed,             // a new instance could not be listed in "nuvik.json"
    RegistryNotUpdated,    // a removal could not update "nuvik.json"; nothing was removed
    FolderNotDeleted,      // a removal could not delete the instance folder
    GenerationRunning,     // a forced removal's generation did not end in time; nothing was removed
    InstanceMissing,       // the instance has no folder (or its id names none)
    PropertiesUnreadable,  // its "properties.json" cannot be read or parsed (the cause)
    PatchNotAnObject,      // a merge patch of the properties that is not an object
    BadPathMember,         // a patch leaves "nuvikId" or "modelId" that is not one folder name
    PropertiesUnwritable,  // the patched properties could not be written (the cause)
};

class InstanceStoreError : public OutcomeError<InstanceStoreOutcome> {
public:
    using Kind = InstanceStoreOutcome;
    using OutcomeError::OutcomeError;
};

// One element of the registry's "nuvikList", as stored.
class InstanceEntry {
public:
    explicit InstanceEntry(Json stored) : stored_(std::move(stored)) {}

    const Json& stored() const { return stored_; }
    bool isObject() const { return stored_.is_object(); }
    // "nuvikId" and "createdAt"; "" when absent. An element that is not an object, or a member
    // that is not text, throws the JSON library's type error.
    std::string id() const;
    std::string createdAt() const;
    // "nuvikId" when it is text, "" when absent, none for any other value. Never throws.
    std::optional<std::string> textId() const;

private:
    Json stored_;
};

// What an instance creation wrote.
struct CreatedInstance {
    std::string nuvikId;
    std::string name;
    std::string description;
    Json properties;
};

// Whether a missing "nuvik.json" is an error or lists nothing.
enum class MissingRegistry { IsAnError, ListsNothing };

class InstanceStore {
public:
    InstanceStore() = default;
    InstanceStore(const InstanceStore&) = delete;
    InstanceStore& operator=(const InstanceStore&) = delete;

    // DIR_NUVIK joined with "nuvik.json".
    std::string registryPath() const;
    // DIR_NUVIK joined with the id; throws std::invalid_argument when the id is not a store
    // entry name (isStoreEntryName: one plain component, never "nuvik.json" itself).
    std::string folderPath(const std::string& nuvikId) const;
    // The instance's "properties.json" as messages name it, also for an id that names no folder.
    std::string propertiesPathText(const std::string& nuvikId) const;

    // Every element of "nuvikList" in file order (none for a null or absent list).
    // RegistryUnreadable, and for a missing file unless it `ListsNothing`.
    std::vector<InstanceEntry> entries(MissingRegistry whenMissing);
    // True when the id may reach the instance's files: a store entry name that the instance
    // registry in memory holds or "nuvik.json" lists (a missing file lists nothing).
    // RegistryUnreadable.
    bool isKnown(const std::string& nuvikId);
    // The instance's properties, parsed (comments allowed). PropertiesUnreadable, or
    // InstanceMissing when there is no folder; what() is the reader's text in both.
    Json properties(const std::string& nuvikId);
    // Merge-patches the properties of an instance that has a folder (a missing file patches
    // {}). InstanceMissing (the id as text), PatchNotAnObject, PropertiesUnreadable (the file
    // stays as it is), BadPathMember, PropertiesUnwritable, TooDeepToStore.
    void patchProperties(const std::string& nuvikId, const Json& patch);

    // Validates a creation request, writes the instance's properties, lists it in "nuvik.json"
    // and registers it (idle, no engine). MissingMembers, BadId and AlreadyExists before any
    // file is read; then RegistryUnreadable, ModelNotFound, ModelNotDownloaded, BadMember,
    // TooDeepToStore, PropertiesNotCreated, NotListed. JSON type errors of the request's
    // members and of the model's entry propagate.
    CreatedInstance create(const Json& request);
    // Unlists the id from "nuvik.json" and removes the instance folder. RegistryNotUpdated when
    // the registry exists but cannot be read, parsed or written (the folder then stays),
    // FolderNotDeleted. A missing registry is only logged.
    void remove(const std::string& nuvikId);
    // Stops a running generation (5 s at most), unloads and unregisters the instance, then
    // removes it as remove does. GenerationRunning when the generation did not end in time
    // (nothing is removed), and the errors of remove.
    void forceRemove(const std::string& nuvikId);

    // Start-up. An empty registry {"nuvikList":[]} when the file is known not to exist.
    RegistryCreation createRegistryIfMissing();
    // Removes what interrupted writes of "nuvik.json" left beside it (removeAtomicLeftovers).
    std::vector<std::filesystem::path> removeRegistryLeftovers();
    // The same for the "properties.json" of every folder directly in DIR_NUVIK.
    std::vector<std::filesystem::path> removePropertiesLeftovers();

private:
    std::string propertiesPath(const std::string& nuvikId) const;
    Json readRegistry(bool missingIsEmpty) OSTREL_REQUIRES(mutex_);
    void writeRegistry(const Json& registry) OSTREL_REQUIRES(mutex_);
    Json readProperties(const std::string& nuvikId) OSTREL_REQUIRES(mutex_);

    Mutex mutex_;
};

// The process-wide store (never destroyed).
InstanceStore& instanceStore();

// The members of a merge patch that name path components ("nuvikId", "modelId") and that the
// patched document holds must be plain path components; the offending member, or empty.
std::string badPathMemberOf(const Json& patch, const Json& patched);

}  // namespace ostrel
