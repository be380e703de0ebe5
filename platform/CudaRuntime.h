// The CUDA runtime, loaded at run time. Without "libcudart.so.12" every query answers
// "none" (an empty optional); nothing links against CUDA.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace ostrel::platform {

struct GpuDeviceInfo {
    std::string name;
    uint64_t totalMemory = 0;  // bytes
    int32_t computeMajor = 0;  // compute capability; 0 when the runtime does not say
    int32_t computeMinor = 0;
    std::string pciBusId;      // "0000:01:00.0"; empty when unknown
};

struct GpuMemoryInfo {
    uint64_t freeBytes = 0;
    uint64_t totalBytes = 0;
};

class CudaRuntime {
public:
    virtual ~CudaRuntime() = default;
    // Number of devices; empty when the runtime is absent or the query fails.
    virtual std::optional<int> deviceCount() = 0;
    virtual std::optional<GpuDeviceInfo> deviceInfo(int index) = 0;
    virtual std::optional<GpuMemoryInfo> memoryInfo(int index) = 0;
    // Versions as CUDA encodes them (1000 * major + 10 * minor).
    virtual std::optional<int> driverVersion() = 0;
    virtual std::optional<int> runtimeVersion() = 0;
};

// The process's CUDA runtime: the one installed with setCudaRuntime, else the real one.
CudaRuntime& cudaRuntime();
// Installs a replacement (tests); nullptr restores the real runtime. Not owned.
void setCudaRuntime(CudaRuntime* replacement);

}  // namespace ostrel::platform
