/*
 * Checks how the program's folder is derived from the target of a symbolic link, and that an empty
 * string comes back when no folder can be given.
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
    // Needs a file called net_tests beside the running program, so renaming that binary breaks
    // this check.
    EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(dir) / "net_tests"));
}

TEST(ExecutablePath, UnreadableLinkGivesNoFolder) {
    EXPECT_EQ(platform::executableDirFrom("/nonexistent/link"), "");
    // The kernel's link to the process folder holds a bare number: a target without a folder.
    EXPECT_EQ(platform::executableDirFrom("/proc/self"), "");
}

TEST(ExecutablePath, TheFolderIsTheParentOfTheLinksOwnTarget) {
    test::TempDir dir;
    // The longest target a link can hold: 4095 bytes.
    std::string longFolder;
    while (longFolder.size() + 2 * 201 <= 4095) longFolder += "/" + std::string(200, 'd');
    // Nineteen components of 201 bytes give a folder of 3819 bytes; a slash and 275 letters fill
    // the target up to exactly 4095.
    const std::string longest = longFolder + "/" + std::string(4095 - longFolder.size() - 1, 'p');
    struct Case {
        const char* name;
        std::string target;  // empty: a plain file, not a link
        std::string folder;
    };
    // The order matters: the second case points at the link made by the first. Its answer is the
    // temporary folder, while following the chain would give /opt/ostrel/bin.
    const Case cases[] = {
        {"absolute", "/opt/ostrel/bin/ostrelsrv", "/opt/ostrel/bin"},
        {"a link to a link is not followed", (dir.path() / "absolute").string(), dir.path().string()},
        {"relative", "bin/ostrelsrv", ""},
        {"plain file", "", ""},
        {"the longest target", longest, longFolder},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::filesystem::path link = dir.path() / c.name;
        if (c.target.empty()) {
            test::writeFile(link, "not a link");
        } else {
            std::filesystem::create_symlink(c.target, link);
        }
        EXPECT_EQ(platform::executableDirFrom(link.string()), c.folder);
    }
}

}  // namespace
}  // namespace ostrel
