#include <gtest/gtest.h>

#include <filesystem>

#include "NetTestSupport.h"
#include "platform/ExecutablePath.h"
#include "server/foundation/ServerSettings.h"

namespace ostrel {
namespace {

TEST(ExecutablePath, IsTheFolderOfTheRunningProgram) {
    std::string dir = executableDir();
    ASSERT_FALSE(dir.empty());
    EXPECT_EQ(std::filesystem::path(dir), std::filesystem::canonical("/proc/self/exe").parent_path());
    EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(dir) / "net_tests"));
}

TEST(ExecutablePath, UnreadableLinkGivesNoFolder) {
    EXPECT_EQ(executableDirFrom("/nonexistent/link"), "");
    EXPECT_EQ(executableDirFrom("/proc/self"), executableDirFrom("/proc/self")) << "must not throw";
}

}  // namespace
}  // namespace ostrel
