#include <gtest/gtest.h>

#include "server/foundation/Sha256.h"
#include "support/TestEnv.h"

namespace ostrel {
namespace {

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
    // A folder opens but cannot be read: an error, never the digest of nothing.
    EXPECT_THROW(sha256File(dir.path()), std::runtime_error);
}

}  // namespace
}  // namespace ostrel
