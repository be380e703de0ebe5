// GET "/mgmt-api/productInfo": how well this PC can run Ostrel. What is installed (product,
// operating system, GPUs, the inference and runtime libraries), capacity estimates from GPU
// and main memory, a verdict per capability and the diagnostics (ProductDiagnostics.h).
//
// Building the report probes the driver, the CUDA runtime, the display adapters and the
// inference libraries, so it is built once and cached; "refresh=1" in the query rebuilds it.
// A build runs outside the cache's lock and is swapped in whole, so readers never wait for
// a probe; builds run one at a time.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "server/engines/LlamaBackend.h"
#include "server/foundation/Json.h"
#include "server/net/HttpMessages.h"
#include "server/net/HttpRequestHandler.h"

namespace ostrel {

struct OsDescription {
    std::string platform;   // "linux"
    std::string name;       // e.g. "Debian GNU/Linux 12 (bookworm)"
    std::string version;    // VERSION_ID, "0" when unknown
    std::string kernel;     // uname release
    std::string supported;  // "official", "best_effort", "unsupported" or "unknown"
};

struct GraphicsAdapter {
    std::string vendor;  // "nvidia", "amd", "intel" or "other"
    std::string name;
    double memoryGB = 0;
};

struct CudaDeviceFacts {
    std::string name;
    uint64_t totalMemory = 0;
    int32_t major = 0;
    int32_t minor = 0;
};

// Everything a report is built from; gatherProductFacts probes the machine for it.
struct ProductFacts {
    std::string installDir;
    std::string buildDate;
    OsDescription os;
    int32_t runtimeCuda = 0;  // 1000 * major + 10 * minor; 0 when unknown
    int32_t driverCuda = 0;
    std::string driverText;   // the NVIDIA driver's version; empty without one
    std::vector<CudaDeviceFacts> cudaDevices;  // listed only with a driver for CUDA 12.0 or later
    std::vector<GraphicsAdapter> adapters;
    std::vector<BackendDevice> backendDevices;
    bool sdLoaded = false;
    std::string sdError;
    std::string sdCommit;     // the library's own revision text, also when it was refused; empty without one
    std::string opensslVersion;
    std::string cxxRuntimeVersion;
    std::string cxxRuntimePath;
    std::string webKitVersion;
    std::optional<uint64_t> ramBytes;
};

// The operating system as uname and os-release describe it.
OsDescription osInfo();
OsDescription describeOs(const std::string& sysname, const std::string& release, const std::string& id,
                         const std::string& versionId, const std::string& prettyName, const std::string& name);
// Display adapters in bus order, with vendor words.
std::vector<GraphicsAdapter> listDisplayAdapters();
// The NVIDIA driver's version text; empty without a driver.
std::string nvidiaDriverVersion();
// The program's folder and the modification time of its file ("%Y-%m-%d %H:%M", local time);
// both empty when the program's path cannot be read.
void exeBuildInfo(std::string& installDir, std::string& buildDate);
// Space available on the file system of DIR_MODELS in GB; 0 when the query fails.
double modelsDiskFreeGB();

ProductFacts gatherProductFacts();
// The report for the facts: product, os, devices, components, capacity, conclusion,
// diagnostics, criteria.
Json productReportFrom(const ProductFacts& facts);
Json buildProductReport();

// The cached report (built first when refresh is set or nothing is cached) with
// "capacity"."modelsDiskFreeGB" and "capacity"."modelsDir" set for this request.
Json productInfo(bool refresh);

// The router's answer: productInfo with "cpu" = cpuSpecJson().
void handleMgmtProductInfo(HttpRequestHandler& connection, const Request& request, Response& response);

}  // namespace ostrel
