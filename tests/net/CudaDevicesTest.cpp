/*
 * Checks how platform::cudaDevices builds its device list from a runtime's answers, with a
 * scripted runtime instead of real hardware. The fake answers by device index and logs the memory
 * queries, so a test can compare the returned list with the calls behind it. Each test builds its
 * own fake, so every log starts empty.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/CudaRuntime.h"

namespace ostrel {
namespace {

// Three devices; the second has no readable properties. Records which devices had their
// memory read.
class ThreeDevices : public platform::CudaRuntime {
public:
    std::optional<int> count = 3;
    std::vector<int> memoryReads;

    std::optional<int> deviceCount() override { return count; }
    std::optional<platform::GpuDeviceInfo> deviceInfo(int index) override {
        // The unreadable device sits in the middle: if it were dropped from the list, device 2
        // would move to position 1 and the index check would fail.
        if (index == 1) return std::nullopt;
        platform::GpuDeviceInfo info;
        info.name = "GPU " + std::to_string(index);
        info.totalMemory = 8ULL << 30;
        return info;
    }
    std::optional<platform::GpuMemoryInfo> memoryInfo(int index) override {
        memoryReads.push_back(index);
        // Free memory depends on the index, so device 2 reports 2 GiB free of 8 and a reading
        // attached to the wrong device shows up.
        return platform::GpuMemoryInfo{static_cast<uint64_t>(index) << 30, 8ULL << 30};
    }
    std::optional<int> driverVersion() override { return std::nullopt; }
    std::optional<int> runtimeVersion() override { return std::nullopt; }
};

TEST(CudaDevices, EveryCountedDeviceInOrderWithWhatCouldBeRead) {
    ThreeDevices cuda;
    const std::vector<platform::CudaDevice> devices = platform::cudaDevices(cuda, platform::CudaMemory::Read);
    ASSERT_EQ(devices.size(), 3u);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(devices[i].index, i);
    ASSERT_TRUE(devices[0].info && devices[2].info);
    EXPECT_EQ(devices[2].info->name, "GPU 2");
    EXPECT_FALSE(devices[1].info) << "a device without properties keeps its place";
    EXPECT_FALSE(devices[1].memory);
    ASSERT_TRUE(devices[2].memory);
    EXPECT_EQ(devices[2].memory->freeBytes, 2ULL << 30);
    // Index 1 is absent: a device whose properties can't be read is not asked for its memory
    // either.
    EXPECT_EQ(cuda.memoryReads, (std::vector<int>{0, 2}));
}

TEST(CudaDevices, MemoryIsReadOnlyWhenAskedFor) {
    ThreeDevices cuda;
    const std::vector<platform::CudaDevice> devices = platform::cudaDevices(cuda);
    ASSERT_EQ(devices.size(), 3u);
    for (const platform::CudaDevice& d : devices) EXPECT_FALSE(d.memory);
    EXPECT_TRUE(cuda.memoryReads.empty()) << "reading memory opens a context on the device";
}

TEST(CudaDevices, NoneWhenTheCountFailsOrIsZero) {
    // The empty optional is a count that failed, the zero a count that succeeded without devices.
    for (std::optional<int> count : {std::optional<int>(), std::optional<int>(0)}) {
        ThreeDevices cuda;
        cuda.count = count;
        EXPECT_TRUE(platform::cudaDevices(cuda, platform::CudaMemory::Read).empty());
    }
}

}  // namespace
}  // namespace ostrel
