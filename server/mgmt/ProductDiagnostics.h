// The judging half of the product report: the verdict on a CUDA GPU's architecture against
// the GPU code this build carries, the diagnostics (code, level, user-facing text), the three
// capability verdicts of "conclusion" and the published "criteria". Pure rules, no probes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "server/foundation/Json.h"

namespace ostrel {

// The build's CUDA architectures (compute capability x 10), comma-separated.
inline constexpr const char* kCudaArchList = "52,61,70,75,80,86,89,90";
// The driver must support at least CUDA 12.0 (1000 * major + 10 * minor).
inline constexpr int32_t kMinDriverCuda = 12000;
// The first Linux NVIDIA driver with CUDA 12.0.
inline constexpr const char* kMinDriverVersion = "525.60.13";

// kCudaArchList parsed; items that are not decimal integers are skipped.
std::vector<int32_t> supportedCudaArchs();
std::vector<int32_t> parseCudaArchs(const std::string& text);

// "12.4" for 12040; empty for v <= 0.
std::string cudaVersionText(int32_t v);

// "supported", "ptx" or "unsupported" for compute capability cc (major x 10 + minor).
const char* cudaArchSupport(int32_t cc, const std::vector<int32_t>& archs);

// Appends {"code", "level", "message"} to the array `list`.
void diagnosticItem(Json& list, const std::string& code, const std::string& level, const std::string& message);

// The diagnostics, each appended when its condition holds; the report calls them in order.
void addOsDiagnostic(Json& list, const std::string& supportClass, const std::string& osName);
void addDriverDiagnostic(Json& list, int32_t driverCuda, const std::string& driverText);
void addGpuArchDiagnostic(Json& list, const std::string& verdict, const std::string& deviceName, int32_t major,
                          int32_t minor);
void addVendorDiagnostic(Json& list, const std::string& adapterName);
void addGpuBackendDiagnostic(Json& list, bool usableGpu, bool gpuBackend);
void addCpuBackendDiagnostic(Json& list, bool cpuBackend);
void addMediaEngineDiagnostic(Json& list, bool sdLoaded, const std::string& binderError);
void addWebViewDiagnostic(Json& list, const std::string& webViewVersion);

struct CapabilityFlags {
    bool nvidiaGpuSeen = false;  // through CUDA or a display adapter
    bool usableGpu = false;      // a CUDA device whose verdict is not "unsupported"
    int32_t driverCuda = 0;
    bool gpuBackend = false;
    bool cpuBackend = false;
    bool sdLoaded = false;
};

// [{"id":"gpu_inference",..},{"id":"cpu_offload",..},{"id":"image_gen",..}]
Json conclusionJson(const CapabilityFlags& flags);
// {"minDriver", "minDriverCuda", "cudaArchs"}
Json criteriaJson();

}  // namespace ostrel
