// The black-box harness itself: a start whose picked port another process holds is retried on
// a new port from the folder exactly as the test prepared it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <string>

#include "support/LoopbackListener.h"
#include "support/TestEnv.h"

namespace ostrel::test {
namespace {

// Each entry below `root` by relative path: its type, mode, modification time and bytes (or
// link target).
std::map<std::string, std::string> treeOf(const fs::path& root) {
    std::map<std::string, std::string> entries;
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(root)) {
        struct stat st {};
        ::lstat(entry.path().c_str(), &st);
        std::string about = std::to_string(st.st_mode) + " " + std::to_string(st.st_mtim.tv_sec) + "." +
                            std::to_string(st.st_mtim.tv_nsec) + " ";
        if (S_ISREG(st.st_mode)) about += readFile(entry.path());
        if (S_ISLNK(st.st_mode)) about += fs::read_symlink(entry.path()).string();
        entries[entry.path().lexically_relative(root).string()] = about;
    }
    return entries;
}

TEST(ServerHarness, ASnapshotPutsTheFolderBackAsItWas) {
    TempDir dir;
    writeFile(dir / "conf/serv.conf", "SERV_PORT=1\n");
    writeFile(dir / "work/secret", "0600 bytes");
    fs::permissions(dir / "work/secret", fs::perms::owner_read | fs::perms::owner_write);
    writeFile(dir / "empty", "");
    fs::create_symlink("nowhere/at/all", dir / "dangling");
    ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0640), 0);
    fs::create_directories(dir / "shut/inner");
    writeFile(dir / "shut/inner/kept", "below a folder that cannot be written");
    fs::permissions(dir / "shut", fs::perms::owner_read | fs::perms::owner_exec);
    const auto before = treeOf(dir.path());

    const FolderSnapshot snapshot(dir.path());
    writeFile(dir / "conf/serv.conf", "SERV_PORT=2\n");
    fs::remove(dir / "empty");
    writeFile(dir / "logs/ostrel.log", "a failed start");
    fs::permissions(dir / "shut", fs::perms::owner_all);
    fs::remove_all(dir / "shut/inner");
    fs::permissions(dir / "shut", fs::perms::owner_read | fs::perms::owner_exec);
    ASSERT_TRUE(snapshot.restore());
    EXPECT_EQ(treeOf(dir.path()), before);
    fs::permissions(dir / "shut", fs::perms::owner_all);
}

TEST(ServerHarness, ARetriedStartBeginsFromThePreparedFolder) {
    ServerProcess::Options o;
    o.args = {"--developer"};
    o.extraConf = "DIR_NUVIK=data/n\nDIR_MODELS=data/m\nDIR_LOGS=data/l\n";
    ServerProcess server(o);
    writeFile(server.dir() / "prepared/note.txt", "as the test left it");
    const int picked = server.port();
    const LoopbackListener taken(picked);  // the port is gone before the server binds it

    ASSERT_TRUE(server.start()) << server.stderrText() << server.log();
    EXPECT_NE(server.port(), picked);
    EXPECT_EQ(readFile(server.dir() / "prepared/note.txt"), "as the test left it");

    // What the failed start made is gone: this start creates the folders and the properties
    // file again.
    ASSERT_TRUE(server.waitForLog("[main] running... (Ctrl+C to stop)")) << server.log();
    const std::string text = server.log();
    for (const char* folder : {"data/n", "data/m", "data/l"})
        EXPECT_NE(text.find(std::string("[initApp] 디렉토리 생성: ") + folder), std::string::npos) << folder << text;
    EXPECT_EQ(text.find("[initApp] 디렉토리 확인: "), std::string::npos) << text;
    EXPECT_NE(text.find("[firstStartup] .runtime.properties not found -> running firstStartup"), std::string::npos)
        << text;
    EXPECT_EQ(server.stop(), 0);
}

}  // namespace
}  // namespace ostrel::test
