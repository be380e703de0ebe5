/*
 * Formats a settings record, the core count and the GPU list as log lines in a fixed order. The
 * settings come from the caller, so no settings lock is taken here. The devices are queried once,
 * and that one list feeds both the GPU lines and the count at the end.
 */
#include "server/foundation/StartupSummary.h"

#include <vector>

#include "server/foundation/Logger.h"
#include "server/foundation/ServerConf.h"

namespace ostrel {
namespace {

const char* pathKind(const std::string& path) { return isAbsolutePath(path) ? "absolute" : "relative"; }

void logGpus(const std::vector<platform::CudaDevice>& devices) {
    if (devices.empty()) {
        logLine(LogLevel::Summary, "[spec] GPU      : none");
        return;
    }
    for (const platform::CudaDevice& d : devices) {
        // A device without readable properties still gets its line, so the GPU lines match the
        // device count logged last.
        if (!d.info) {
            logLine(LogLevel::Summary, "[spec] GPU[%d]   : %s", d.index, "(properties unavailable)");
            continue;
        }
        // totalMemory is divided by 1024 three times: 25769803776 bytes print as "24.0 GB".
        logLine(LogLevel::Summary, "[spec] GPU[%d]   : %s  %.1f GB", d.index, d.info->name.c_str(),
                static_cast<double>(d.info->totalMemory) / (1024.0 * 1024.0 * 1024.0));
    }
}

}  // namespace

void logStartupSummary(const ServerSettings& s, int cpuCores, platform::CudaRuntime& cuda) {
    // Both addresses appear in developer mode only. OSTREL_API_KEY and OSTREL_TOKEN are in the
    // same record, but no line prints them.
    if (s.developer) {
        logLine(LogLevel::Summary, "Local Bind : %s:%d", s.SERV_IP.c_str(), s.SERV_PORT);
        logLine(LogLevel::Summary, "Remote Host: %s:%d", s.RTS_HOST.c_str(), s.rtsPort);
    }
    logLine(LogLevel::Summary, "ostrel_id: %s", s.OSTREL_ID.c_str());
    logLine(LogLevel::Summary, "export      : %s", s.OSTREL_EXPORT ? "true" : "false");
    logLine(LogLevel::Summary, "dir.nuvik : %s (%s)", s.DIR_NUVIK.c_str(), pathKind(s.DIR_NUVIK));
    logLine(LogLevel::Summary, "dir.models : %s (%s)", s.DIR_MODELS.c_str(), pathKind(s.DIR_MODELS));
    logLine(LogLevel::Summary, "dir.logs   : %s (%s)", s.DIR_LOGS.c_str(), pathKind(s.DIR_LOGS));
    logLine(LogLevel::Summary, "%s", "");
    logLine(LogLevel::Summary, "[spec] CPU cores : %d", cpuCores);
    const std::vector<platform::CudaDevice> devices = platform::cudaDevices(cuda);
    logGpus(devices);
    logLine(LogLevel::Debug, "[main] APP %d-bit build", static_cast<int>(sizeof(void*) * 8));
    logLine(LogLevel::Debug, "[main] CUDA device count: %d", static_cast<int>(devices.size()));
}

}  // namespace ostrel
