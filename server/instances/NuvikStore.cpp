/*
 * Creates, looks up and deletes instances across three places that must agree: the properties
 * file, the list in "nuvik.json" and the registry in memory. Creation fills them in that order, so
 * an id is listed only once its properties exist. Deletion goes the other way: the engine is
 * stopped and the record leaves memory, then the list entry goes, then the folder. The store mutex
 * covers the file steps only; the calls into the memory registry come before it is taken or after
 * it is released, which keeps the two locks apart.
 */
#include "server/instances/NuvikStore.h"

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "server/engines/ModelConfig.h"
#include "server/foundation/Clock.h"
#include "server/foundation/Files.h"
#include "server/foundation/JsonFields.h"
#include "server/foundation/Logger.h"
#include "server/foundation/PathComponent.h"
#include "server/foundation/ServerSettings.h"
#include "server/instances/NuvikConfig.h"
#include "server/instances/NuvikManager.h"
#include "server/models/ModelLibrary.h"
#include "server/models/ModelLibraryError.h"

namespace ostrel {

namespace fs = std::filesystem;

std::mutex nuvikStoreMutex;

namespace {

// Members written for families other than IMAGE and VIDEO, with their defaults.
enum class ParamKind { Int, Double, Bool };
// One table holds three kinds of value, so the fallback is a double for all of them and is
// converted back by kind: an int32 fits a double exactly, and a bool is stored as 1.0 or 0.0 and
// read back with "!= 0".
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

// Leaves `ok` at its default of false, which is what tells a refusal from a success; the id, name
// and properties stay empty.
CreateNuvikResult refuse(int32_t status, const char* code, std::string message) {
    CreateNuvikResult result;
    result.httpStatus = status;
    result.code = code;
    result.message = std::move(message);
    return result;
}

// Elements that are not objects with a text "nuvikId" list no id.
bool isListed(const Json& registry, const std::string& nuvikId) {
    auto list = registry.find("nuvikList");
    if (list == registry.end() || !list->is_array()) return false;
    for (const Json& entry : *list) {
        // For an element that is not an object the iterator is set to the element's own end, so
        // the next test skips it and the scan goes on instead of throwing.
        auto id = entry.is_object() ? entry.find("nuvikId") : entry.end();
        if (id != entry.end() && id->is_string() && id->get_ref<const std::string&>() == nuvikId) return true;
    }
    return false;
}

// The comparison is exact: "image" in lower case would get the parameter table of the other
// families.
bool isMediaFamily(const std::string& familyType) {
    return familyType == "IMAGE" || familyType == "VIDEO";
}

// Media families receive only the members the request has, copied without a type check. Other
// families receive every row of kParams, with the fallback where the request has no value, so
// their file is complete: a request without "top_k" still stores D::topK.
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

}  // namespace

std::string nuvikRegistryPath() {
    return (fs::path(settingsSnapshot().DIR_NUVIK) / "nuvik.json").string();
}

std::string nuvikFolderPath(const std::string& nuvikId) {
    // The check has to come before the join: ".." would climb out of DIR_NUVIK, and an absolute
    // path on the right-hand side would replace it altogether.
    if (!isStoreEntryName(nuvikId)) throw std::invalid_argument("invalid nuvikId (not one folder name): " + nuvikId);
    return (fs::path(settingsSnapshot().DIR_NUVIK) / nuvikId).string();
}

std::string nuvikPropertiesPath(const std::string& nuvikId) {
    return (fs::path(nuvikFolderPath(nuvikId)) / "properties.json").string();
}

Json readNuvikRegistry(bool missingIsEmpty) {
    return readRegistryFile(nuvikRegistryPath(), "nuvikList", missingIsEmpty);
}

void writeNuvikRegistry(const Json& registry) {
    writeJsonFile(nuvikRegistryPath(), registry);
}

Json readNuvikProperties(const std::string& nuvikId) {
    return readJsonFile(nuvikPropertiesPath(nuvikId));
}

bool isKnownNuvik(const std::string& nuvikId) {
    if (!isStoreEntryName(nuvikId)) return false;
    // A hit in memory answers without reading the disk. The registry's own lock is released when
    // find returns, before the store mutex is taken.
    if (nuvikManager && nuvikManager->find(nuvikId)) return true;
    std::lock_guard<std::mutex> storeGuard(nuvikStoreMutex);
    return isListed(readNuvikRegistry(true), nuvikId);
}

// Every check that can refuse the request for its content runs before the first write, except the
// nesting depth, which the write itself reports. The model binding read here serves both the
// stored properties and the configuration in memory.
CreateNuvikResult createNuvik(const Json& request) {
    const std::string nuvikId = stringField(request, "nuvikId");
    const std::string name = stringField(request, "name");
    const std::string modelId = stringField(request, "modelId");
    if (nuvikId.empty() || name.empty() || modelId.empty()) {
        return refuse(400, "bad_request", "nuvikId / name / modelId 는 필수 항목입니다.");
    }
    if (!isStoreEntryName(nuvikId)) {
        return refuse(400, "bad_request",
                      "nuvikId 는 폴더 이름 하나여야 합니다 (\"/\", \"\\\", \":\", \".\", \"..\", \"nuvik.json\", "
                      "\"models.json\", \"properties.json\" 불가): " +
                          nuvikId);
    }
    // An instance registered in memory but not listed (the file was edited meanwhile) keeps
    // its properties: refused before anything is written.
    if (nuvikManager && nuvikManager->find(nuvikId)) {
        return refuse(409, "nuvik_already_exists", "이미 존재하는 nuvikId: " + nuvikId);
    }

    // Declared outside the locked block because the registration in memory, which runs after the
    // store mutex is released, still needs both.
    Json properties;
    ModelBinding model;
    {
        // Held from reading the list to writing it back. If it were released in between, two
        // requests with the same id could both find it unlisted, or one could overwrite the entry
        // the other had just added.
        std::lock_guard<std::mutex> storeGuard(nuvikStoreMutex);
        Json registry;
        try {
            registry = readNuvikRegistry(true);
        } catch (const std::exception& e) {
            return refuse(500, "internal_error", e.what());
        }
        if (isListed(registry, nuvikId)) {
            return refuse(409, "nuvik_already_exists", "이미 존재하는 nuvikId: " + nuvikId);
        }

        // The entry's type errors pass unchanged.
        std::optional<ModelEntry> entry;
        try {
            entry = modelLibrary().find(modelId);
        } catch (const ModelLibraryError& e) {
            return refuse(500, "internal_error", e.what());
        }
        if (!entry) return refuse(404, "model_not_found", "등록되지 않은 modelId: " + modelId);
        if (!entry->hasDownloadedAt()) {
            return refuse(409, "model_not_downloaded", "모델이 다운로드되지 않았습니다: " + modelId);
        }

        model = bindModelEntry(*entry);
        // Not fatal: creation goes on with the fallback binding, so the properties are then built
        // with the kParams table.
        if (!model.propertiesRead) {
            logLine(LogLevel::Warn, "[nuvik] model properties.json 읽기 실패: %s → assembler=default, familyType=LLM",
                    modelId.c_str());
        }

        properties = buildProperties(request, nuvikId, name, modelId, model.familyType);
        auto multimodal = request.find("multimodal");
        // An explicit null is not a boolean and is refused too; only an absent member gives the
        // default, true.
        if (multimodal != request.end() && !multimodal->is_boolean()) {
            return refuse(400, "bad_request", "\"multimodal\" must be a boolean");
        }
        properties["multimodal"] = multimodal != request.end() ? multimodal->get<bool>() : true;

        try {
            // Written before the list, so a failure here leaves "nuvik.json" as it was. Nesting
            // that is too deep comes from the request's own members, hence 400; other failures are
            // the server's, hence 500.
            writeJsonFile(nuvikPropertiesPath(nuvikId), properties);
        } catch (const JsonTooDeepToStore& e) {
            return refuse(400, "bad_request", e.what());
        } catch (const std::exception& e) {
            return refuse(500, "internal_error", std::string("properties.json 생성 실패: ") + e.what());
        }

        Json listEntry = {{"createdAt", nowIsoUtc()}, {"nuvikId", nuvikId}};
        // A registry without a list, or with a null one, is accepted: {} becomes
        // {"nuvikList":[{...}]}. Appending at the end keeps the creation order.
        if (!registry.contains("nuvikList") || registry["nuvikList"].is_null()) registry["nuvikList"] = Json::array();
        registry["nuvikList"].push_back(std::move(listEntry));
        try {
            writeNuvikRegistry(registry);
        } catch (const std::exception& e) {
            return refuse(500, "internal_error", std::string("nuvik.json 쓰기 실패: ") + e.what());
        }
    }

    if (nuvikManager) {
        NuvikConfig config = buildNuvikConfig(nuvikId, properties, NuvikConfigMode::Creation, nullptr, &model);
        if (!nuvikManager->add(std::move(config))) {
            return refuse(409, "nuvik_already_exists", "이미 존재하는 nuvikId: " + nuvikId);
        }
    }
    logLine(LogLevel::Info, "[nuvik] 생성: %s (familyType=%s, assembler=%s)", nuvikId.c_str(), model.familyType.c_str(),
            model.assemblerConfig.assembler.c_str());

    CreateNuvikResult result;
    result.ok = true;
    result.nuvikId = nuvikId;
    result.name = name;
    // Has to be read before the next line moves the properties away.
    result.description = properties.value("description", std::string());
    result.properties = std::move(properties);
    return result;
}

// The list is handled first and the folder second, so a registry that cannot be updated leaves the
// files in place. An id that is not listed is no error: its folder is still removed.
bool deleteNuvikConfig(const std::string& nuvikId, std::string& errorText) {
    std::lock_guard<std::mutex> storeGuard(nuvikStoreMutex);
    try {
        std::optional<Json> registry;
        try {
            registry = readNuvikRegistry(false);
        } catch (const std::runtime_error& e) {
            // A registry that is not there lists nothing; anything else stops the deletion.
            std::error_code ec;
            // When exists() itself fails, as on a denied access, nobody can tell whether the file
            // is there, so `ec` counts as present. The rethrow goes to the outer handler, which
            // ends the deletion; otherwise `registry` stays empty and the folder step follows.
            if (fs::exists(nuvikRegistryPath(), ec) || ec) throw;
            logLine(LogLevel::Warn, "[mgmt] nuvik.json 업데이트 실패: %s", e.what());
        }
        if (registry) {
            // On a document without the member, operator[] inserts a null, which is not an array,
            // so nothing is filtered or written.
            Json& list = (*registry)["nuvikList"];
            if (list.is_array()) {
                const size_t before = list.size();
                Json kept = Json::array();
                for (Json& entry : list) {
                    // Drops every entry with the id, duplicates included, and keeps the order of
                    // the rest. Moving entries out does not change the size of `list`, and the
                    // file is rewritten only if the sizes differ: 3 before and 2 kept means a
                    // write, 3 and 3 means none.
                    if (stringField(entry, "nuvikId") != nuvikId) kept.push_back(std::move(entry));
                }
                if (kept.size() != before) {
                    list = std::move(kept);
                    writeNuvikRegistry(*registry);
                }
            }
        }
    } catch (const std::exception& e) {
        logLine(LogLevel::Warn, "[mgmt] nuvik.json 업데이트 실패: %s", e.what());
        errorText = std::string("nuvik.json 업데이트 실패: ") + e.what();
        return false;
    }

    // Such an id has no folder, and nuvikFolderPath would throw for it. Its list entry, if there
    // was one, is already gone, so this counts as success.
    if (!isStoreEntryName(nuvikId)) return true;
    try {
        const fs::path folder = nuvikFolderPath(nuvikId);
        // symlink_status does not follow links, so a link whose target is missing still counts as
        // existing. remove_all then deletes the link itself and not what it points to.
        if (fs::exists(fs::symlink_status(folder))) fs::remove_all(folder);
    } catch (const std::exception& e) {
        errorText = std::string("디렉토리 삭제 실패: ") + e.what();
        return false;
    }
    return true;
}

// The wait for the running generation comes first because it is the step that can call the
// deletion off: on a timeout the record, the list entry and the folder are all untouched.
bool forceDeleteNuvik(const std::string& nuvikId, std::string& errorText) {
    if (nuvikManager) {
        if (std::shared_ptr<Nuvik> nuvik = nuvikManager->find(nuvikId)) {
            StopUnloadNotes notes;
            notes.stopping = [&] {
                logLine(LogLevel::Info, "[mgmt] forceDeleteNuvik: Nuvik[%s] 추론 강제 중단 (종료 대기)", nuvikId.c_str());
            };
            // A run that began after the wait keeps its engine (Reclaimed); it goes with the record.
            if (nuvik->stopAndUnload(LoadWait::Await, notes) == StopUnloadOutcome::TimedOut) {
                errorText = "추론 종료 대기 시간 초과 — 삭제 취소: " + nuvikId;
                logLine(LogLevel::Error, "[mgmt] forceDeleteNuvik: %s", errorText.c_str());
                return false;
            }
        }
        // The result is ignored on purpose: an id that exists only on disk must still reach the
        // file deletion. Removing the record first means that no new lookup in memory finds an
        // instance whose folder is being deleted.
        nuvikManager->remove(nuvikId);
    }
    return deleteNuvikConfig(nuvikId, errorText);
}

}  // namespace ostrel
