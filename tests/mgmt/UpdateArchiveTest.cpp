// Archive extraction cases that a server test cannot reach cheaply: the unpacked-size cap,
// and a folder entry marked only by its MS-DOS attributes.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "server/mgmt/appupdate/UpdateArchive.h"
#include "support/TestEnv.h"
#include "support/ZipFixture.h"

namespace ostrel {
namespace {

namespace fs = std::filesystem;
using test::makeZip;
using test::TempDir;

TEST(UpdateArchive, AnArchiveThatUnpacksPastTheCapIsStopped) {
    TempDir dir;
    const fs::path zip = dir / "big.zip";
    ASSERT_TRUE(makeZip(zip, {{"a.txt", std::string(600, 'a')}, {"b.txt", std::string(600, 'b')}}));
    try {
        extractZip(zip, dir / "out", 1000);
        FAIL() << "extracted past the cap";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()).rfind("failed to extract zip entry: b.txt", 0), 0u) << e.what();
    }
    EXPECT_FALSE(fs::exists(dir / "out/a.txt"));
    extractZip(zip, dir / "whole", 1200);
    EXPECT_EQ(test::readFile(dir / "whole/b.txt"), std::string(600, 'b'));
}

TEST(UpdateArchive, AnEntryMarkedAsAFolderByItsAttributesIsAFolder) {
    TempDir dir;
    const fs::path zip = dir / "dos.zip";
    ASSERT_TRUE(makeZip(zip, {{"bin", "", 0, 0x10}, {"bin/a.dll", "A"}}));
    extractZip(zip, dir / "out");
    EXPECT_TRUE(fs::is_directory(dir / "out/bin"));
    EXPECT_EQ(test::readFile(dir / "out/bin/a.dll"), "A");
}

}  // namespace
}  // namespace ostrel
