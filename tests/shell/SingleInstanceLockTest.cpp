/*
 * Checks that a lock file admits one holder at a time, becomes free when the holder goes out of
 * scope or is killed, and sits in the folder the environment names. The tests use temporary
 * folders, so they do not touch the user's own lock.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "platform/SingleInstanceLock.h"
#include "support/TestEnv.h"

namespace ostrel {
namespace {

TEST(SingleInstanceLock, SecondHolderRefusedUntilTheFirstEnds) {
    test::TempDir dir;
    const std::string path = (dir / "guard.lock").string();
    {
        auto first = platform::SingleInstanceLock::acquire(path);
        ASSERT_TRUE(first);
        EXPECT_FALSE(platform::SingleInstanceLock::acquire(path));
    }
    EXPECT_TRUE(platform::SingleInstanceLock::acquire(path));
    // A missing parent folder makes acquire refuse; it does not create one.
    EXPECT_FALSE(platform::SingleInstanceLock::acquire((dir / "missing/guard.lock").string()));
}

TEST(SingleInstanceLock, ReleasedWhenTheHolderIsKilled) {
    test::TempDir dir;
    const std::string path = (dir / "guard.lock").string();
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        auto held = platform::SingleInstanceLock::acquire(path);
        char c = held ? 'y' : 'n';
        (void)::write(ready[1], &c, 1);
        for (;;) ::pause();
    }
    char c = 0;
    // Blocks until the child has tried for the lock, so the parent cannot take it first.
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    ::close(ready[0]);
    ::close(ready[1]);
    ASSERT_EQ(c, 'y');
    EXPECT_FALSE(platform::SingleInstanceLock::acquire(path));
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    EXPECT_TRUE(platform::SingleInstanceLock::acquire(path));
}

TEST(SingleInstanceLock, PathInTheRuntimeFolderElseTheDataFolder) {
    test::TempDir dir;
    {
        test::EnvOverride runtime("XDG_RUNTIME_DIR", dir.path().string());
        EXPECT_EQ(platform::singleInstanceLockPath(), dir.path().string() + "/Ostrel_SingleInstance.lock");
    }
    test::EnvOverride runtime("XDG_RUNTIME_DIR", std::nullopt);
    test::EnvOverride data("XDG_DATA_HOME", (dir / "a/b").string());
    EXPECT_EQ(platform::singleInstanceLockPath(), (dir / "a/b").string() + "/Ostrel_SingleInstance.lock");
    // Nothing in the test creates a/b, and acquire refuses a missing folder, so
    // singleInstanceLockPath is expected to have made it.
    EXPECT_TRUE(platform::SingleInstanceLock::acquire(platform::singleInstanceLockPath()));
}

}  // namespace
}  // namespace ostrel
