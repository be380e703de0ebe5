// The once-per-process start of the llama.cpp and ggml backends.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace ostrel {

// One device of the loaded ggml backends.
struct BackendDevice {
    std::string name;
    std::string description;
    int32_t type = 0;  // ggml's device type: 0 CPU, 1 GPU, higher values other kinds
};

inline constexpr int32_t kBackendDeviceCpu = 0;
inline constexpr int32_t kBackendDeviceGpu = 1;
inline constexpr int32_t kBackendDeviceIntegratedGpu = 2;

// Loads every ggml backend, initialises llama.cpp and writes the development banner to
// standard error, once per process; concurrent callers wait for the first.
void ensureLlamaBackend();

// The backend devices in ggml's index order; starts the backends first (ensureLlamaBackend).
std::vector<BackendDevice> listBackendDevices();
// Whether any of them is a GPU (dedicated or integrated).
bool hasGpuBackendDevice();
// Whether the linked ggml carries a GPU backend (its Vulkan backend), whether or not that
// backend found a device.
bool hasGpuBackendLibrary();

}  // namespace ostrel
