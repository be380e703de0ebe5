/*
 * Finds models in the registry document, works out where their folders and files lie, and derives
 * their status and size from what is recorded and what is on disk. The registry path is built
 * afresh from the settings at each use, and a caller that holds modelRegistryMutex throughout
 * makes a read, a change and a write one step. A size lookup runs from entry to folder to
 * properties file, and falls back to the main file when the properties name none.
 */
#include "server/models/ModelRegistry.h"

#include <sys/stat.h>

#include <filesystem>
#include <system_error>

#include "server/foundation/Files.h"
#include "server/foundation/JsonFields.h"
#include "server/foundation/PathComponent.h"
#include "server/foundation/ServerSettings.h"

namespace ostrel {

namespace fs = std::filesystem;

std::mutex modelRegistryMutex;

std::string modelRegistryPath() {
    return (fs::path(settingsSnapshot().DIR_MODELS) / "models.json").string();
}

Json readModelRegistry(bool missingIsEmpty) {
    return readRegistryFile(modelRegistryPath(), "models", missingIsEmpty);
}

// Not for a caller that already holds the mutex: std::mutex is not recursive, so such a caller
// uses readModelRegistry.
Json loadModelRegistry(bool missingIsEmpty) {
    std::lock_guard<std::mutex> guard(modelRegistryMutex);
    return readModelRegistry(missingIsEmpty);
}

void writeModelRegistry(const Json& registry) {
    writeJsonFile(modelRegistryPath(), registry);
}

const Json* findModelEntry(const Json& registry, const std::string& modelId) {
    if (!registry.is_object()) return nullptr;
    auto models = registry.find("models");
    if (models == registry.end() || !models->is_array()) return nullptr;
    for (const Json& entry : *models) {
        if (entry.value("modelId", std::string()) == modelId) return &entry;
    }
    return nullptr;
}

Json* findModelEntry(Json& registry, const std::string& modelId) {
    // The cast is sound because the registry passed in is not const.
    return const_cast<Json*>(findModelEntry(static_cast<const Json&>(registry), modelId));
}

std::string resolveModelDir(const std::string& modelId, const std::string& storagePath) {
    if (!isStoreEntryName(modelId)) return storagePath;
    fs::path candidate = fs::path(settingsSnapshot().DIR_MODELS) / modelId;
    std::error_code ec;
    // With the error code, a folder that cannot be examined leads to storagePath instead of an
    // exception.
    if (fs::is_directory(candidate, ec) && !ec) return candidate.string();
    return storagePath;
}

std::string modelDirOf(const Json& entry) {
    return resolveModelDir(entry.value("modelId", std::string()), entry.value("storagePath", std::string()));
}

std::string joinModelFile(const std::string& folder, const std::string& fileName) {
    if (folder.empty() || !isStoreEntryName(fileName)) return {};
    return folder + "/" + fileName;
}

std::string modelPropertiesPath(const std::string& folder) {
    if (folder.empty()) return {};
    return (fs::path(folder) / "properties.json").string();
}

std::string modelStatus(const Json& entry) {
    auto downloading = entry.find("downloading");
    // The flag wins over downloadedAt, so a model being fetched again shows as downloading; a flag
    // that is not a boolean counts as unset.
    if (downloading != entry.end() && downloading->is_boolean() && downloading->get<bool>()) return "downloading";
    auto at = entry.find("downloadedAt");
    if (at != entry.end() && at->is_string()) {
        const std::string& text = at->get_ref<const std::string&>();
        // The text "null" counts as no date, like an empty one.
        if (!text.empty() && text != "null") return "downloaded";
    }
    return "not_downloaded";
}

void modelFolderSizeAdder::operator()(const std::string& fileName) {
    const std::string path = joinModelFile(folder_, fileName);
    if (path.empty()) return;
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return;
    total_ += static_cast<int64_t>(info.st_size);
}

int64_t modelFileSize(const Json& entry) {
    const std::string folder = modelDirOf(entry);
    if (folder.empty()) return 0;
    modelFolderSizeAdder adder(folder);
    bool fed = false;
    try {
        Json properties = readJsonFile(modelPropertiesPath(folder));
        auto files = properties.is_object() ? properties.find("files") : properties.end();
        if (properties.is_object() && files != properties.end() && files->is_object() && !files->empty()) {
            for (const auto& item : files->items()) {
                if (!item.value().is_string()) continue;
                adder(item.value().get<std::string>());
                // Set for each name given, even when its file is missing, so that the main file is
                // not counted beside the list. Files of 100 and 20 bytes give 120; a list whose
                // only file is missing gives 0, not the main file's size.
                fed = true;
            }
        }
    } catch (const std::exception&) {
        // A missing or unreadable properties file: the main file decides.
    }
    std::string fileName = entry.value("filename", std::string());
    if (!fed && !fileName.empty()) adder(fileName);
    return adder.total();
}

}  // namespace ostrel
