// Instances on disk: the registry "nuvik.json" in DIR_NUVIK (the listed ids in creation order)
// and one folder per instance with its "properties.json" and its files folder.
//
// nuvikStoreMutex is held for every access to "nuvik.json" and every read-modify-write of an
// instance's "properties.json". Lock order: nuvikStoreMutex before the model library's; never
// together with the instance registry's lock or an instance mutex. Writes are atomic
// replacements, and a registry that exists but cannot be read or parsed is never written over.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "server/foundation/Json.h"

namespace ostrel {

extern std::mutex nuvikStoreMutex;

// DIR_NUVIK joined with "nuvik.json".
std::string nuvikRegistryPath();
// DIR_NUVIK joined with the id; throws std::invalid_argument when the id is not a store entry
// name (isStoreEntryName: one plain component, never "nuvik.json" itself).
std::string nuvikFolderPath(const std::string& nuvikId);
// The instance folder joined with "properties.json"; the same refusal.
std::string nuvikPropertiesPath(const std::string& nuvikId);

// The registry document; the caller holds nuvikStoreMutex. A missing file gives
// {"nuvikList":[]} when `missingIsEmpty`, else it throws; a file that cannot be read or is not
// a JSON object with an array "nuvikList" (or none) throws.
Json readNuvikRegistry(bool missingIsEmpty);
void writeNuvikRegistry(const Json& registry);

// The instance's properties file, parsed (comments allowed); throws when unreadable.
Json readNuvikProperties(const std::string& nuvikId);

// True when the id may reach the instance's files: a store entry name that the instance
// registry in memory holds or "nuvik.json" lists (a missing file lists nothing). Takes
// nuvikStoreMutex for the read; throws when the file exists but cannot be read or parsed.
bool isKnownNuvik(const std::string& nuvikId);

struct CreateNuvikResult {
    bool ok = false;
    std::string nuvikId;
    std::string name;
    std::string description;
    Json properties;
    int32_t httpStatus = 500;
    std::string code;
    std::string message;
};

// Validates a creation request, writes the instance's properties, lists it in "nuvik.json"
// and registers it (idle, no engine). Refusals come back in the result; JSON type errors of
// the request's members propagate.
CreateNuvikResult createNuvik(const Json& request);

// Unlists the id from "nuvik.json" and removes the instance folder. False with errorText
// when the registry exists but cannot be read, parsed or written (the folder then stays), or
// when the folder cannot be removed. A missing registry is only logged.
bool deleteNuvikConfig(const std::string& nuvikId, std::string& errorText);

// Stops a running generation (5 s at most), unloads and unregisters the instance, then
// deletes it as deleteNuvikConfig does. False with errorText when the generation did not end
// in time (nothing is removed) or the deletion failed.
bool forceDeleteNuvik(const std::string& nuvikId, std::string& errorText);

}  // namespace ostrel
