#include "server/app/AppInit.h"

#include <cstdlib>
#include <exception>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "server/app/HttpServer.h"
#include "server/engines/SdLibrary.h"
#include "server/foundation/Clock.h"
#include "server/foundation/EventManager.h"
#include "server/foundation/Files.h"
#include "server/foundation/JsonFields.h"
#include "server/foundation/Logger.h"
#include "server/foundation/RuntimeProperties.h"
#include "server/foundation/ServerSettings.h"
#include "server/instances/IdleWatcher.h"
#include "server/instances/InstanceStore.h"
#include "server/instances/NuvikConfig.h"
#include "server/instances/NuvikManager.h"
#include "server/models/DownloadRecovery.h"
#include "server/models/ModelLibrary.h"

namespace ostrel {

namespace fs = std::filesystem;

namespace {

constexpr uint64_t kMaxEvents = 500;

const std::string kRule(100, '-');

// Makes sure that the folder exists, creating missing parents too. The setting's key goes into the
// exception text, so that the message names which of the three folders failed.
void ensureWorkingFolder(const char* key, const std::string& folder) {
    std::error_code ec;
    if (fs::is_directory(folder, ec)) {
        logLine(LogLevel::Debug, "[initApp] 디렉토리 확인: %s", folder.c_str());
        return;
    }
    // The probe above may have left an error for a folder that merely does not exist yet; only the
    // creation below should decide the outcome.
    ec.clear();
    // An empty setting gets a definite error here instead of depending on what create_directories
    // makes of an empty path.
    if (folder.empty()) {
        ec = std::make_error_code(std::errc::invalid_argument);
    } else {
        fs::create_directories(folder, ec);
        // Creation may report no error although the path is not a directory, for instance when it
        // names a regular file. The last !ec keeps an error of the probe itself from being
        // replaced by not_a_directory.
        if (!ec && !fs::is_directory(folder, ec) && !ec) ec = std::make_error_code(std::errc::not_a_directory);
    }
    if (ec) {
        throw AppInitException(1104, std::string(key) + " directory creation failed: " + folder + " (" + ec.message() +
                                         ")");
    }
    logLine(LogLevel::Startup, "[initApp] 디렉토리 생성: %s", folder.c_str());
}

// Logs what createRegistryFileIfMissing did for the registry `what` at `path`.
void reportCreation(const std::string& path, const char* what, const RegistryCreation& creation) {
    if (!creation.wasMissing) return;
    logLine(LogLevel::Info, "[initApp] %s 없음 → 빈 파일 생성: %s", what, path.c_str());
    if (!creation.error.empty())
        logLine(LogLevel::Warn, "[initApp] Error loading %s (%s)", path.c_str(), creation.error.c_str());
}

void listModels(const std::string& path) {
    try {
        const std::vector<ModelEntry> models = modelLibrary().startupListing();
        logLine(LogLevel::Debug, "[initApp] 등록된 모델 수: %zu", models.size());
        logLine(LogLevel::Debug, "[initApp] %-38s %-24s %-8s %-10s %s", "modelId", "name", "format", "status", "filename");
        logLine(LogLevel::Debug, "[initApp] %s", kRule.c_str());
        for (const ModelEntry& entry : models) {
            const std::string status = entry.downloading() ? "downloading" : "ready";
            logLine(LogLevel::Debug, "[initApp] %-38s %-24s %-8s %-10s %s", entry.id("-").c_str(),
                    entry.name("-").c_str(), entry.format("-").c_str(), status.c_str(), entry.fileName("-").c_str());
        }
    } catch (const std::exception& e) {
        logLine(LogLevel::Warn, "[initApp] Error loading %s (%s)", path.c_str(), e.what());
    }
}

void logRemoved(const std::vector<fs::path>& removed) {
    for (const fs::path& path : removed)
        logLine(LogLevel::Info, "[initApp] 중단된 쓰기의 임시 파일 삭제: %s", path.c_str());
}

void removeLeftoversOf(const fs::path& file) {
    logRemoved(removeAtomicLeftovers(file));
}

// Temporaries of atomic writes that a killed process left (copies of the runtime properties
// hold the API key and token), in every folder the server writes such files into: "work",
// the two registry folders and their entries' folders, the event log's folder, and the
// folders of registered models outside DIR_MODELS. Only the writer's own temporary names of
// the files written there are removed.
void removeInterruptedWrites(const ServerSettings& settings) {
    InstanceStore& store = instanceStore();
    ModelLibrary& library = modelLibrary();
    removeLeftoversOf(kRuntimePropertiesPath);
    logRemoved(store.removeRegistryLeftovers());
    logRemoved(library.removeRegistryLeftovers());
    removeLeftoversOf(fs::path(settings.DIR_LOGS) / "events.jsonl");
    logRemoved(store.removePropertiesLeftovers());
    const PropertiesLeftovers models = library.removePropertiesLeftovers();
    logRemoved(models.removed);
    if (!models.registryError.empty()) {
        logLine(LogLevel::Debug, "[initApp] models.json 을 읽지 못해 모델 폴더의 임시 파일은 건너뜀: %s",
                models.registryError.c_str());
    }
}

void registerInstance(const std::string& nuvikId) {
    try {
        const Json properties = instanceStore().properties(nuvikId);
        NuvikConfig config = buildNuvikConfig(nuvikId, properties, NuvikConfigMode::Startup);
        logLine(LogLevel::Debug, "[initApp] %-14s %-10s %-38s %s", nuvikId.c_str(), config.type.c_str(),
                stringField(properties, "modelId").c_str(), config.name.c_str());
        bool added = nuvikManager->add(std::move(config));
        logLine(LogLevel::Debug, "[initApp] Nuvik 등록: %s (%s)", nuvikId.c_str(), added ? "성공" : "이미 존재");
    } catch (const std::exception& e) {
        logLine(LogLevel::Warn, "[initApp] Fail to setup nuvik:%s", nuvikId.c_str());
        logLine(LogLevel::Warn, "[initApp] Error loading %s (%s)", instanceStore().propertiesPathText(nuvikId).c_str(),
                e.what());
    }
}

void registerInstances(const std::string& path) {
    std::vector<InstanceEntry> list;
    try {
        list = instanceStore().entries(MissingRegistry::IsAnError);
    } catch (const std::exception& e) {
        logLine(LogLevel::Warn, "[initApp] Error loading %s (%s)", path.c_str(), e.what());
        return;
    }
    logLine(LogLevel::Debug, "[initApp] 등록된 Nuvik 수: %zu", list.size());
    logLine(LogLevel::Debug, "[initApp] %-14s %-10s %-38s %s", "nuvikId", "type", "modelId", "name");
    logLine(LogLevel::Debug, "[initApp] %s", kRule.c_str());
    for (const InstanceEntry& entry : list) {
        std::string nuvikId;
        try {
            nuvikId = entry.id();
        } catch (const std::exception& e) {
            // One bad entry does not keep the ones after it from registering.
            logLine(LogLevel::Warn, "[initApp] Error loading %s (%s)", path.c_str(), e.what());
            continue;
        }
        if (nuvikId.empty()) {
            logLine(LogLevel::Debug, "[initApp] nuvikId 없는 항목 skip");
            continue;
        }
        registerInstance(nuvikId);
    }
}

}  // namespace

// Tells the log and the event list whether the media library is usable. An exception from
// getSdLibrary is reported like a failed load, so the server keeps running without image
// generation.
void reportMediaEngine() {
    bool loaded = false;
    std::string path;
    std::string error;
    try {
        const SdLibrary& library = getSdLibrary();
        loaded = library.loaded;
        path = library.path;
        error = library.error;
    } catch (const std::exception& e) {
        error = e.what();
    }
    if (loaded) {
        logLine(LogLevel::Summary, "[initApp] media engine (sd.cpp) loaded: %s", path.c_str());
        if (eventManager) eventManager->add("info", "system", "server", "Media engine loaded", path);
    } else {
        logLine(LogLevel::Error, "[initApp] media engine (sd.cpp) NOT loaded — image generation is unavailable: %s", error.c_str());
        if (eventManager) eventManager->add("error", "system", "server", "Media engine not loaded", error);
    }
}

void initApp() {
    const ServerSettings settings = settingsSnapshot();

    ensureWorkingFolder("DIR_NUVIK", settings.DIR_NUVIK);
    ensureWorkingFolder("DIR_MODELS", settings.DIR_MODELS);
    ensureWorkingFolder("DIR_LOGS", settings.DIR_LOGS);
    removeInterruptedWrites(settings);

    const std::string modelsPath = modelLibrary().registryPath();
    logLine(LogLevel::Debug, "[initApp] 모델 레지스트리 로드: %s", modelsPath.c_str());
    reportCreation(modelsPath, "models.json", modelLibrary().createRegistryIfMissing());
    listModels(modelsPath);

    recoverInterruptedDownloads();

    const std::string eventsPath = (fs::path(settings.DIR_LOGS) / "events.jsonl").string();
    eventManager = std::make_unique<EventManager>(eventsPath, kMaxEvents);
    logLine(LogLevel::Debug, "[initApp] EventManager 초기화: %s", eventsPath.c_str());

    logLine(LogLevel::Debug, "[initApp] NuvikManager 초기화...");
    nuvikManager = std::make_unique<NuvikManager>();
    nuvikManager->setBaseDir(settings.DIR_NUVIK);

    const std::string nuvikPath = instanceStore().registryPath();
    logLine(LogLevel::Debug, "[initApp] Nuvik 레지스트리 로드: %s", nuvikPath.c_str());
    reportCreation(nuvikPath, "nuvik.json", instanceStore().createRegistryIfMissing());
    registerInstances(nuvikPath);

    startHttpServer(settings.SERV_IP, settings.SERV_PORT);

    serverStarted.store(true);
    serverStartTime.store(nowMs() / 1000);
    logLine(LogLevel::Startup, "[initApp] HTTP 서버 시작 완료 %s:%d", settings.SERV_IP.c_str(), settings.SERV_PORT);

    if (eventManager) {
        eventManager->add("info", "system", "server", "Server started",
                          "bind=" + settings.SERV_IP + ":" + std::to_string(settings.SERV_PORT));
    }

    reportMediaEngine();

    startIdleWatcher();
}

}  // namespace ostrel
