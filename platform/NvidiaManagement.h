// The NVIDIA management library (NVML), loaded at run time from "libnvidia-ml.so.1". Without
// it (no NVIDIA driver) every query answers "none"; nothing links against it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace ostrel::platform {

struct GpuUtilization {
    int32_t computePercent = 0;  // share of the last sample period a kernel ran, 0..100
    int32_t memoryPercent = 0;   // share of it the memory was read or written, 0..100
};

class NvidiaManagement {
public:
    virtual ~NvidiaManagement() = default;
    // The installed driver's version text (e.g. "550.54.14"); empty without a driver.
    virtual std::string driverVersion() = 0;
    // Utilisation of the device at a PCI bus id as CUDA names it ("0000:01:00.0").
    virtual std::optional<GpuUtilization> utilization(const std::string& pciBusId) = 0;
};

// The process's instance: the one installed with setNvidiaManagement, else the real one.
NvidiaManagement& nvidiaManagement();
// Installs a replacement (tests); nullptr restores the real one. Not owned.
void setNvidiaManagement(NvidiaManagement* replacement);

}  // namespace ostrel::platform
