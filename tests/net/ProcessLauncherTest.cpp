/*
 * Starts a real shell detached and lets it report its own folder, streams and session through a
 * file, then swaps the launcher for a fake to see which command a desktop open would run.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "platform/ProcessLauncher.h"
#include "support/TestEnv.h"

namespace ostrel {
namespace {

TEST(ProcessLauncher, DetachedChildInItsFolderWithNullStreamsAndOwnSession) {
    test::TempDir dir;
    // Everything goes to where.tmp and the final mv makes the complete file appear under the
    // polled name at once, so the poll can't read half a report. Field 6 of the stat line is the
    // session id.
    const std::string script =
        "pwd > where.tmp; readlink /proc/self/fd/0 >> where.tmp; readlink /proc/self/fd/2 >> where.tmp; "
        "cut -d' ' -f6 /proc/$$/stat >> where.tmp; echo $$ >> where.tmp; mv where.tmp where";
    ASSERT_EQ(platform::spawnDetached({"sh", "-c", script}, dir.path().string()), 0);
    const auto out = dir / "where";
    for (int i = 0; i < 1000 && !std::filesystem::exists(out); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::vector<std::string> lines;
    std::string text = test::readFile(out);
    for (size_t pos = 0, end; (end = text.find('\n', pos)) != std::string::npos; pos = end + 1)
        lines.push_back(text.substr(pos, end - pos));
    ASSERT_EQ(lines.size(), 5u) << text;
    EXPECT_EQ(lines[0], std::filesystem::canonical(dir.path()).string());
    EXPECT_EQ(lines[1], "/dev/null");
    EXPECT_EQ(lines[2], "/dev/null");
    EXPECT_EQ(lines[3], lines[4]);  // session leader
    EXPECT_NE(lines[3], std::to_string(::getsid(0)));

    // Failures come back as errno values: an unknown program is reported to the caller although
    // the child is detached.
    EXPECT_EQ(platform::spawnDetached({"ostrel-no-such-program"}, ""), ENOENT);
    EXPECT_EQ(platform::spawnDetached({}, ""), EINVAL);
}

TEST(ProcessLauncher, ScopedLauncherSeesTheArgumentVector) {
    std::vector<std::string> seen;
    {
        platform::ScopedLauncher fake([&](const std::vector<std::string>& argv, const std::string&) {
            seen = argv;
            return 7;
        });
        EXPECT_EQ(platform::openWithDesktop("file:///a%20b"), 7);
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"xdg-open", "file:///a%20b"}));
}

}  // namespace
}  // namespace ostrel
