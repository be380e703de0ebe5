// The installer's all-or-nothing swap, with each of its file operations failing in turn.
#include <cerrno>
#include <cstring>

#include <gtest/gtest.h>

#include "cli/CliTestSupport.h"
#include "cli/Installer.h"

namespace ostrel::test {
namespace {

// Counts the operations and fails the one numbered `failAt` (from 1; 0 never) as a full disk.
class FailingOps : public cli::FileOps {
public:
    explicit FailingOps(int failAt) : failAt_(failAt) {}
    void createDirectory(const fs::path& dir) override {
        step(dir);
        FileOps::createDirectory(dir);
    }
    void copyFile(const fs::path& from, const fs::path& to) override {
        step(to);
        FileOps::copyFile(from, to);
    }
    void rename(const fs::path& from, const fs::path& to) override {
        step(to);
        FileOps::rename(from, to);
    }
    int steps = 0;

private:
    void step(const fs::path& p) {
        if (++steps == failAt_)
            throw fs::filesystem_error("forced", p, std::make_error_code(std::errc::no_space_on_device));
    }
    int failAt_;
};

class InstallerSwap : public ::testing::Test {
protected:
    void SetUp() override {
        writeFile(tree / "ostrelsrv", "new server");
        writeFile(tree / "libllama.so.0", "new library");
        writeFile(tree / "webapp" / "app.js", "new script");
        writeFile(tree / "webapp" / "index.html", "new page");       // no file of that name yet
        writeFile(tree / "lib" / "sub" / "plugin.so", "new plugin");  // in folders made by the install
    }
    void install() {
        fs::remove_all(dest.path());
        writeFile(dest / "ostrelsrv", "old server");
        writeFile(dest / "libllama.so.0", "old library");
        writeFile(dest / "webapp" / "app.js", "old script");
        writeFile(dest / "conf" / "serv.conf", "SERV_PORT=9080\n");
    }
    // Every file of the tree stands at its target; the rest of the folder is untouched.
    void expectInstalled(const std::string& label) {
        for (const fs::path& rel : cli::treeFiles(tree.path()))
            EXPECT_EQ(readFile(dest / rel), readFile(tree / rel)) << label << ": " << rel;
        EXPECT_EQ(readFile(dest / "conf" / "serv.conf"), "SERV_PORT=9080\n") << label;
    }

    TempDir tree;
    TempDir dest;
};

TEST_F(InstallerSwap, AnyFailedStepLeavesTheFolderAsItWas) {
    install();
    FailingOps counting(0);
    EXPECT_EQ(cli::copyTreeReplacing(tree.path(), dest.path(), cli::RenameFailure::Stop, {}, counting), 5);
    expectInstalled("no failure");
    EXPECT_EQ(readFile(dest / "ostrelsrv.old"), "old server");
    EXPECT_EQ(readFile(dest / "libllama.so.0.old"), "old library");
    EXPECT_FALSE(fs::exists(dest / "webapp" / "index.html.old"));
    // two folders, five copies, three renames to ".old" and five into place
    ASSERT_EQ(counting.steps, 15);

    for (cli::RenameFailure mode : {cli::RenameFailure::Stop, cli::RenameFailure::Warn}) {
        for (int failAt = 1; failAt <= counting.steps; ++failAt) {
            std::string label = std::string(mode == cli::RenameFailure::Stop ? "stop" : "warn") + ", step " +
                                std::to_string(failAt);
            install();
            const auto before = treeSnapshot(dest.path());
            FailingOps failing(failAt);
            bool threw = false;
            try {
                cli::copyTreeReplacing(tree.path(), dest.path(), mode, {}, failing);
            } catch (const std::exception& e) {
                threw = true;
                EXPECT_NE(std::string(e.what()).find(std::strerror(ENOSPC)), std::string::npos) << label;
            }
            if (threw) {
                EXPECT_EQ(treeSnapshot(dest.path()), before) << label;
            } else {
                // Only a target that cannot get its ".old" name is passed over, and only when warned.
                EXPECT_EQ(mode, cli::RenameFailure::Warn) << label;
                expectInstalled(label);
            }
        }
    }
}

// Leftover copies of an interrupted install are replaced, never followed or kept.
TEST_F(InstallerSwap, LeftoverCopiesAreReplaced) {
    install();
    writeFile(dest / "ostrelsrv.ostrel-new", "half a server");
    writeFile(dest / "outside", "must stay");
    fs::create_symlink(dest / "outside", dest / "webapp" / "app.js.ostrel-new");
    EXPECT_EQ(cli::copyTreeReplacing(tree.path(), dest.path(), cli::RenameFailure::Stop), 5);
    expectInstalled("leftovers");
    EXPECT_EQ(readFile(dest / "outside"), "must stay");
    EXPECT_FALSE(fs::exists(dest / "ostrelsrv.ostrel-new"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(dest / "webapp" / "app.js.ostrel-new")));
}

}  // namespace
}  // namespace ostrel::test
