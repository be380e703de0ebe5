#include "server/mgmt/SystemStatus.h"

#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <memory>
#include <optional>
#include <vector>

#include "platform/CudaRuntime.h"
#include "platform/NvidiaManagement.h"
#include "platform/SystemProbe.h"
#include "server/engines/ModelSpec.h"
#include "server/foundation/Clock.h"
#include "server/foundation/Logger.h"
#include "server/foundation/PathComponent.h"
#include "server/foundation/Utf8.h"
#include "server/instances/InstanceStore.h"
#include "server/instances/NuvikManager.h"
#include "server/mgmt/Replies.h"
#include "server/models/ModelLibrary.h"
#include "server/net/RequestKit.h"

namespace ostrel {
namespace {

constexpr double kBytesPerGB = 1024.0 * 1024.0 * 1024.0;

// A value that is not an object, a missing key and a member that is not text all give an empty
// string, so callers need only one empty() test.
std::string stringMember(const Json& object, const char* key) {
    if (!object.is_object()) return "";
    auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : "";
}

// The "name" of the first model registry entry with this modelId; empty when none.
std::string modelNameOf(const std::string& modelId) {
    try {
        if (const std::optional<ModelEntry> entry = modelLibrary().find(modelId)) return entry->name();
    } catch (const std::exception&) {
    }
    return "";
}

// The "n_layer" of the properties in the model's folder DIR_MODELS/<id>; 0 when they cannot
// be read or hold no number.
int64_t modelLayerCount(const std::string& modelId) {
    try {
        ModelLibrary& library = modelLibrary();
        Json props = library.folderProperties(library.storeFolder(modelId));
        auto it = props.find("n_layer");
        if (it != props.end() && it->is_number()) return it->get<int64_t>();
    } catch (const std::exception&) {
    }
    return 0;
}

// Copies the instance's properties into the entry; false when they cannot be read.
bool copyInstanceProperties(const std::string& nuvikId, Json& entry) {
    Json props;
    try {
        props = instanceStore().properties(nuvikId);
    } catch (const std::exception&) {
        return false;
    }
    if (!props.is_object()) return false;
    for (auto it = props.begin(); it != props.end(); ++it) entry[it.key()] = it.value();
    return true;
}

// The live members of an instance held in memory.
void addInstanceFigures(Nuvik& nuvik, Json& entry, std::string& status) {
    // The context and the model specification are requested explicitly, because both are used
    // below for a loaded instance.
    StatusReads reads;
    reads.context = true;
    reads.modelSpec = true;
    const NuvikStatus live = nuvik.status(reads);
    entry["isLoaded"] = live.loaded;
    // Set before the loaded test, so an instance that is in memory without a loaded model still
    // reports its own activity instead of "not_loaded".
    status = live.activity();
    if (!live.loaded) return;
    // With no conversation, the null set by instanceEntry stays in place.
    if (!live.conversationId.empty()) entry["conversationId"] = live.conversationId;
    entry["generationIndex"] = live.generationIndex;
    entry["contextUsed"] = live.context.cellsUsed;
    entry["contextSize"] = live.context.nCtx;
    const ModelSpec& spec = live.modelSpec;
    const LayerDeviceCounts layers = countLayerDevices(spec.layerPlacement);
    // Replaces the layer count taken from the model's properties file with that of the model
    // actually loaded.
    entry["totalLayers"] = spec.nLayer;
    entry["gpuLayersActual"] = layers.gpu;
    entry["gpuLayersUnknown"] = layers.unknown;
    entry["gpuLayersRequested"] = spec.nGpuLayersRequested;
}

Json instanceEntry(const std::string& nuvikId) {
    Json entry = {{"nuvikId", nuvikId}};
    if (!copyInstanceProperties(nuvikId, entry)) entry["name"] = nuvikId;

    const std::string modelId = stringMember(entry, "modelId");
    std::string modelName;
    int64_t layers = 0;
    if (!modelId.empty() && !isStoreEntryName(modelId)) {
        logLine(LogLevel::Warn, "[systemStatus] instance %s names an invalid modelId; model figures left out", nuvikId.c_str());
    } else if (!modelId.empty()) {
        modelName = modelNameOf(modelId);
        layers = modelLayerCount(modelId);
    }
    entry["modelName"] = modelName;
    entry["totalLayers"] = layers;
    entry["contextUsed"] = 0;
    entry["contextSize"] = 0;
    entry["conversationId"] = nullptr;
    entry["generationIndex"] = 0;
    entry["isLoaded"] = false;

    std::string status = "not_loaded";
    std::shared_ptr<Nuvik> nuvik = nuvikManager ? nuvikManager->find(nuvikId) : nullptr;
    if (nuvik) addInstanceFigures(*nuvik, entry, status);
    entry["status"] = status;
    return entry;
}

std::vector<InstanceEntry> registryList() {
    try {
        return instanceStore().entries(MissingRegistry::ListsNothing);
    } catch (const std::exception& e) {
        logLine(LogLevel::Warn, "[systemStatus] nuvik.json unreadable: %s", e.what());
    }
    return {};
}

}  // namespace

double roundOneDecimal(double x) { return std::round(x * 10.0) / 10.0; }

double gigabytesOf(uint64_t bytes) { return roundOneDecimal(static_cast<double>(bytes) / kBytesPerGB); }

// Rounding once matters: 15.96 less 7.94 gives 8.0, whereas rounding both first would give 16.0 -
// 7.9 = 8.1. Both values become doubles before the subtraction, so a part larger than the total
// gives a negative figure and not a huge unsigned one.
double gigabytesDifference(uint64_t total, uint64_t part) {
    return roundOneDecimal(static_cast<double>(total) / kBytesPerGB - static_cast<double>(part) / kBytesPerGB);
}

Json cpuUsageJson() { return {{"percent", 0}, {"coreCount", platform::systemProbe().logicalProcessors()}}; }

// Used memory is the total less the available part. Each figure is rounded by itself, so used and
// free may miss the total by 0.1: 15.96 total with 7.94 available shows 16.0, 8.0 and 7.9.
Json memoryStatusJson() {
    std::optional<platform::MemoryFigures> m = platform::systemProbe().memory();
    if (!m) return {{"totalGB", 0.0}, {"usedGB", 0.0}, {"freeGB", 0.0}, {"percent", 0}};
    return {{"totalGB", gigabytesOf(m->totalBytes)},
            {"usedGB", gigabytesDifference(m->totalBytes, m->availableBytes)},
            {"freeGB", gigabytesOf(m->availableBytes)},
            {"percent", m->loadPercent}};
}

Json gpuUsageJson() {
    Json list = Json::array();
    for (const platform::CudaDevice& d : platform::cudaDevices(platform::cudaRuntime(), platform::CudaMemory::Read)) {
        if (!d.info) continue;
        const platform::GpuMemoryInfo mem = d.memory.value_or(platform::GpuMemoryInfo{});
        const uint64_t used = mem.totalBytes > mem.freeBytes ? mem.totalBytes - mem.freeBytes : 0;
        const int32_t busy =
            platform::nvidiaManagement().utilization(d.info->pciBusId).value_or(platform::GpuUtilization{}).computePercent;
        list.push_back({{"index", d.index},
                        {"name", toValidUtf8(d.info->name)},
                        {"percent", busy},
                        {"computePercent", busy},
                        {"memoryUsedGB", gigabytesDifference(mem.totalBytes, mem.freeBytes)},
                        {"memoryTotalGB", gigabytesOf(mem.totalBytes)},
                        {"memoryFreeGB", gigabytesOf(mem.freeBytes)},
                        {"memoryPercent", mem.totalBytes ? static_cast<int64_t>(used * 100 / mem.totalBytes) : 0}});
    }
    return list;
}

Json diskSpaceJson(const std::string& modelDir) {
    // Starts as the complete failure reply; the sizes are overwritten only when the query
    // succeeds, so the members are the same either way.
    Json out = {{"modelDirPath", toValidUtf8(modelDir)}, {"totalGB", 0}, {"usedGB", 0}, {"freeGB", 0}};
    if (std::optional<platform::DiskFigures> d = platform::systemProbe().diskSpace(modelDir)) {
        out["totalGB"] = gigabytesOf(d->capacityBytes);
        out["usedGB"] = gigabytesDifference(d->capacityBytes, d->availableBytes);
        out["freeGB"] = gigabytesOf(d->availableBytes);
    }
    return out;
}

Json cpuSpecJson() {
    platform::SystemProbe& probe = platform::systemProbe();
    const int32_t logical = probe.logicalProcessors();
    // Cores and threads both show the logical processor count. The allocated count follows the
    // process affinity and falls back to the logical count when that cannot be read.
    return {{"name", "Unknown"},
            {"coreCount", logical},
            {"threadCount", logical},
            {"allocatedCoreCount", probe.affinityCount().value_or(logical)}};
}

Json gpuSpecJson() {
    Json list = Json::array();
    for (const platform::CudaDevice& d : platform::cudaDevices(platform::cudaRuntime())) {
        if (!d.info) continue;
        list.push_back({{"index", d.index},
                        {"name", toValidUtf8(d.info->name)},
                        {"memoryTotalGB", gigabytesOf(d.info->totalMemory)},
                        {"driverVersion", ""},
                        {"cudaVersion", ""}});
    }
    return list;
}

// 3725 seconds give "01:02:05" and 360000 give "100:00:00". Negative input counts as 0, and the
// buffer has room for the hours of the largest 64-bit value.
std::string formatUptime(int64_t elapsed) {
    if (elapsed < 0) elapsed = 0;
    char text[64];
    std::snprintf(text, sizeof text, "%02" PRId64 ":%02" PRId64 ":%02" PRId64, elapsed / 3600, (elapsed % 3600) / 60,
                  elapsed % 60);
    return text;
}

Json serverStatusJson(const ServerSettings& s, bool started, int64_t startTime, int64_t now, int32_t gateway) {
    // A start time of 0 or less gives an uptime of 0. With a start of 1000 and a current time of
    // 4725, the reply holds 3725 and "01:02:05".
    int64_t elapsed = startTime > 0 ? now - startTime : 0;
    if (elapsed < 0) elapsed = 0;  // the wall clock was set back
    return {{"debugBuild", false},
            {"status", started ? "running" : "stopped"},
            {"version", kAppVersion},
            {"endpoint", s.SERV_IP + ":" + std::to_string(s.SERV_PORT)},
            {"uptime", formatUptime(elapsed)},
            {"uptimeSec", elapsed},
            {"ostrelId", toValidUtf8(s.OSTREL_ID)},
            {"gatewayStatus", gatewayStatusName(gateway)}};
}

Json nuvikStatusList() {
    Json list = Json::array();
    const std::vector<InstanceEntry> elements = registryList();
    for (size_t i = 0; i < elements.size(); ++i) {
        const InstanceEntry& element = elements[i];
        if (!element.isObject()) {
            logLine(LogLevel::Warn, "[systemStatus] nuvik.json element %zu is not an object; skipped", i);
            continue;
        }
        const std::optional<std::string> textId = element.textId();
        if (!textId) {
            logLine(LogLevel::Warn, "[systemStatus] nuvik.json element %zu has no text nuvikId; skipped", i);
            continue;
        }
        const std::string& nuvikId = *textId;
        if (nuvikId.empty()) continue;
        if (!isStoreEntryName(nuvikId)) {
            logLine(LogLevel::Warn, "[systemStatus] nuvik.json element %zu names an invalid nuvikId; skipped", i);
            continue;
        }
        try {
            list.push_back(instanceEntry(nuvikId));
        } catch (const std::exception& e) {
            logLine(LogLevel::Warn, "[systemStatus] instance %s skipped: %s", nuvikId.c_str(), e.what());
        }
    }
    return list;
}

Json systemStatusJson(const std::string& query) {
    const ServerSettings s = settingsSnapshot();
    Json reply;
    reply["usage"] = {{"cpu", cpuUsageJson()},
                      {"memory", memoryStatusJson()},
                      {"gpu", gpuUsageJson()},
                      {"storage", diskSpaceJson(s.DIR_MODELS)}};
    // The clock gives milliseconds and is divided down to seconds, the unit serverStatusJson
    // expects for both times.
    reply["server"] = serverStatusJson(s, serverStarted.load(), serverStartTime.load(), nowMs() / 1000,
                                       gatewayStatus.load());
    reply["nuvikList"] = nuvikStatusList();
    // The hardware part is built only on request. It calls the memory and disk probes again
    // instead of reusing the usage figures, so the two parts are separate readings.
    if (queryHas(query, "include", "spec")) {
        reply["spec"] = {{"cpu", cpuSpecJson()},
                         {"memory", {{"totalGB", memoryStatusJson()["totalGB"]}}},
                         {"storage", diskSpaceJson(s.DIR_MODELS)},
                         {"gpu", gpuSpecJson()}};
    }
    return reply;
}

void handleMgmtSystemStatus(HttpRequestHandler& connection, const Request& request, Response& response) {
    sendJson(connection, response, systemStatusJson(request.query));
}

}  // namespace ostrel
