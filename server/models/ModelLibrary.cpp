/*
 * Changes to the registry follow one path: take mutex_, read the whole document, edit the parsed
 * copy in memory, write it back; a throw before the write leaves the file as it was. Lookups hold
 * the lock only while reading and then work on their own copy. The private read and write helpers
 * expect the lock to be held already, so a method that takes it is called before the lock, not
 * under it. Failures inside failAsModelError get one of the library's error kinds, while JSON type
 * errors raised outside it reach the caller unchanged. Properties are reached through the folder
 * that an entry resolves to.
 */
#include "server/models/ModelLibrary.h"

#include <sys/stat.h>

#include <system_error>
#include <utility>

#include "server/foundation/Files.h"
#include "server/foundation/MergePatchFile.h"
#include "server/foundation/PathComponent.h"
#include "server/foundation/ServerSettings.h"
#include "server/models/ModelCatalog.h"
#include "server/models/ModelLibraryError.h"

namespace ostrel {

namespace fs = std::filesystem;

namespace {

using Kind = ModelLibraryError::Kind;

// folder joined with "properties.json"; empty for an empty folder.
std::string propertiesPathOf(const std::string& folder) {
    // Without this check an empty folder would give the relative path "properties.json", a file in
    // the process's working directory.
    if (folder.empty()) return {};
    return (fs::path(folder) / "properties.json").string();
}

// The result points into `registry`, so it holds only while that document lives and its "models"
// array is not changed. With duplicate ids the first entry wins, and entries after the match are
// not examined.
Json* findIn(Json& registry, const std::string& modelId) {
    auto models = registry.find("models");
    if (models == registry.end() || !models->is_array()) return nullptr;
    for (Json& entry : *models) {
        if (stringField(entry, "modelId") == modelId) return &entry;
    }
    return nullptr;
}

// Adds the sizes of a model's files, by name inside the model folder.
class FolderSizeAdder {
public:
    explicit FolderSizeAdder(std::string folder) : folder_(std::move(folder)) {}
    void operator()(const std::string& fileName) {
        const std::string path = joinModelFile(folder_, fileName);
        if (path.empty()) return;
        struct stat info {};
        // stat follows symbolic links, so a link to a regular file counts with its target's size;
        // a folder of that name adds nothing.
        if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return;
        total_ += static_cast<int64_t>(info.st_size);
    }
    int64_t total() const { return total_; }

private:
    std::string folder_;
    int64_t total_ = 0;
};

void addLeftoversOf(const fs::path& file, std::vector<fs::path>& removed) {
    for (fs::path& path : removeAtomicLeftovers(file)) removed.push_back(std::move(path));
}

}  // namespace

std::string ModelEntry::id(const std::string& whenAbsent) const {
    return stringField(stored_, "modelId", whenAbsent);
}
std::string ModelEntry::name(const std::string& whenAbsent) const {
    return stringField(stored_, "name", whenAbsent);
}
std::string ModelEntry::format(const std::string& whenAbsent) const {
    return stringField(stored_, "format", whenAbsent);
}
std::string ModelEntry::fileName(const std::string& whenAbsent) const {
    return stringField(stored_, "filename", whenAbsent);
}

std::string ModelEntry::folder() const {
    // Resolved anew on each call, so the answer can change once a folder named after the id
    // appears in DIR_MODELS.
    return resolveModelDir(id(), stringField(stored_, "storagePath"));
}

std::string ModelEntry::mainFile() const {
    return joinModelFile(folder(), fileName());
}

bool ModelEntry::downloading() const {
    return boolField(stored_, "downloading", false);
}

bool ModelEntry::hasDownloadedAt() const {
    auto at = stored_.find("downloadedAt");
    // The type is tested before get_ref, which throws on a non-text value; the null that
    // registerFromCatalog stores therefore reads as no date.
    return at != stored_.end() && at->is_string() && !at->get_ref<const std::string&>().empty();
}

// Looks at the members directly instead of calling downloading(), so that a member of the wrong
// type counts as not set rather than throwing. The flag comes first: an entry with "downloading"
// true and a date is "downloading".
std::string ModelEntry::status() const {
    auto downloading = stored_.find("downloading");
    if (downloading != stored_.end() && downloading->is_boolean() && downloading->get<bool>()) return "downloading";
    auto at = stored_.find("downloadedAt");
    if (at != stored_.end() && at->is_string()) {
        const std::string& text = at->get_ref<const std::string&>();
        if (!text.empty() && text != "null") return "downloaded";
    }
    return "not_downloaded";
}

// A folder in DIR_MODELS wins over the stored path. With DIR_MODELS "/m", id "a" and storagePath
// "/old/a", the result is "/m/a" if that folder exists and "/old/a" if not.
std::string resolveModelDir(const std::string& modelId, const std::string& storagePath) {
    if (!isStoreEntryName(modelId)) return storagePath;
    fs::path candidate = fs::path(settingsSnapshot().DIR_MODELS) / modelId;
    std::error_code ec;
    // The error_code overload keeps a failed lookup from throwing; it then counts as no such
    // folder.
    if (fs::is_directory(candidate, ec) && !ec) return candidate.string();
    return storagePath;
}

std::string joinModelFile(const std::string& folder, const std::string& fileName) {
    if (folder.empty() || !isStoreEntryName(fileName)) return {};
    return folder + "/" + fileName;
}

std::string ModelLibrary::registryPath() const {
    return (fs::path(settingsSnapshot().DIR_MODELS) / "models.json").string();
}

// Unlike resolveModelDir this does not ask whether the folder exists, since a new download needs
// the path before anything is there.
std::string ModelLibrary::storeFolder(const std::string& modelId) const {
    if (!isStoreEntryName(modelId)) return {};
    return (fs::path(settingsSnapshot().DIR_MODELS) / modelId).string();
}

// `missingIsEmpty` is true where a first entry may create the registry and where start-up merely
// sweeps; elsewhere a missing file is an error.
Json ModelLibrary::readRegistry(bool missingIsEmpty) {
    return failAsModelError(Kind::RegistryUnreadable,
                            [&] { return readRegistryFile(registryPath(), "models", missingIsEmpty); });
}

void ModelLibrary::writeRegistry(const Json& registry) {
    failAsModelError(Kind::RegistryUnwritable, [&] { writeJsonFile(registryPath(), registry); });
}

void ModelLibrary::writeProperties(const std::string& folder, const Json& properties) {
    failAsModelError(Kind::PropertiesUnwritable, [&] { writeJsonFile(propertiesPathOf(folder), properties); });
}

std::vector<ModelEntry> ModelLibrary::entries() {
    Json registry;
    {
        MutexLock lock(mutex_);
        registry = readRegistry(false);
    }
    std::vector<ModelEntry> out;
    auto models = registry.find("models");
    if (models != registry.end() && models->is_array()) {
        // The elements are moved out, which is fine because the document is a local copy that
        // nothing reads afterwards.
        for (Json& entry : *models) out.emplace_back(std::move(entry));
    }
    return out;
}

std::optional<ModelEntry> ModelLibrary::find(const std::string& modelId) {
    Json registry;
    {
        MutexLock lock(mutex_);
        registry = readRegistry(false);
    }
    if (Json* entry = findIn(registry, modelId)) return ModelEntry(std::move(*entry));
    return std::nullopt;
}

std::string ModelLibrary::folderOf(const std::string& modelId) {
    const std::optional<ModelEntry> entry = find(modelId);
    std::string folder = entry ? entry->folder() : std::string();
    // One test covers both cases: no entry leaves the folder empty, and so does an entry that
    // resolves to no folder.
    if (folder.empty()) throw ModelLibraryError(Kind::NotFound, modelId);
    return folder;
}

void ModelLibrary::registerLocal(const LocalModel& model) {
    const Json entry = {{"modelId", model.modelId},
                        {"name", model.name},
                        {"format", model.format},
                        {"engineType", model.engineType},
                        {"storagePath", model.storagePath},
                        {"filename", model.fileName},
                        {"downloading", false},
                        {"downloadedAt", model.downloadedAt}};
    MutexLock lock(mutex_);
    // Missing: a new registry. Unreadable: refused, so that nothing stored is lost.
    Json registry = readRegistry(true);
    // The check runs under the same lock as the write, so two threads registering one id cannot
    // both find it absent.
    if (findIn(registry, model.modelId)) throw ModelLibraryError(Kind::AlreadyRegistered, model.modelId);
    if (!registry["models"].is_array()) registry["models"] = Json::array();
    registry["models"].push_back(entry);
    writeRegistry(registry);
}

CatalogRegistration ModelLibrary::registerFromCatalog(const std::string& modelId, const std::string& name,
                                                      const std::string& fileName, const Json& catalogModel) {
    CatalogRegistration out;
    MutexLock lock(mutex_);
    Json registry = readRegistry(true);
    if (const Json* listed = failAsModelError(Kind::RegistryMalformed, [&] { return findIn(registry, modelId); })) {
        const ModelEntry entry(*listed);
        // A listed model without a date, such as one whose earlier download stopped, passes this
        // test and gets its folder back; its entry is not rewritten and `registered` stays false.
        if (entry.hasDownloadedAt()) throw ModelLibraryError(Kind::AlreadyDownloaded, modelId);
        out.folder = failAsModelError(Kind::RegistryMalformed, [&] { return entry.folder(); });
        return out;
    }
    out.folder = storeFolder(modelId);
    Json entry = {{"modelId", modelId}};
    // The description is applied before the assignments below, so name, storagePath, filename and
    // the download state given here win over members of the same name that it may set.
    applyCatalogDescription(catalogModel, entry);
    entry["name"] = name;
    entry["storagePath"] = out.folder;
    entry["filename"] = fileName;
    entry["downloading"] = false;
    entry["downloadedAt"] = nullptr;
    if (!registry.contains("models") || !registry["models"].is_array()) registry["models"] = Json::array();
    registry["models"].push_back(std::move(entry));
    // Set before the write and not taken back if that fails, so a caller has to look at saveError
    // as well to know whether the entry is on disk.
    out.registered = true;
    try {
        writeRegistry(registry);
    } catch (const ModelLibraryError& e) {
        // The failure is only noted so that the caller still receives the folder. The entry then
        // exists in no file, and a later markDownloaded for this id returns false unless something
        // else has added it.
        out.saveError = e.what();
    }
    return out;
}

ModelEntry ModelLibrary::describeFromCatalog(const std::string& modelId, const Json& catalogModel) {
    MutexLock lock(mutex_);
    Json registry = readRegistry(false);
    Json* entry = findIn(registry, modelId);
    if (!entry) throw ModelLibraryError(Kind::NotFound, modelId);
    applyCatalogDescription(catalogModel, *entry);
    writeRegistry(registry);
    // The pointer is still valid here, because writing takes the document as const and does not
    // alter it.
    return ModelEntry(*entry);
}

void ModelLibrary::setDownloading(const std::string& modelId, bool downloading) {
    MutexLock lock(mutex_);
    Json registry = readRegistry(false);
    if (Json* entry = findIn(registry, modelId)) (*entry)["downloading"] = downloading;
    writeRegistry(registry);
}

bool ModelLibrary::markDownloaded(const std::string& modelId, const std::string& at) {
    MutexLock lock(mutex_);
    Json registry = readRegistry(false);
    Json* entry = findIn(registry, modelId);
    if (!entry) return false;
    (*entry)["downloading"] = false;
    (*entry)["downloadedAt"] = at;
    writeRegistry(registry);
    return true;
}

void ModelLibrary::clearInterruptedDownloads(const std::function<void(const ModelEntry&)>& visit) {
    MutexLock lock(mutex_);
    Json registry = readRegistry(false);
    bool changed = false;
    auto models = registry.find("models");
    if (models != registry.end() && models->is_array()) {
        for (Json& stored : *models) {
            // `entry` is a copy made before the flag is cleared, so `visit` still sees the entry
            // as downloading.
            const ModelEntry entry(stored);
            if (!entry.downloading()) continue;
            visit(entry);
            stored["downloading"] = false;
            changed = true;
        }
    }
    // Written once after the loop: if `visit` throws at the third entry, the flags cleared for the
    // first two are lost with the local document and stay set in the file.
    if (changed) writeRegistry(registry);
}

void ModelLibrary::remove(const std::string& modelId) {
    MutexLock lock(mutex_);
    Json registry = readRegistry(false);
    failAsModelError(Kind::RegistryMalformed, [&] {
        auto models = registry.find("models");
        if (models == registry.end() || !models->is_array()) return;
        for (auto it = models->begin(); it != models->end(); ++it) {
            if (stringField(*it, "modelId") == modelId) {
                // Erasing invalidates the iterator, so the search must end here. The return leaves
                // only the lambda; the registry is written below in any case, also when no entry
                // matched.
                models->erase(it);
                return;
            }
        }
    });
    writeRegistry(registry);
}

Json ModelLibrary::properties(const std::string& modelId) {
    return folderProperties(folderOf(modelId));
}

Json ModelLibrary::folderProperties(const std::string& folder) {
    return failAsModelError(Kind::PropertiesUnreadable, [&] { return readJsonFile(propertiesPathOf(folder)); });
}

Json ModelLibrary::patchProperties(const std::string& modelId, const Json& patch) {
    // The folder is looked up before the lock is taken, because folderOf goes through find, which
    // takes mutex_ itself.
    const std::string path = propertiesPathOf(folderOf(modelId));
    MutexLock lock(mutex_);
    // Reading and writing happen in one call, so a single kind for failAsModelError would not do;
    // each exception type is mapped to its own kind here. Other exceptions pass unchanged.
    try {
        return mergePatchJsonFile(path, patch);
    } catch (const JsonFileReadError& e) {
        throw ModelLibraryError(Kind::PropertiesUnreadable, e.what());
    } catch (const JsonTooDeepToStore& e) {
        throw ModelLibraryError(Kind::TooDeepToStore, e.what());
    } catch (const JsonFileWriteError& e) {
        throw ModelLibraryError(Kind::PropertiesUnwritable, e.what());
    }
}

void ModelLibrary::replaceProperties(const std::string& folder, const Json& properties) {
    MutexLock lock(mutex_);
    writeProperties(folder, properties);
}

int64_t ModelLibrary::fileSize(const ModelEntry& entry) {
    // Outside the try block below, so type errors of the entry reach the caller instead of being
    // taken for unreadable properties.
    const std::string folder = entry.folder();
    if (folder.empty()) return 0;
    FolderSizeAdder adder(folder);
    bool fed = false;
    try {
        Json properties = folderProperties(folder);
        auto files = properties.is_object() ? properties.find("files") : properties.end();
        // is_object is tested again first, since for other documents `files` is only an end marker
        // that must not be dereferenced.
        if (properties.is_object() && files != properties.end() && files->is_object() && !files->empty()) {
            for (const auto& item : files->items()) {
                if (!item.value().is_string()) continue;
                adder(item.value().get<std::string>());
                // Set for each text value, whether or not the file exists. If "files" names only
                // "x.bin" and that is missing, the result is 0 and the main file is not counted;
                // if no value is text, the main file decides.
                fed = true;
            }
        }
    } catch (const std::exception&) {
        // A missing or unreadable properties file: the main file decides.
    }
    std::string fileName = stringField(entry.stored(), "filename");
    if (!fed && !fileName.empty()) adder(fileName);
    return adder.total();
}

RegistryCreation ModelLibrary::createRegistryIfMissing() {
    MutexLock lock(mutex_);
    return createRegistryFileIfMissing(registryPath(), "models");
}

std::vector<ModelEntry> ModelLibrary::startupListing() {
    Json registry;
    {
        MutexLock lock(mutex_);
        registry = readJsonFile(registryPath());
    }
    std::vector<ModelEntry> out;
    // On an object without "models", the non-const operator[] adds a null member, over which the
    // loop runs zero times.
    for (const Json& entry : registry["models"]) out.emplace_back(entry);
    return out;
}

std::vector<fs::path> ModelLibrary::removeRegistryLeftovers() {
    return removeAtomicLeftovers(registryPath());
}

PropertiesLeftovers ModelLibrary::removePropertiesLeftovers() {
    PropertiesLeftovers out;
    std::error_code ec;
    fs::directory_iterator it(settingsSnapshot().DIR_MODELS, ec);
    // If DIR_MODELS cannot be opened, `ec` is set and the loop does not start; a failed increment
    // ends it the same way. Neither is reported.
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        std::error_code typeError;
        // symlink_status does not follow links, so a link to a folder is passed over in this
        // sweep; it is reached below only if a registered entry resolves to it.
        if (fs::is_directory(it->symlink_status(typeError)) && !typeError)
            addLeftoversOf(it->path() / "properties.json", out.removed);
    }
    // The second pass is for registered folders outside DIR_MODELS, which entries name through
    // "storagePath".
    Json models;
    try {
        MutexLock lock(mutex_);
        models = readRegistry(true).value("models", Json::array());
    } catch (const std::exception& e) {
        // A document that is not an object also ends here, through the type error of value(). What
        // the first pass removed is still returned.
        out.registryError = e.what();
        return out;
    }
    if (!models.is_array()) return out;
    for (const Json& entry : models) {
        try {
            const std::string folder = entry.is_object() ? ModelEntry(entry).folder() : std::string();
            if (!folder.empty()) addLeftoversOf(propertiesPathOf(folder), out.removed);
        } catch (const std::exception&) {
            // an entry whose members have the wrong types names no folder
        }
    }
    return out;
}

ModelLibrary& modelLibrary() {
    // Initialisation of a local static happens once even if several threads make the first call
    // together.
    static auto* library = new ModelLibrary();
    return *library;
}

}  // namespace ostrel
