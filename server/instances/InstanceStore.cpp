/*
 * Keeps the instances on disk: nuvik.json in DIR_NUVIK lists the ids, and one folder per id holds
 * its properties.json. Both are read and rewritten under mutex_, while the instance manager, which
 * knows the instances in memory, is called outside that lock. Creation writes the properties
 * before the list entry and deletion drops the list entry before the folder, so a step that fails
 * between them leaves an unlisted folder rather than a listed id without files. Expected failures
 * leave as InstanceStoreError, whose Kind names the case.
 */
#include "server/instances/InstanceStore.h"

#include <memory>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "server/engines/ModelConfig.h"
#include "server/foundation/Clock.h"
#include "server/foundation/Files.h"
#include "server/foundation/Logger.h"
#include "server/foundation/MergePatchFile.h"
#include "server/foundation/PathComponent.h"
#include "server/foundation/ServerSettings.h"
#include "server/instances/NuvikConfig.h"
#include "server/instances/NuvikManager.h"
#include "server/models/ModelLibrary.h"
#include "server/models/ModelLibraryError.h"

namespace ostrel {

namespace fs = std::filesystem;

namespace {

using Kind = InstanceStoreError::Kind;

// Members whose values must be usable as one folder name; badPathMemberOf checks them when a patch
// sets them.
constexpr const char* kPathMembers[] = {"nuvikId", "modelId"};

// Members written for families other than IMAGE and VIDEO, with their defaults.
enum class ParamKind { Int, Double, Bool };
// One double holds the default of all three kinds: an Int row is cast back to int32_t and a Bool
// row is true when the value is not 0.
struct ParamRow {
    const char* key;
    ParamKind kind;
    double fallback;
};
using D = ParameterDefaults;
constexpr ParamRow kParams[] = {
    {"n_gpu_layers", ParamKind::Int, D::nGpuLayers},
    {"n_ctx", ParamKind::Int, D::nCtx},
    {"n_predict", ParamKind::Int, D::nPredict},
    {"n_batch", ParamKind::Int, D::nBatch},
    {"n_ubatch", ParamKind::Int, D::nUbatch},
    {"temperature", ParamKind::Double, D::temperature},
    {"top_k", ParamKind::Int, D::topK},
    {"top_p", ParamKind::Double, D::topP},
    {"offload_kv", ParamKind::Bool, D::offloadKv ? 1.0 : 0.0},
    {"repeat_penalty", ParamKind::Double, D::repeatPenalty},
    {"repeat_last_n", ParamKind::Int, D::repeatLastN},
};

// Members copied unchanged for IMAGE and VIDEO, when the request has them.
constexpr const char* kMediaKeys[] = {"offload_to_cpu", "flash_attn", "max_vram", "n_threads",
                                      "width",          "height",     "steps",    "cfg_scale",
                                      "sampler",        "scheduler",  "vae_tiling", "limits"};

// Elements that are not objects with a text "nuvikId" list no id.
bool isListed(const Json& registry, const std::string& nuvikId) {
    auto list = registry.find("nuvikList");
    if (list == registry.end() || !list->is_array()) return false;
    for (const Json& entry : *list) {
        // For an element that is no object the iterator is entry.end() itself, so the test below
        // fails before id is read.
        auto id = entry.is_object() ? entry.find("nuvikId") : entry.end();
        if (id != entry.end() && id->is_string() && id->get_ref<const std::string&>() == nuvikId) return true;
    }
    return false;
}

// The match is exact and case-sensitive: "image" counts as a family with the kParams members.
bool isMediaFamily(const std::string& familyType) {
    return familyType == "IMAGE" || familyType == "VIDEO";
}

// Builds the new properties.json content from the request. A media family gets only the members
// the request has, with no defaults, so an absent "steps" stays absent. Any other family gets a
// value for each kParams row, the default standing in for a missing member.
Json buildProperties(const Json& request, const std::string& nuvikId, const std::string& name,
                     const std::string& modelId, const std::string& familyType) {
    Json properties = Json::object();
    properties["nuvikId"] = nuvikId;
    properties["name"] = name;
    properties["description"] = stringField(request, "description");
    properties["type"] = "local";
    properties["modelId"] = modelId;
    if (isMediaFamily(familyType)) {
        for (const char* key : kMediaKeys) {
            auto it = request.find(key);
            if (it != request.end()) properties[key] = *it;
        }
        return properties;
    }
    for (const ParamRow& row : kParams) {
        switch (row.kind) {
            case ParamKind::Int: properties[row.key] = int32Field(request, row.key, static_cast<int32_t>(row.fallback)); break;
            case ParamKind::Double: properties[row.key] = doubleField(request, row.key, row.fallback); break;
            case ParamKind::Bool: properties[row.key] = boolField(request, row.key, row.fallback != 0); break;
        }
    }
    return properties;
}

[[noreturn]] void refuse(Kind kind, const std::string& text) {
    throw InstanceStoreError(kind, text);
}

// Runs `step`; a failure leaves as an InstanceStoreError of `kind` with `prefix` and its text.
template <typename Step>
auto failAsStoreError(Kind kind, const std::string& prefix, Step&& step) -> decltype(step()) {
    try {
        return step();
    } catch (const InstanceStoreError&) {
        // A failure that already has a kind keeps it and its text; only other exceptions take the
        // kind and prefix given here.
        throw;
    } catch (const std::exception& e) {
        throw InstanceStoreError(kind, prefix + e.what());
    }
}

}  // namespace

std::string InstanceEntry::id() const {
    return stringField(stored_, "nuvikId");
}
std::string InstanceEntry::createdAt() const {
    return stringField(stored_, "createdAt");
}

// Tells three cases apart: an empty text when the element is no object or has no "nuvikId",
// nullopt when the member is there but is not text, else the text. So {} gives "" and {"nuvikId":
// 7} gives nullopt.
std::optional<std::string> InstanceEntry::textId() const {
    if (!stored_.is_object()) return std::string();
    auto id = stored_.find("nuvikId");
    if (id == stored_.end()) return std::string();
    if (!id->is_string()) return std::nullopt;
    return id->get<std::string>();
}

// Returns the name of the first offending member, or an empty text when there is none. Only
// members named in the patch are checked, so a bad value already stored does not block a patch of
// something else. A member that the merge removed is passed over. For example, {"modelId": ""}
// returns "modelId".
std::string badPathMemberOf(const Json& patch, const Json& patched) {
    for (const char* member : kPathMembers) {
        if (!patch.contains(member) || !patched.contains(member)) continue;
        const Json& value = patched[member];
        if (!value.is_string() || !isStoreEntryName(value.get_ref<const std::string&>())) return member;
    }
    return std::string();
}

// The settings are read at each call, so a changed DIR_NUVIK takes effect with the next path
// built.
std::string InstanceStore::registryPath() const {
    return (fs::path(settingsSnapshot().DIR_NUVIK) / "nuvik.json").string();
}

std::string InstanceStore::folderPath(const std::string& nuvikId) const {
    // Must come before the path is joined: fs::path drops its left side when the right one is
    // absolute, and ".." would climb out of DIR_NUVIK. remove() deletes the resulting folder with
    // all its content.
    if (!isStoreEntryName(nuvikId)) throw std::invalid_argument("invalid nuvikId (not one folder name): " + nuvikId);
    return (fs::path(settingsSnapshot().DIR_NUVIK) / nuvikId).string();
}

std::string InstanceStore::propertiesPath(const std::string& nuvikId) const {
    return (fs::path(folderPath(nuvikId)) / "properties.json").string();
}

std::string InstanceStore::propertiesPathText(const std::string& nuvikId) const {
    try {
        return propertiesPath(nuvikId);
    } catch (const std::exception&) {
        // An id that folderPath refuses still yields a text, joined without the check, so this
        // result is for display and not for file access.
        return settingsSnapshot().DIR_NUVIK + "/" + nuvikId + "/properties.json";
    }
}

// Takes no lock itself; the methods here that call it hold mutex_. With missingIsEmpty false, an
// absent file is a failure like any other and leaves as RegistryUnreadable.
Json InstanceStore::readRegistry(bool missingIsEmpty) {
    return failAsStoreError(Kind::RegistryUnreadable, "",
                            [&] { return readRegistryFile(registryPath(), "nuvikList", missingIsEmpty); });
}

void InstanceStore::writeRegistry(const Json& registry) {
    writeJsonFile(registryPath(), registry);
}

Json InstanceStore::readProperties(const std::string& nuvikId) {
    try {
        return readJsonFile(propertiesPath(nuvikId));
    } catch (const std::exception& e) {
        std::error_code ec;
        // The cause is sorted out only after the read failed: with the folder there, the file is
        // at fault, otherwise the instance is missing. isStoreEntryName is asked first because
        // folderPath would throw for a bad id inside this handler.
        const bool folder = isStoreEntryName(nuvikId) && fs::is_directory(folderPath(nuvikId), ec);
        throw InstanceStoreError(folder ? Kind::PropertiesUnreadable : Kind::InstanceMissing, e.what());
    }
}

std::vector<InstanceEntry> InstanceStore::entries(MissingRegistry whenMissing) {
    Json registry;
    {
        // The lock covers only the file read; the parsed registry is local, so its elements can be
        // moved out afterwards without it.
        MutexLock lock(mutex_);
        registry = readRegistry(whenMissing == MissingRegistry::ListsNothing);
    }
    std::vector<InstanceEntry> out;
    auto list = registry.find("nuvikList");
    if (list != registry.end() && list->is_array()) {
        // Elements are taken over unfiltered, even those that are not objects, which is why textId
        // tests for that.
        for (Json& entry : *list) out.emplace_back(std::move(entry));
    }
    return out;
}

bool InstanceStore::isKnown(const std::string& nuvikId) {
    if (!isStoreEntryName(nuvikId)) return false;
    // Memory is asked before the file, so an instance that is running but no longer listed still
    // counts as known, and an unreadable registry does not matter for it.
    if (nuvikManager && nuvikManager->find(nuvikId)) return true;
    MutexLock lock(mutex_);
    return isListed(readRegistry(true), nuvikId);
}

Json InstanceStore::properties(const std::string& nuvikId) {
    MutexLock lock(mutex_);
    return readProperties(nuvikId);
}

// Merges the patch into the stored properties.json; the instance in memory is not touched here. An
// id that is not one folder name leaves as std::invalid_argument from folderPath, not as an
// InstanceStoreError.
void InstanceStore::patchProperties(const std::string& nuvikId, const Json& patch) {
    std::error_code ec;
    if (!fs::is_directory(folderPath(nuvikId), ec)) refuse(Kind::InstanceMissing, nuvikId);
    // Only an object patches into an object: any other body would replace the whole file.
    if (!patch.is_object()) refuse(Kind::PatchNotAnObject, "the merge patch must be a JSON object");
    // Needs both documents: the patch tells which members were set, the merged result holds the
    // values to judge.
    const auto check = [&](const Json& patched) {
        if (const std::string member = badPathMemberOf(patch, patched); !member.empty()) {
            refuse(Kind::BadPathMember,
                   "\"" + member +
                       "\" must be one folder name (not empty, no \"/\", \"\\\", \":\", \".\", \"..\", "
                       "\"nuvik.json\", \"models.json\" or \"properties.json\")");
        }
    };
    // Held over the whole read, merge and write, so that two patches at the same time cannot
    // overwrite each other's change.
    MutexLock lock(mutex_);
    try {
        mergePatchJsonFile(propertiesPath(nuvikId), patch, check);
    } catch (const JsonFileReadError& e) {
        refuse(Kind::PropertiesUnreadable, e.what());
    } catch (const JsonTooDeepToStore& e) {
        refuse(Kind::TooDeepToStore, e.what());
    } catch (const JsonFileWriteError& e) {
        refuse(Kind::PropertiesUnwritable, e.what());
    }
}

// Checks the request and the id, then under the lock checks the list and the model and writes both
// files, and last registers the instance in memory. Each refusal before the first write leaves the
// disk as it was.
CreatedInstance InstanceStore::create(const Json& request) {
    const std::string nuvikId = stringField(request, "nuvikId");
    const std::string name = stringField(request, "name");
    const std::string modelId = stringField(request, "modelId");
    if (nuvikId.empty() || name.empty() || modelId.empty()) {
        refuse(Kind::MissingMembers, "nuvikId / name / modelId 는 필수 항목입니다.");
    }
    if (!isStoreEntryName(nuvikId)) {
        refuse(Kind::BadId,
               "nuvikId 는 폴더 이름 하나여야 합니다 (\"/\", \"\\\", \":\", \".\", \"..\", \"nuvik.json\", "
               "\"models.json\", \"properties.json\" 불가): " +
                   nuvikId);
    }
    // An instance registered in memory but not listed (the file was edited meanwhile) keeps
    // its properties: refused before anything is written.
    if (nuvikManager && nuvikManager->find(nuvikId)) refuse(Kind::AlreadyExists, "이미 존재하는 nuvikId: " + nuvikId);

    // Declared outside the locked block because the in-memory configuration and the result are
    // built from them after the lock is released.
    Json properties;
    ModelBinding model;
    {
        MutexLock lock(mutex_);
        // A missing registry counts as empty here, so the first instance can be created without
        // the file.
        Json registry = readRegistry(true);
        if (isListed(registry, nuvikId)) refuse(Kind::AlreadyExists, "이미 존재하는 nuvikId: " + nuvikId);

        // The entry's type errors pass unchanged.
        std::optional<ModelEntry> entry;
        try {
            entry = modelLibrary().find(modelId);
        } catch (const ModelLibraryError& e) {
            // A model list that cannot be read shares its kind with an unreadable nuvik.json; the
            // text comes from the library.
            refuse(Kind::RegistryUnreadable, e.what());
        }
        if (!entry) refuse(Kind::ModelNotFound, "등록되지 않은 modelId: " + modelId);
        if (!entry->hasDownloadedAt()) refuse(Kind::ModelNotDownloaded, "모델이 다운로드되지 않았습니다: " + modelId);

        model = bindModelEntry(*entry);
        // Unread model properties do not stop the creation; it goes on with the values in the
        // binding and leaves a warning.
        if (!model.propertiesRead) {
            logLine(LogLevel::Warn, "[nuvik] model properties.json 읽기 실패: %s → assembler=default, familyType=LLM",
                    modelId.c_str());
        }

        properties = buildProperties(request, nuvikId, name, modelId, model.familyType);
        auto multimodal = request.find("multimodal");
        // Only an absent member means the default true. An explicit null is present but no
        // boolean, so it is refused like "yes" or 1.
        if (multimodal != request.end() && !multimodal->is_boolean()) {
            refuse(Kind::BadMember, "\"multimodal\" must be a boolean");
        }
        properties["multimodal"] = multimodal != request.end() ? multimodal->get<bool>() : true;

        try {
            // Written before the registry, so that an id is listed only once its properties exist.
            writeJsonFile(propertiesPath(nuvikId), properties);
        } catch (const JsonTooDeepToStore& e) {
            refuse(Kind::TooDeepToStore, e.what());
        } catch (const std::exception& e) {
            refuse(Kind::PropertiesNotCreated, std::string("properties.json 생성 실패: ") + e.what());
        }

        Json listEntry = {{"createdAt", nowIsoUtc()}, {"nuvikId", nuvikId}};
        // A list that is missing or null becomes an empty array before the append; the other
        // members of the registry are kept.
        if (!registry.contains("nuvikList") || registry["nuvikList"].is_null()) registry["nuvikList"] = Json::array();
        registry["nuvikList"].push_back(std::move(listEntry));
        try {
            writeRegistry(registry);
        } catch (const std::exception& e) {
            // The properties file is already on disk at this point and stays there; the id is not
            // listed, so a second attempt passes the list check.
            refuse(Kind::NotListed, std::string("nuvik.json 쓰기 실패: ") + e.what());
        }
    }

    if (nuvikManager) {
        NuvikConfig config = buildNuvikConfig(nuvikId, properties, NuvikConfigMode::Creation, nullptr, &model);
        // A refused add means that the id was registered in memory after the check near the top,
        // which ran without a lock held until here.
        if (!nuvikManager->add(std::move(config))) refuse(Kind::AlreadyExists, "이미 존재하는 nuvikId: " + nuvikId);
    }
    logLine(LogLevel::Info, "[nuvik] 생성: %s (familyType=%s, assembler=%s)", nuvikId.c_str(), model.familyType.c_str(),
            model.assemblerConfig.assembler.c_str());

    CreatedInstance created;
    created.nuvikId = nuvikId;
    created.name = name;
    // Read before the next statement moves the properties away.
    created.description = properties.value("description", std::string());
    created.properties = std::move(properties);
    return created;
}

// Drops the id from nuvik.json first and deletes the folder second, both under one lock. When the
// registry cannot be updated, the folder is left alone, so a listed instance keeps its files.
void InstanceStore::remove(const std::string& nuvikId) {
    MutexLock lock(mutex_);
    try {
        std::optional<Json> registry;
        try {
            // Asks for a missing file to fail, so that the handler below can tell absence from
            // damage and log it; registry then stays empty and only the folder is deleted.
            registry = readRegistry(false);
        } catch (const InstanceStoreError& e) {
            // A registry that is not there lists nothing; anything else stops the deletion.
            std::error_code ec;
            // When the existence check itself fails, ec is set and the file counts as present,
            // which stops the deletion.
            if (fs::exists(registryPath(), ec) || ec) throw;
            logLine(LogLevel::Warn, "[mgmt] nuvik.json 업데이트 실패: %s", e.what());
        }
        if (registry) {
            // A missing member is added as null in memory, fails the array test and is never
            // written back.
            Json& list = (*registry)["nuvikList"];
            if (list.is_array()) {
                const size_t before = list.size();
                Json kept = Json::array();
                for (Json& entry : list) {
                    if (stringField(entry, "nuvikId") != nuvikId) kept.push_back(std::move(entry));
                }
                // The file is rewritten only when something was dropped: with three entries and
                // one match, 2 differs from 3. Duplicate entries of the id go together, and
                // deleting an unlisted id leaves the file untouched.
                if (kept.size() != before) {
                    list = std::move(kept);
                    writeRegistry(*registry);
                }
            }
        }
    } catch (const std::exception& e) {
        logLine(LogLevel::Warn, "[mgmt] nuvik.json 업데이트 실패: %s", e.what());
        refuse(Kind::RegistryNotUpdated, std::string("nuvik.json 업데이트 실패: ") + e.what());
    }

    // An id that is not one folder name can still be cleared from the list, but it has no folder
    // to delete, and folderPath would throw for it.
    if (!isStoreEntryName(nuvikId)) return;
    failAsStoreError(Kind::FolderNotDeleted, "디렉토리 삭제 실패: ", [&] {
        const fs::path folder = folderPath(nuvikId);
        // symlink_status does not follow links, so a dangling link is found too, and remove_all
        // deletes the link rather than its target. A folder already gone is no error.
        if (fs::exists(fs::symlink_status(folder))) fs::remove_all(folder);
    });
}

// Stops the running work and unloads, then takes the instance out of memory, then deletes its
// files. A timeout ends it before anything is removed.
void InstanceStore::forceRemove(const std::string& nuvikId) {
    if (nuvikManager) {
        if (std::shared_ptr<Nuvik> nuvik = nuvikManager->find(nuvikId)) {
            StopUnloadNotes notes;
            notes.stopping = [&] {
                logLine(LogLevel::Info, "[mgmt] forceDeleteNuvik: Nuvik[%s] 추론 강제 중단 (종료 대기)",
                        nuvikId.c_str());
            };
            // A run that began after the wait keeps its engine (Reclaimed); it goes with the record.
            if (nuvik->stopAndUnload(LoadWait::Await, notes) == StopUnloadOutcome::TimedOut) {
                const std::string text = "추론 종료 대기 시간 초과 — 삭제 취소: " + nuvikId;
                logLine(LogLevel::Error, "[mgmt] forceDeleteNuvik: %s", text.c_str());
                refuse(Kind::GenerationRunning, text);
            }
        }
        nuvikManager->remove(nuvikId);
    }
    // remove() locks mutex_ itself, so it must be called without that lock held.
    remove(nuvikId);
}

RegistryCreation InstanceStore::createRegistryIfMissing() {
    MutexLock lock(mutex_);
    return createRegistryFileIfMissing(registryPath(), "nuvikList");
}

std::vector<fs::path> InstanceStore::removeRegistryLeftovers() {
    return removeAtomicLeftovers(registryPath());
}

std::vector<fs::path> InstanceStore::removePropertiesLeftovers() {
    std::vector<fs::path> removed;
    std::error_code ec;
    fs::directory_iterator it(settingsSnapshot().DIR_NUVIK, ec);
    // A DIR_NUVIK that cannot be opened gives an empty result, and an error on the way ends the
    // walk with what was removed so far.
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        std::error_code typeError;
        // Linked folders are skipped, since the link's own type is read, and so is an entry whose
        // type cannot be read.
        if (!fs::is_directory(it->symlink_status(typeError)) || typeError) continue;
        for (fs::path& path : removeAtomicLeftovers(it->path() / "properties.json")) removed.push_back(std::move(path));
    }
    return removed;
}

InstanceStore& instanceStore() {
    // Never deleted, so threads still running while the process exits can go on using the store.
    static auto* store = new InstanceStore();
    return *store;
}

}  // namespace ostrel
