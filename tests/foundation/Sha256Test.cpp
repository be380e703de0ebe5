#include <gtest/gtest.h>
#include <sys/stat.h>

#include "server/foundation/Sha256.h"
#include "support/TestEnv.h"

namespace ostrel {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

TEST(Sha256, Sha256) {
    TempDir dir;
    test::writeFile(dir / "empty", "");
    EXPECT_EQ(sha256File(dir / "empty"), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    test::writeFile(dir / "abc", "abc");
    EXPECT_EQ(sha256File(dir / "abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // Several 64 KiB blocks and a partial last one.
    std::string big(65536 * 3 + 17, 'q');
    test::writeFile(dir / "big", big);
    EXPECT_EQ(sha256File(dir / "big"), sha256Hex(big));
    try {
        sha256File(dir / "missing");
        FAIL() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "failed to open file (SHA256): " + (dir / "missing").string());
    }
    // A folder is an error, never the digest of nothing.
    EXPECT_THROW(sha256File(dir.path()), std::runtime_error);
}

// Only a regular file is read: anything else fails to open before a byte is read, so that
// a device never streams for ever and a FIFO never holds the caller.
TEST(Sha256, OnlyRegularFilesAreRead) {
    TempDir dir;
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    fs::create_symlink("/dev/zero", dir / "zero-link");
    fs::create_symlink(dir / "gone", dir / "dangling");
    const fs::path paths[] = {dir.path(), dir / "fifo", "/dev/zero", dir / "zero-link", dir / "missing", dir / "dangling"};
    for (const fs::path& path : paths) {
        SCOPED_TRACE(path.string());
        const std::string refused = "failed to open file (SHA256): " + path.string();
        try {
            sha256File(path);
            ADD_FAILURE() << "no error";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), refused);
        }
        Sha256Stream stream;
        try {
            stream.updateFromFile(path, 10);
            ADD_FAILURE() << "no error";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), refused);
        }
    }
    test::writeFile(dir / "short", "abc");
    Sha256Stream shorter;
    EXPECT_THROW(shorter.updateFromFile(dir / "short", 4), std::runtime_error);
    Sha256Stream stream;
    stream.updateFromFile(dir / "short", 3);
    EXPECT_EQ(stream.finishHex(), sha256Hex("abc"));
}

}  // namespace
}  // namespace ostrel
