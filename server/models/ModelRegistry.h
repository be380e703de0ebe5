// The model library's files: the registry "models.json" in DIR_MODELS (one entry per known
// model) and each model's "properties.json" in its folder.
//
// Both are read whole and written whole (atomically, by writeJsonFile). modelRegistryMutex is
// held for every read and every read-modify-write of the registry and for every write of a
// model's properties; it is never held across a network call, a sleep or a wait, and never
// together with a job table's lock. A registry that exists but cannot be read or parsed is never
// treated as empty: the operation fails and the file stays as it is.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "server/foundation/Json.h"

namespace ostrel {

extern std::mutex modelRegistryMutex;

// DIR_MODELS joined with "models.json".
std::string modelRegistryPath();

// The registry document. A missing file gives {"models":[]} when `missingIsEmpty`, else it
// throws like an unreadable one ("Unable to open file: " + path); text that is not JSON throws
// the parser's error. The caller holds modelRegistryMutex.
Json readModelRegistry(bool missingIsEmpty);
// readModelRegistry with modelRegistryMutex taken and released here.
Json loadModelRegistry(bool missingIsEmpty);
// Writes the document whole (atomic replacement). The caller holds modelRegistryMutex.
void writeModelRegistry(const Json& registry);

// The first element of "models" whose "modelId" (empty when absent) equals the id; none for a
// missing or empty "models". An element that is not an object, or a "modelId" that is not a
// string, throws the JSON library's type error.
const Json* findModelEntry(const Json& registry, const std::string& modelId);
Json* findModelEntry(Json& registry, const std::string& modelId);

// The model's folder: DIR_MODELS joined with modelId when modelId is a store entry name
// (isStoreEntryName) and that is an existing folder, else storagePath unchanged. Never fails.
std::string resolveModelDir(const std::string& modelId, const std::string& storagePath);

// The folder of a registry entry ("modelId", "storagePath"); type errors propagate.
std::string modelDirOf(const Json& entry);

// folder + "/" + filename, or empty when the folder is empty or the file name is not a store
// entry name (so that a name never reaches outside the folder, the root, or the folder's own
// "properties.json").
std::string joinModelFile(const std::string& folder, const std::string& fileName);

// folder joined with "properties.json"; empty for an empty folder.
std::string modelPropertiesPath(const std::string& folder);

// Derived status of an entry: "downloading", "downloaded" or "not_downloaded".
std::string modelStatus(const Json& entry);

// Adds the sizes of a model's files, by name inside the model folder. Names that joinModelFile
// refuses, missing files and folders add nothing; it never fails.
class modelFolderSizeAdder {
public:
    explicit modelFolderSizeAdder(std::string folder) : folder_(std::move(folder)) {}
    void operator()(const std::string& fileName);
    int64_t total() const { return total_; }

private:
    std::string folder_;
    int64_t total_ = 0;
};

// The summed size of an entry's files: the string values of the model properties' "files"
// when that is a non-empty object, else the main file "filename"; 0 when none. The caller
// holds no lock (only the model's own properties file is read).
int64_t modelFileSize(const Json& entry);

}  // namespace ostrel
