// GET "/mgmt-api/systemStatus": one snapshot of the machine (processor, memory, NVIDIA GPUs,
// the disk of the model library), of the server (state, version, endpoint, uptime, box
// identity, tunnel) and of every registered instance, merged from the registry files and the
// live instance. Nothing is cached and nothing is changed.
//
// The machine figures come from systemProbe(), cudaRuntime() and nvidiaManagement()
// (platform/), which tests replace. Sizes are GB of 2^30 bytes rounded to one decimal.
#pragma once

#include <cstdint>
#include <string>

#include "server/cloud/GatewayStatus.h"
#include "server/foundation/Json.h"
#include "server/foundation/ServerSettings.h"
#include "server/net/HttpMessages.h"
#include "server/net/HttpRequestHandler.h"

namespace ostrel {

// round(x * 10) / 10, halves away from zero.
double roundOneDecimal(double x);
// bytes / 2^30, rounded to one decimal.
double gigabytesOf(uint64_t bytes);
// GB(total) - GB(part), the difference taken before rounding.
double gigabytesDifference(uint64_t total, uint64_t part);

// The probes; none throws.
// {"percent": 0, "coreCount"}
Json cpuUsageJson();
// {"totalGB", "usedGB", "freeGB", "percent"}; zeros when the memory status cannot be read.
Json memoryStatusJson();
// One element per CUDA device: index, name, memory figures, and utilisation from NVML
// ("percent" and "computePercent", 0 without it); [] without devices.
Json gpuUsageJson();
// {"modelDirPath": DIR_MODELS, "totalGB", "usedGB", "freeGB"}; the sizes are the integer 0
// when the space query fails.
Json diskSpaceJson(const std::string& modelDir);
// {"name", "coreCount", "threadCount", "allocatedCoreCount"}
Json cpuSpecJson();
// One element per CUDA device: index, name, memoryTotalGB, driverVersion, cudaVersion.
Json gpuSpecJson();

// "HH:MM:SS" of elapsed seconds (hours take more digits past 99).
std::string formatUptime(int64_t elapsedSeconds);

// The "server" member for the given start time and current time (seconds since 1970).
Json serverStatusJson(const ServerSettings& settings, bool started, int64_t startTime, int64_t now,
                      int32_t gateway);

// The "nuvikList" member: one entry per listed instance, in registry order. Elements that are
// not objects or whose ids are not plain path components are skipped with a warning.
Json nuvikStatusList();

// The whole reply for a request query ("spec" when it holds "include=spec").
Json systemStatusJson(const std::string& query);

void handleMgmtSystemStatus(HttpRequestHandler& connection, const Request& request, Response& response);

}  // namespace ostrel
