#include <gtest/gtest.h>

#include "LogCapture.h"
#include "server/foundation/StartupSummary.h"

namespace ostrel {
namespace {

// Answers from the two public fields, so no GPU or driver is needed. An empty count stands for a
// missing runtime and 0 for one without devices. The devices list must be at least as long as the
// count, since at() throws beyond its end.
class FakeCuda : public platform::CudaRuntime {
public:
    std::optional<int> count;
    std::vector<std::optional<platform::GpuDeviceInfo>> devices;
    std::optional<int> deviceCount() override { return count; }
    std::optional<platform::GpuDeviceInfo> deviceInfo(int i) override { return devices.at(static_cast<size_t>(i)); }
    std::optional<platform::GpuMemoryInfo> memoryInfo(int) override { return std::nullopt; }
    std::optional<int> driverVersion() override { return std::nullopt; }
    std::optional<int> runtimeVersion() override { return std::nullopt; }
};

// Builds a log line as it appears in the capture: the colour of its level, the text, the colour
// reset and a line end. The level is an index into the table and must be 0 to 9; the tests use 3
// and 9.
std::string line(int level, const std::string& text) {
    static const char* colours[] = {"", "", "", "\33[1;32m", "", "", "", "", "", "\33[0;36m"};
    return colours[level] + text + "\33[0m\n";
}

TEST(StartupSummary, DeveloperModeWithTwoGpus) {
    test::LogCapture log(9);
    ServerSettings s;
    s.developer = true;
    s.SERV_PORT = 9191;
    s.RTS_HOST = "tunnel.example";
    s.OSTREL_ID = "box-1";
    s.OSTREL_EXPORT = true;
    s.DIR_NUVIK = "/srv/nuvik";
    s.DIR_MODELS = "C:\\models";
    s.DIR_LOGS = "\\logs";
    FakeCuda cuda;
    cuda.count = 2;
    auto device = [](const char* name, uint64_t bytes) {
        platform::GpuDeviceInfo info;
        info.name = name;
        info.totalMemory = bytes;
        return info;
    };
    // Sizes are shown in units of 2^30 bytes with one decimal: 8 << 30 gives 8.0, and 25769803776
    // is 24 units, which with the half unit 1 << 29 gives 24.5.
    cuda.devices = {device("RTX A", 8ULL << 30), device("RTX B", 25769803776ULL + (1ULL << 29))};
    logStartupSummary(s, 12, cuda);
    const std::string want = line(3, "Local Bind : 127.0.0.1:9191") + line(3, "Remote Host: tunnel.example:10815") +
                             line(3, "ostrel_id: box-1") + line(3, "export      : true") +
                             line(3, "dir.nuvik : /srv/nuvik (absolute)") + line(3, "dir.models : C:\\models (absolute)") +
                             line(3, "dir.logs   : \\logs (relative)") + line(3, "") + line(3, "[spec] CPU cores : 12") +
                             line(3, "[spec] GPU[0]   : RTX A  8.0 GB") + line(3, "[spec] GPU[1]   : RTX B  24.5 GB") +
                             line(9, "[main] APP 64-bit build") + line(9, "[main] CUDA device count: 2");
    EXPECT_EQ(log.text(), want);
}

TEST(StartupSummary, NoGpuWhenTheRuntimeIsMissingOrEmpty) {
    for (std::optional<int> count : {std::optional<int>(), std::optional<int>(0)}) {
        // Threshold 4 lets the level 3 lines through and holds back those of level 9.
        test::LogCapture log(4);
        ServerSettings s;
        FakeCuda cuda;
        cuda.count = count;
        logStartupSummary(s, 4, cuda);
        const std::string text = log.text();
        EXPECT_NE(text.find(line(3, "[spec] GPU      : none")), std::string::npos);
        EXPECT_EQ(text.find("Local Bind"), std::string::npos) << "developer lines only in developer mode";
        EXPECT_EQ(text.find("64-bit"), std::string::npos) << "level 9 is above the verbose threshold";
        EXPECT_NE(text.find(line(3, "export      : false")), std::string::npos);
        EXPECT_NE(text.find(line(3, "dir.logs   : logs (relative)")), std::string::npos);
    }
}

TEST(StartupSummary, DefaultThresholdShowsNothing) {
    // The wanted lines in the first test have level 3 or 9, both above 2, so nothing comes out.
    test::LogCapture log(2);
    ServerSettings s;
    FakeCuda cuda;
    logStartupSummary(s, 4, cuda);
    EXPECT_EQ(log.text(), "");
}

}  // namespace
}  // namespace ostrel
