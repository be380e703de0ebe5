/*
 * Checks that the folder of the running executable agrees with /proc/self/exe, and that a link
 * which can't be read gives an empty string instead of an exception.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "NetTestSupport.h"
#include "platform/ExecutablePath.h"
#include "server/foundation/ServerSettings.h"

namespace ostrel {
namespace {

TEST(ExecutablePath, IsTheFolderOfTheRunningProgram) {
    std::string dir = platform::executableDir();
    ASSERT_FALSE(dir.empty());
    EXPECT_EQ(std::filesystem::path(dir), std::filesystem::canonical("/proc/self/exe").parent_path());
    // Holds only while the test binary is named net_tests.
    EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(dir) / "net_tests"));
}

TEST(ExecutablePath, UnreadableLinkGivesNoFolder) {
    EXPECT_EQ(platform::executableDirFrom("/nonexistent/link"), "");
    EXPECT_EQ(platform::executableDirFrom("/proc/self"), platform::executableDirFrom("/proc/self")) << "must not throw";
}

}  // namespace
}  // namespace ostrel
