/*
 * Turns facts passed in as arguments into fixed codes, levels and user-facing text, and keeps no
 * state between calls. Each add function tests its own condition and appends at most one entry to
 * the caller's list, so the entries stand in the order of the calls. addGpuArchDiagnostic expects
 * the word that cudaArchSupport returned. conclusionJson reduces the capability flags to one
 * reason per capability, where an empty reason means available. Several reasons reuse diagnostic
 * codes, so renaming one means changing both places to keep them matching.
 */
#include "server/mgmt/ProductDiagnostics.h"

#include <algorithm>
#include <charconv>

namespace ostrel {
namespace {

// The status follows from the reason alone: empty text gives "ok", anything else "unavailable".
// The reason is dereferenced, so it must not be null.
Json verdict(const char* id, const char* reason) {
    return {{"id", id}, {"status", *reason ? "unavailable" : "ok"}, {"reason", reason}};
}

// The tests run from the most basic cause to the most specific, and the first that holds is
// reported. With a GPU seen and driverCuda 11080, usableGpu is false too, but the answer is
// "driver_cuda_too_old". The last return is reached only when everything but the backend is in
// place.
const char* gpuInferenceReason(const CapabilityFlags& f) {
    if (f.usableGpu && f.driverCuda >= kMinDriverCuda && f.gpuBackend) return "";
    if (!f.nvidiaGpuSeen) return "no_nvidia_gpu";
    if (f.driverCuda <= 0) return "no_nvidia_driver";
    if (f.driverCuda < kMinDriverCuda) return "driver_cuda_too_old";
    if (!f.usableGpu) return "gpu_arch_unsupported";
    return "gpu_backend_not_loaded";
}

}  // namespace

std::vector<int32_t> supportedCudaArchs() { return parseCudaArchs(kCudaArchList); }

std::vector<int32_t> parseCudaArchs(const std::string& text) {
    std::vector<int32_t> out;
    size_t start = 0;
    // The bound is inclusive so that an empty text or a trailing comma yields one last empty item,
    // which is then skipped. After the final item start becomes size + 1 and the loop ends.
    while (start <= text.size()) {
        size_t end = text.find(',', start);
        if (end == std::string::npos) end = text.size();
        const char* first = text.data() + start;
        const char* last = text.data() + end;
        int32_t value = 0;
        auto [ptr, ec] = std::from_chars(first, last, value);
        // The number must fill the whole item: "52,x,61a,70" gives 52 and 70. from_chars skips no
        // leading space, so " 61" is dropped, as is a value too large for int32_t.
        if (ec == std::errc() && ptr == last && first != last) out.push_back(value);
        start = end + 1;
    }
    return out;
}

std::string cudaVersionText(int32_t v) {
    if (v <= 0) return "";
    return std::to_string(v / 1000) + "." + std::to_string((v % 1000) / 10);
}

// A device runs code built for its own major number and an equal or lower minor one. With the list
// in the header, 87 is "supported" through 80, 60 is "unsupported" because 61 is above it, and 100
// is "ptx" because it exceeds the largest entry, 90. An empty list accepts every device.
const char* cudaArchSupport(int32_t cc, const std::vector<int32_t>& archs) {
    if (archs.empty()) return "supported";
    int32_t largest = 0;
    for (int32_t a : archs) {
        largest = std::max(largest, a);
        if (a / 10 == cc / 10 && a <= cc) return "supported";
    }
    return cc > largest ? "ptx" : "unsupported";
}

void diagnosticItem(Json& list, const std::string& code, const std::string& level, const std::string& message) {
    list.push_back({{"code", code}, {"level", level}, {"message", message}});
}

void addOsDiagnostic(Json& list, const std::string& supportClass, const std::string& osName) {
    if (supportClass == "best_effort")
        diagnosticItem(list, "os_best_effort", "warning",
                       osName + " works but is not officially supported. Debian 12 or newer is recommended.");
    else if (supportClass == "unsupported")
        diagnosticItem(list, "os_unsupported", "warning", osName + " is not a supported OS.");
}

// A driver whose version text is known but whose CUDA version is not (driverCuda 0) matches
// neither branch and adds nothing.
void addDriverDiagnostic(Json& list, int32_t driverCuda, const std::string& driverText) {
    if (driverCuda <= 0 && driverText.empty())
        diagnosticItem(list, "no_nvidia_driver", "info", "No NVIDIA driver was found. Ostrel will run on the CPU.");
    else if (driverCuda > 0 && driverCuda < kMinDriverCuda)
        diagnosticItem(list, "driver_cuda_too_old", "warning",
                       "The NVIDIA driver supports CUDA " + cudaVersionText(driverCuda) +
                           " only. Update the NVIDIA driver to " + kMinDriverVersion + " or later to use the GPU.");
}

void addGpuArchDiagnostic(Json& list, const std::string& verdict, const std::string& deviceName, int32_t major,
                          int32_t minor) {
    if (verdict == "ptx")
        diagnosticItem(list, "gpu_arch_ptx", "warning",
                       deviceName + " is newer than this build's GPU code; it runs via PTX JIT (slow first start).");
    else if (verdict == "unsupported")
        diagnosticItem(list, "gpu_arch_unsupported", "error",
                       deviceName + " (compute " + std::to_string(major) + "." + std::to_string(minor) +
                           ") is too old for this build. Maxwell (5.2) or newer is required.");
}

// Appends without a test; the caller decides which adapters deserve the entry.
void addVendorDiagnostic(Json& list, const std::string& adapterName) {
    diagnosticItem(list, "gpu_vendor_unsupported", "info",
                   adapterName + " was detected. Only NVIDIA GPUs are supported.");
}

// Without a usable GPU a missing GPU backend is no problem, so nothing is added.
void addGpuBackendDiagnostic(Json& list, bool usableGpu, bool gpuBackend) {
    if (usableGpu && !gpuBackend)
        diagnosticItem(list, "gpu_backend_not_loaded", "error",
                       "An NVIDIA GPU was found but the llama.cpp CUDA backend (ggml-cuda) did not load. "
                       "Reinstall Ostrel.");
}

void addCpuBackendDiagnostic(Json& list, bool cpuBackend) {
    if (!cpuBackend)
        diagnosticItem(list, "cpu_backend_not_loaded", "error",
                       "The llama.cpp CPU backend (ggml-cpu) did not load. Reinstall Ostrel "
                       "(the C++ runtime libstdc++ may be missing).");
}

void addMediaEngineDiagnostic(Json& list, bool sdLoaded, const std::string& binderError) {
    if (!sdLoaded)
        diagnosticItem(list, "media_engine_not_loaded", "warning", "Image generation is unavailable: " + binderError);
}

void addWebViewDiagnostic(Json& list, const std::string& webViewVersion) {
    if (webViewVersion.empty())
        diagnosticItem(list, "webview2_missing", "warning",
                       "The WebKitGTK runtime was not found. Ostrel windows may not open.");
}

Json conclusionJson(const CapabilityFlags& f) {
    const char* gpu = gpuInferenceReason(f);
    // A missing library is named first; otherwise any GPU reason is folded into one word. With a
    // driver that is too old, "gpu_inference" carries the exact cause and "image_gen" only
    // "gpu_inference_unavailable".
    const char* image = !f.sdLoaded ? "media_engine_not_loaded" : *gpu ? "gpu_inference_unavailable" : "";
    return Json::array({verdict("gpu_inference", gpu), verdict("cpu_offload", f.cpuBackend ? "" : "cpu_backend_not_loaded"),
                        verdict("image_gen", image)});
}

// Publishes the same constants that the verdicts are computed from, so the criteria shown cannot
// drift from the rules applied.
Json criteriaJson() {
    return {{"minDriver", kMinDriverVersion},
            {"minDriverCuda", cudaVersionText(kMinDriverCuda)},
            {"cudaArchs", supportedCudaArchs()}};
}

}  // namespace ostrel
