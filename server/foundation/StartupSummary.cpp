#include "server/foundation/StartupSummary.h"

#include "server/foundation/Logger.h"
#include "server/foundation/ServerConf.h"

namespace ostrel {
namespace {

const char* pathKind(const std::string& path) { return isAbsolutePath(path) ? "absolute" : "relative"; }

void logGpus(CudaRuntime& cuda) {
    std::optional<int> count = cuda.deviceCount();
    if (!count || *count <= 0) {
        logLine(3, "[spec] GPU      : none");
        return;
    }
    for (int i = 0; i < *count; ++i) {
        std::optional<GpuDeviceInfo> info = cuda.deviceInfo(i);
        if (!info) {
            logLine(3, "[spec] GPU[%d]   : %s", i, "(properties unavailable)");
            continue;
        }
        logLine(3, "[spec] GPU[%d]   : %s  %.1f GB", i, info->name.c_str(),
                static_cast<double>(info->totalMemory) / (1024.0 * 1024.0 * 1024.0));
    }
}

}  // namespace

void logStartupSummary(const ServerSettings& s, int cpuCores, CudaRuntime& cuda) {
    if (s.developer) {
        logLine(3, "Local Bind : %s:%d", s.SERV_IP.c_str(), s.SERV_PORT);
        logLine(3, "Remote Host: %s:%d", s.RTS_HOST.c_str(), s.rtsPort);
    }
    logLine(3, "ostrel_id: %s", s.OSTREL_ID.c_str());
    logLine(3, "export      : %s", s.OSTREL_EXPORT ? "true" : "false");
    logLine(3, "dir.nuvik : %s (%s)", s.DIR_NUVIK.c_str(), pathKind(s.DIR_NUVIK));
    logLine(3, "dir.models : %s (%s)", s.DIR_MODELS.c_str(), pathKind(s.DIR_MODELS));
    logLine(3, "dir.logs   : %s (%s)", s.DIR_LOGS.c_str(), pathKind(s.DIR_LOGS));
    logLine(3, "%s", "");
    logLine(3, "[spec] CPU cores : %d", cpuCores);
    logGpus(cuda);
    logLine(9, "[main] APP %d-bit build", static_cast<int>(sizeof(void*) * 8));
    logLine(9, "[main] CUDA device count: %d", cuda.deviceCount().value_or(0));
}

}  // namespace ostrel
