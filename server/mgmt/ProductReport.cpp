#include "server/mgmt/ProductReport.h"

#include <openssl/crypto.h>
#include <sys/stat.h>

#include <cmath>
#include <ctime>
#include <memory>
#include <string_view>

#include "platform/CudaRuntime.h"
#include "platform/ExecutablePath.h"
#include "platform/Mutex.h"
#include "platform/NvidiaManagement.h"
#include "platform/SharedLibraries.h"
#include "platform/SystemProbe.h"
#include "server/engines/LlamaRevision.h"
#include "server/engines/SdLibrary.h"
#include "server/foundation/Logger.h"
#include "server/foundation/ServerSettings.h"
#include "server/foundation/Utf8.h"
#include "server/mgmt/MgmtRouter.h"
#include "server/mgmt/ProductDiagnostics.h"
#include "server/mgmt/Replies.h"
#include "server/mgmt/SystemStatus.h"

namespace ostrel {
namespace {

// The stable-diffusion.cpp revision shown when the library does not name its own: the one
// whose records the program binds, in its short form.
constexpr std::string_view kSdFallbackCommit = std::string_view(SD_CPP_REVISION).substr(0, 7);

// Reads digits up to the first other character: "6.1.0-13" gives 6. Text that is empty or starts
// with something else gives 0.
int leadingNumber(const std::string& text) {
    int value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') break;
        value = value * 10 + (c - '0');
        // Stopping here keeps the next multiplication within int, however long the run of digits
        // is.
        if (value > 1'000'000) break;
    }
    return value;
}

// "22.04" > "12": compares the major number, then the minor one.
bool versionAtLeast(const std::string& version, int major, int minor) {
    const int have = leadingNumber(version);
    if (have != major) return have > major;
    size_t dot = version.find('.');
    // The minor part is read as a number, so "22.04" has minor 4 and "22.10" has minor 10. A
    // version without a dot, such as "12", only satisfies a required minor of 0.
    return dot != std::string::npos ? leadingNumber(version.substr(dot + 1)) >= minor : minor == 0;
}

// Maps PCI vendor ids to the words used in the report. scanDevices compares against "nvidia", so
// that spelling must stay the same in both places.
const char* vendorOf(uint32_t vendorId) {
    switch (vendorId) {
        case 0x10DE: return "nvidia";
        case 0x1002:
        case 0x1022: return "amd";
        case 0x8086: return "intel";
        default: return "other";
    }
}

// trunc(base / perModelGB) when that is above 0, else 0.
int64_t modelsThatFit(double base, double perModelGB) {
    // A negative base is allowed: without usable GPU memory the caller passes -1.5, the quotient
    // is negative and the result is 0.
    const double q = base / perModelGB;
    return q > 0 ? static_cast<int64_t>(std::trunc(q)) : 0;
}

Json productMember(const ProductFacts& f) {
    return {{"name", kProductName},   {"version", kAppVersion},     {"buildConfig", "Release"},
            {"buildDate", f.buildDate}, {"team", kPlatformName}, {"installDir", toValidUtf8(f.installDir)}};
}

Json osMember(const OsDescription& os) {
    return {{"platform", os.platform}, {"name", toValidUtf8(os.name)}, {"version", toValidUtf8(os.version)},
            {"kernel", toValidUtf8(os.kernel)}, {"supported", os.supported}};
}

// Only the version is made valid UTF-8 here, so the id, name and status must already be valid.
// Callers add further members, such as "cudaMax" or "path", to the returned object.
Json component(const char* id, const std::string& name, const std::string& version, const char* status) {
    return {{"id", id}, {"name", name}, {"version", toValidUtf8(version)}, {"status", status}};
}

// What the device pass yields: the list for the report and the totals that later steps need. vram
// sums only devices whose architecture is not "unsupported".
struct DeviceScan {
    Json devices = Json::array();
    bool nvidiaSeen = false;
    bool usableGpu = false;
    double vram = 0;
};

DeviceScan scanDevices(const ProductFacts& f, const std::vector<int32_t>& archs, Json& diagnostics) {
    DeviceScan scan;
    // Applies the same limit as gatherProductFacts, so CUDA devices in the facts are ignored when
    // the driver is too old.
    if (f.driverCuda >= kMinDriverCuda) {
        for (const CudaDeviceFacts& d : f.cudaDevices) {
            scan.nvidiaSeen = true;
            // Compute capability 8.6 becomes 86, the form used in the architecture list.
            const std::string verdict = cudaArchSupport(d.major * 10 + d.minor, archs);
            const double memoryGB = gigabytesOf(d.totalMemory);
            if (verdict != "unsupported") {
                scan.usableGpu = true;
                scan.vram += memoryGB;
            }
            scan.devices.push_back({{"vendor", "nvidia"},
                                    {"name", toValidUtf8(d.name)},
                                    {"memoryGB", memoryGB},
                                    {"computeCap", std::to_string(d.major) + "." + std::to_string(d.minor)},
                                    {"archSupport", verdict},
                                    {"status", verdict == "unsupported" ? "unsupported" : "supported"}});
            addGpuArchDiagnostic(diagnostics, verdict, toValidUtf8(d.name), d.major, d.minor);
        }
    }
    for (const GraphicsAdapter& a : f.adapters) {
        Json element = {{"vendor", a.vendor}, {"name", toValidUtf8(a.name)}, {"memoryGB", a.memoryGB}};
        if (a.vendor == "nvidia") {
            // One NVIDIA entry from either source is enough to skip later NVIDIA adapters. That is
            // why the CUDA devices come first: their cards would otherwise be listed again here.
            // Two NVIDIA adapters with no CUDA device listed give a single "driver_required"
            // element.
            if (scan.nvidiaSeen) continue;
            scan.nvidiaSeen = true;
            element["status"] = "driver_required";
            scan.devices.push_back(element);
            continue;
        }
        element["status"] = "unsupported";
        scan.devices.push_back(element);
        addVendorDiagnostic(diagnostics, toValidUtf8(a.name));
    }
    return scan;
}

// The report cache: the current report, swapped whole; builds run one at a time.
Mutex gCacheMutex;
std::shared_ptr<const Json> gCache OSTREL_GUARDED_BY(gCacheMutex);
uint64_t gCacheGeneration OSTREL_GUARDED_BY(gCacheMutex) = 0;
Mutex gBuildMutex;

}  // namespace

OsDescription describeOs(const std::string& sysname, const std::string& release, const std::string& id,
                         const std::string& versionId, const std::string& prettyName, const std::string& name) {
    OsDescription os;
    os.platform = "linux";
    os.kernel = release;
    os.version = versionId.empty() ? "0" : versionId;
    // The name falls back from the full title to name plus version, then to the uname fields. With
    // no title, "Debian" and "12" give "Debian 12".
    if (!prettyName.empty()) os.name = prettyName;
    else if (!name.empty()) os.name = versionId.empty() ? name : name + " " + versionId;
    else if (!sysname.empty()) os.name = sysname + " " + release;
    else os.name = "Linux";

    // The order matters: a kernel major below 4 is "unsupported" even on a listed distribution,
    // and a release without a leading number counts as 0. Ubuntu 22.04 is passed as 22, 4. Ubuntu
    // 20.04 fails on the major number and becomes "best_effort", as does a missing VERSION_ID.
    if (sysname.empty()) os.supported = "unknown";
    else if (leadingNumber(release) < 4) os.supported = "unsupported";
    else if ((id == "debian" && versionAtLeast(versionId, 12, 0)) || (id == "ubuntu" && versionAtLeast(versionId, 22, 4)))
        os.supported = "official";
    else os.supported = "best_effort";
    return os;
}

OsDescription osInfo() {
    platform::OsRelease r = platform::systemProbe().osRelease();
    return describeOs(r.sysname, r.release, r.id, r.versionId, r.prettyName, r.name);
}

std::vector<GraphicsAdapter> listDisplayAdapters() {
    std::vector<GraphicsAdapter> out;
    for (const platform::PciDisplayAdapter& a : platform::systemProbe().displayAdapters())
        out.push_back({vendorOf(a.vendorId), a.name, gigabytesOf(a.dedicatedMemoryBytes)});
    return out;
}

std::string nvidiaDriverVersion() { return platform::nvidiaManagement().driverVersion(); }

// Fills the outputs step by step, so a failure after the folder is known leaves buildDate as the
// caller set it.
void exeBuildInfo(std::string& installDir, std::string& buildDate) {
    std::string dir = platform::executableDir();
    if (dir.empty()) return;
    installDir = dir;
    struct stat st {};
    if (::stat("/proc/self/exe", &st) != 0) return;
    // localtime_r writes to this local struct, not to a buffer shared between threads.
    std::tm local{};
    if (!::localtime_r(&st.st_mtime, &local)) return;
    char text[32];
    if (std::strftime(text, sizeof text, "%Y-%m-%d %H:%M", &local) > 0) buildDate = text;
}

double modelsDiskFreeGB() {
    std::optional<platform::DiskFigures> d = platform::systemProbe().diskSpace(settingsSnapshot().DIR_MODELS);
    return d ? gigabytesOf(d->availableBytes) : 0.0;
}

ProductFacts gatherProductFacts() {
    ProductFacts f;
    exeBuildInfo(f.installDir, f.buildDate);
    f.os = osInfo();
    platform::CudaRuntime& cuda = platform::cudaRuntime();
    f.runtimeCuda = cuda.runtimeVersion().value_or(0);
    f.driverCuda = cuda.driverVersion().value_or(0);
    f.driverText = nvidiaDriverVersion();
    if (f.driverCuda >= kMinDriverCuda) {
        for (const platform::CudaDevice& d : platform::cudaDevices(cuda)) {
            if (!d.info) continue;
            f.cudaDevices.push_back({d.info->name, d.info->totalMemory, d.info->computeMajor, d.info->computeMinor});
        }
    }
    f.adapters = listDisplayAdapters();
    f.backendDevices = listBackendDevices();
    const SdLibrary& sd = getSdLibrary();
    f.sdLoaded = sd.loaded;
    f.sdError = sd.error;
    f.sdCommit = sd.commit;
    f.opensslVersion = OpenSSL_version(OPENSSL_VERSION);
    f.cxxRuntimePath = platform::loadedLibraryPath("libstdc++.so");
    if (!f.cxxRuntimePath.empty()) f.cxxRuntimeVersion = platform::libraryFileVersion(f.cxxRuntimePath);
    f.webKitVersion = platform::webKitGtkVersion();
    if (std::optional<platform::MemoryFigures> m = platform::systemProbe().memory()) f.ramBytes = m->totalBytes;
    return f;
}

// One diagnostics array is passed through all steps, and the order of the add calls sets its
// order: system, driver, devices, backends, image library, web view.
Json productReportFrom(const ProductFacts& f) {
    Json diagnostics = Json::array();
    const std::vector<int32_t> archs = supportedCudaArchs();
    Json report;
    report["product"] = productMember(f);
    report["os"] = osMember(f.os);
    addOsDiagnostic(diagnostics, f.os.supported, toValidUtf8(f.os.name));

    Json components = Json::array();
    components.push_back(component("cuda_runtime", "CUDA runtime", cudaVersionText(f.runtimeCuda),
                                   f.runtimeCuda > 0 ? "ok" : "error"));
    // Uses the same conditions as addDriverDiagnostic, so status and diagnostic agree. A driver
    // with a version text but no known CUDA version stays "ok".
    const char* driverStatus = "ok";
    if (f.driverCuda > 0 && f.driverCuda < kMinDriverCuda) driverStatus = "warning";
    else if (f.driverCuda <= 0 && f.driverText.empty()) driverStatus = "info";
    addDriverDiagnostic(diagnostics, f.driverCuda, f.driverText);
    Json driver = component("nvidia_driver", "NVIDIA driver", f.driverText, driverStatus);
    driver["cudaMax"] = cudaVersionText(f.driverCuda);
    components.push_back(driver);

    // Must come before the backend checks, which need usableGpu to judge a missing GPU backend.
    DeviceScan scan = scanDevices(f, archs, diagnostics);
    report["devices"] = scan.devices;

    bool gpuBackend = false, cpuBackend = false;
    Json backendList = Json::array();
    for (const BackendDevice& d : f.backendDevices) {
        if (d.type == kBackendDeviceGpu) gpuBackend = true;
        if (d.type == kBackendDeviceCpu) cpuBackend = true;
        backendList.push_back(toValidUtf8(d.name + ": " + d.description));
    }
    // The CPU backend is required in every case, the GPU backend only with a usable GPU. A machine
    // without one is "ok" on the CPU backend alone.
    const bool llamaOk = cpuBackend && !(scan.usableGpu && !gpuBackend);
    Json llama = component("llama_cpp", "llama.cpp", kLlamaRevision, llamaOk ? "ok" : "error");
    llama["devices"] = backendList;
    llama["source"] = kLlamaSourcePackage;
    components.push_back(llama);
    addGpuBackendDiagnostic(diagnostics, scan.usableGpu, gpuBackend);
    addCpuBackendDiagnostic(diagnostics, cpuBackend);

    Json sd = component("sd_cpp", "stable-diffusion.cpp", !f.sdCommit.empty() ? f.sdCommit : std::string(kSdFallbackCommit),
                        f.sdLoaded ? "ok" : "error");
    if (!f.sdLoaded) sd["error"] = toValidUtf8(f.sdError);
    components.push_back(sd);
    addMediaEngineDiagnostic(diagnostics, f.sdLoaded, toValidUtf8(f.sdError));

    components.push_back(component("openssl", "OpenSSL", f.opensslVersion, "ok"));
    // A version that cannot be determined only lowers the status to "info"; no diagnostic is added
    // for it.
    Json cxx = component("vc_runtime", "C++ runtime (libstdc++)", f.cxxRuntimeVersion,
                         f.cxxRuntimeVersion.empty() ? "info" : "ok");
    cxx["path"] = toValidUtf8(f.cxxRuntimePath);
    components.push_back(cxx);
    components.push_back(component("webview2", "WebKitGTK", f.webKitVersion, f.webKitVersion.empty() ? "warning" : "ok"));
    addWebViewDiagnostic(diagnostics, f.webKitVersion);
    report["components"] = components;

    const double ramGB = f.ramBytes ? gigabytesOf(*f.ramBytes) : 0.0;
    // The estimates use the sum before roundOneDecimal. With 8 GB of usable GPU memory, (8 - 1.5)
    // / 1.07 is about 6.07, so "gpu" "q8" is 6; with 16 GB of main memory, 12 / 1.07 is about
    // 11.2, so "cpuOffload" "q8" is 11. Unknown main memory counts as 0 and gives 0 models.
    report["capacity"] = {{"vramGB", roundOneDecimal(scan.vram)},
                          {"ramGB", ramGB},
                          {"estimate",
                           {{"gpu", {{"q8", modelsThatFit(scan.vram - 1.5, 1.07)}, {"q4", modelsThatFit(scan.vram - 1.5, 0.6)}}},
                            {"cpuOffload", {{"q8", modelsThatFit(ramGB * 0.75, 1.07)}, {"q4", modelsThatFit(ramGB * 0.75, 0.6)}}}}}};

    CapabilityFlags flags;
    flags.nvidiaGpuSeen = scan.nvidiaSeen;
    flags.usableGpu = scan.usableGpu;
    flags.driverCuda = f.driverCuda;
    flags.gpuBackend = gpuBackend;
    flags.cpuBackend = cpuBackend;
    flags.sdLoaded = f.sdLoaded;
    report["conclusion"] = conclusionJson(flags);
    // The array is copied into the report, so an entry added after this line would be lost.
    report["diagnostics"] = diagnostics;
    report["criteria"] = criteriaJson();
    return report;
}

Json buildProductReport() { return productReportFrom(gatherProductFacts()); }

Json productInfo(bool refresh) {
    std::shared_ptr<const Json> report;
    uint64_t seen = 0;
    {
        MutexLock lock(gCacheMutex);
        report = gCache;
        seen = gCacheGeneration;
    }
    if (refresh || !report) {
        MutexLock build(gBuildMutex);
        bool builtMeanwhile = false;
        {
            MutexLock lock(gCacheMutex);
            builtMeanwhile = gCacheGeneration != seen;
            if (builtMeanwhile) report = gCache;
        }
        if (!builtMeanwhile) {
            logLine(LogLevel::Info, "[productInfo] 제품 정보/진단 수집 (refresh=%s)", refresh ? "true" : "false");
            auto fresh = std::make_shared<const Json>(buildProductReport());
            MutexLock lock(gCacheMutex);
            gCache = fresh;
            ++gCacheGeneration;
            report = fresh;
        }
    }
    Json result = *report;
    result["capacity"]["modelsDiskFreeGB"] = modelsDiskFreeGB();
    result["capacity"]["modelsDir"] = toValidUtf8(settingsSnapshot().DIR_MODELS);
    return result;
}

void handleMgmtProductInfo(HttpRequestHandler& connection, const Request& request, Response& response) {
    Json report = productInfo(productInfoRefreshRequested(request));
    // Added to the request's own copy, so the CPU data never enters the cache.
    report["cpu"] = cpuSpecJson();
    sendJson(connection, response, report);
}

}  // namespace ostrel
