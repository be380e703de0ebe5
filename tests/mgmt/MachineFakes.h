// Injected machine probes for the status and product report tests: a system probe, a CUDA
// runtime and an NVIDIA management library with figures the test chooses. Each fake is
// installed for the lifetime of its object.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/CudaRuntime.h"
#include "platform/NvidiaManagement.h"
#include "platform/SystemProbe.h"

namespace ostrel::test {

// The ULL suffix makes the shift and later products 64-bit: 16 * kGiB is 17179869184, which a
// 32-bit int could not hold.
inline constexpr uint64_t kGiB = 1ULL << 30;

// The constructor installs the object globally and the destructor sets the probe to nullptr, not
// to whatever was installed before. Fakes of one kind must therefore not be nested: the end of the
// inner one also uninstalls the outer. The getters read the public fields at each call, so a test
// can change a figure halfway through.
class FakeSystemProbe : public platform::SystemProbe {
public:
    FakeSystemProbe() { platform::setSystemProbe(this); }
    ~FakeSystemProbe() override { platform::setSystemProbe(nullptr); }

    int32_t logicalProcessors() override { return processors; }
    std::optional<int32_t> affinityCount() override { return affinity; }
    std::optional<platform::MemoryFigures> memory() override { return memoryFigures; }
    // The path is ignored, so all folders report the same figures.
    std::optional<platform::DiskFigures> diskSpace(const std::string&) override { return disk; }
    std::vector<platform::PciDisplayAdapter> displayAdapters() override { return adapters; }
    platform::OsRelease osRelease() override { return os; }

    int32_t processors = 8;
    // Differs from processors (6 against 8), so a result shows which of the two figures was used.
    std::optional<int32_t> affinity = 6;
    std::optional<platform::MemoryFigures> memoryFigures = platform::MemoryFigures{16 * kGiB, 10 * kGiB, 37};
    std::optional<platform::DiskFigures> disk = platform::DiskFigures{100 * kGiB, 40 * kGiB};
    std::vector<platform::PciDisplayAdapter> adapters;
    platform::OsRelease os{"Linux", "6.1.0-18-amd64", "debian", "12", "Debian GNU/Linux 12 (bookworm)", "Debian GNU/Linux"};
};

struct FakeGpu {
    platform::GpuDeviceInfo info;
    uint64_t freeBytes = 0;
};

class FakeCudaRuntime : public platform::CudaRuntime {
public:
    FakeCudaRuntime() { platform::setCudaRuntime(this); }
    ~FakeCudaRuntime() override { platform::setCudaRuntime(nullptr); }

    // A device with `totalGiB` of memory and the compute capability major.minor.
    void addGpu(const std::string& name, uint64_t totalBytes, int major, int minor, uint64_t freeBytes = 0) {
        FakeGpu gpu;
        gpu.info.name = name;
        // Taken in bytes, so a caller passes a product such as 24 * kGiB.
        gpu.info.totalMemory = totalBytes;
        gpu.info.computeMajor = major;
        gpu.info.computeMinor = minor;
        // Uses the count before the push, in decimal: the first device gets "0000:01:00.0", the
        // second "0000:02:00.0". A test must use this same string as the key in
        // FakeNvidiaManagement::busy to give the device a utilization.
        gpu.info.pciBusId = "0000:0" + std::to_string(gpus.size() + 1) + ":00.0";
        gpu.freeBytes = freeBytes;
        gpus.push_back(gpu);
    }

    std::optional<int> deviceCount() override {
        // A failed count is distinct from an empty list, which returns 0. Only this method looks
        // at countWorks; deviceInfo and memoryInfo keep answering.
        if (!countWorks) return std::nullopt;
        return static_cast<int>(gpus.size());
    }
    std::optional<platform::GpuDeviceInfo> deviceInfo(int index) override {
        // The range check comes before the indexing, since operator[] on a vector does no check of
        // its own.
        if (index < 0 || index >= static_cast<int>(gpus.size())) return std::nullopt;
        return gpus[index].info;
    }
    std::optional<platform::GpuMemoryInfo> memoryInfo(int index) override {
        if (index < 0 || index >= static_cast<int>(gpus.size())) return std::nullopt;
        // Free bytes come first, then the total; a device added without a free figure reports 0
        // free.
        return platform::GpuMemoryInfo{gpus[index].freeBytes, gpus[index].info.totalMemory};
    }
    std::optional<int> driverVersion() override { return driverCuda; }
    std::optional<int> runtimeVersion() override { return runtimeCuda; }

    std::vector<FakeGpu> gpus;
    bool countWorks = true;
    std::optional<int> driverCuda;   // none: no driver
    std::optional<int> runtimeCuda;  // none: no runtime
};

class FakeNvidiaManagement : public platform::NvidiaManagement {
public:
    FakeNvidiaManagement() { platform::setNvidiaManagement(this); }
    ~FakeNvidiaManagement() override { platform::setNvidiaManagement(nullptr); }

    std::string driverVersion() override { return driver; }
    std::optional<platform::GpuUtilization> utilization(const std::string& pciBusId) override {
        // Looks up with find because operator[] would insert an idle entry for an unknown id
        // instead of answering nullopt.
        auto it = busy.find(pciBusId);
        if (it == busy.end()) return std::nullopt;
        return it->second;
    }

    // Stays empty until a test sets it, and driverVersion() then returns the empty string.
    std::string driver;
    std::map<std::string, platform::GpuUtilization> busy;  // by PCI bus id
};

}  // namespace ostrel::test
