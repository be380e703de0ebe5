/*
 * Feeds the Linux parsers fixed text and a made-up sysfs tree, so their results can be checked as
 * exact numbers, then asks the real probe for values that an ordinary Linux machine can answer.
 * Missing data is expected as an empty result, a zero or a shorter list.
 */
#include <gtest/gtest.h>

#include "platform/SystemProbe.h"
#include "support/TestEnv.h"

namespace ostrel {
namespace {

TEST(SystemProbeParsers, Meminfo) {
    auto m = platform::parseMeminfo("MemTotal:       16777216 kB\nMemFree:  1000 kB\nMemAvailable:    4194304 kB\n");
    ASSERT_TRUE(m);
    // 16777216 kB times 1024 is 16 GiB; with 4 GiB available, 12 of 16 are in use, which gives 75
    // percent.
    EXPECT_EQ(m->totalBytes, 16ULL << 30);
    EXPECT_EQ(m->availableBytes, 4ULL << 30);
    EXPECT_EQ(m->loadPercent, 75);
    // Older kernels have no MemAvailable: free + buffers + cached.
    m = platform::parseMeminfo("MemTotal: 1000 kB\nMemFree: 100 kB\nBuffers: 50 kB\nCached: 350 kB\n");
    ASSERT_TRUE(m);
    // 100 + 50 + 350 = 500 kB, half of the 1000 kB total.
    EXPECT_EQ(m->availableBytes, 500u * 1024);
    EXPECT_EQ(m->loadPercent, 50);
    EXPECT_FALSE(platform::parseMeminfo(""));
    // A zero total counts as no answer, since no load percentage can be formed from it.
    EXPECT_FALSE(platform::parseMeminfo("MemTotal: 0 kB\n"));
}

TEST(SystemProbeParsers, OsRelease) {
    platform::OsRelease os;
    // Both kinds of quotes are removed; the comment, the line without an equals sign and the key
    // not checked here must not disturb the rest.
    platform::parseOsRelease("# comment\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nNAME='Debian'\nID=debian\n"
                   "VERSION_ID=\"12\"\nBAD LINE\nHOME_URL=\"https://www.debian.org/\"\n",
                   os);
    EXPECT_EQ(os.prettyName, "Debian GNU/Linux 12 (bookworm)");
    EXPECT_EQ(os.name, "Debian");
    EXPECT_EQ(os.id, "debian");
    EXPECT_EQ(os.versionId, "12");
}

TEST(SystemProbeParsers, PciDisplayAdaptersFromSysfs) {
    test::TempDir dir;
    auto device = [&](const std::string& slot, const std::string& cls, const std::string& vendor,
                      const std::string& id) {
        test::writeFile(dir / slot / "class", cls + "\n");
        test::writeFile(dir / slot / "vendor", vendor + "\n");
        test::writeFile(dir / slot / "device", id + "\n");
    };
    // The leading byte of a PCI class names the kind of device: 03 is a display controller,
    // whatever the two bytes after it say.
    device("0000:00:02.0", "0x030000", "0x8086", "0x46a6");
    device("0000:00:1f.3", "0x040380", "0x8086", "0x51c8");  // audio: not a display controller
    device("0000:01:00.0", "0x030200", "0x10de", "0x2684");
    device("0000:03:00.0", "0x038000", "0x1002", "0x73bf");
    test::writeFile(dir / "0000:03:00.0" / "mem_info_vram_total", "17163091968\n");
    test::writeFile(dir / "0000:04:00.0" / "class", "0x030000\n");  // no vendor file: skipped

    std::vector<platform::PciDisplayAdapter> list = platform::listPciDisplayAdapters(dir.path().string());
    ASSERT_EQ(list.size(), 3u);
    // The results are expected in slot order, with the audio device and the one lacking a vendor
    // left out.
    EXPECT_EQ(list[0].vendorId, 0x8086u);
    EXPECT_EQ(list[0].deviceId, 0x46a6u);
    EXPECT_FALSE(list[0].name.empty());
    EXPECT_EQ(list[1].vendorId, 0x10deu);
    EXPECT_EQ(list[2].vendorId, 0x1002u);
    EXPECT_EQ(list[2].dedicatedMemoryBytes, 17163091968ULL);
    EXPECT_EQ(list[0].dedicatedMemoryBytes, 0u);
    EXPECT_TRUE(platform::listPciDisplayAdapters((dir / "missing").string()).empty());
}

TEST(SystemProbeReal, AnswersOnThisMachine) {
    platform::SystemProbe& probe = platform::systemProbe();
    EXPECT_GE(probe.logicalProcessors(), 1);
    ASSERT_TRUE(probe.memory());
    EXPECT_GT(probe.memory()->totalBytes, 0u);
    EXPECT_TRUE(probe.diskSpace("/"));
    EXPECT_FALSE(probe.diskSpace("/nonexistent/folder/for/sure"));
    EXPECT_EQ(probe.osRelease().sysname, "Linux");
}

}  // namespace
}  // namespace ostrel
