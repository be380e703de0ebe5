// The CUDA runtime, loaded at run time. Without "libcudart.so.12" every query answers
// "none" (an empty optional); nothing links against CUDA.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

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

// One device as the runtime counts it. `info` is empty when its properties cannot be read;
// `memory` is read only when asked for, and only for a device with properties.
struct CudaDevice {
    int index = 0;
    std::optional<GpuDeviceInfo> info;
    std::optional<GpuMemoryInfo> memory;
};

// Reading a device's free memory makes it the current device, which opens a context on it.
enum class CudaMemory { Skipped, Read };

// Every device the runtime counts, in index order; empty when it counts none or cannot count.
std::vector<CudaDevice> cudaDevices(CudaRuntime& cuda, CudaMemory memory = CudaMemory::Skipped);

// The process's CUDA runtime: the one installed with setCudaRuntime, else the real one.
CudaRuntime& cudaRuntime();
// Installs a replacement (tests); nullptr restores the real runtime. Not owned.
void setCudaRuntime(CudaRuntime* replacement);

}  // namespace ostrel::platform
