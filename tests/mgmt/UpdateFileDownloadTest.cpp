/*
 * Fetches a file over TLS from a local fake server and checks that the old target is replaced,
 * that the request has no Range header, and that progress reaches the record put into appUpdates()
 * beforehand.
 */
#include <gtest/gtest.h>

#include <string>

#include "server/mgmt/appupdate/AppUpdateJob.h"
#include "support/FakeCloud.h"
#include "support/TestEnv.h"

namespace ostrel {
namespace {

using test::FakeCloud;

std::string patterned(size_t size) {
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>('a' + (i * 7) % 26);
    return bytes;
}

TEST(UpdateFileDownload, AlwaysFromTheFirstByteWithProgress) {
    FakeCloud cloud;
    test::EnvOverride trust("SSL_CERT_FILE", test::testCa().caFile.string());
    test::TempDir dir;
    const std::string bytes = patterned(70000);
    cloud.serveFile("/app.zip", bytes);
    test::writeFile(dir / "app.zip", "old old old");
    {
        AppUpdateState state;
        state.component = "ostrel";
        state.status = JobStatus::Downloading;
        appUpdates().put("ostrel", state);
    }
    downloadUpdateFile(cloud.url("/app.zip"), (dir / "app.zip").string(), "ostrel", 140000);
    EXPECT_EQ(test::readFile(dir / "app.zip"), bytes);
    EXPECT_EQ(cloud.requests().back().raw, "GET /app.zip HTTP/1.0\r\nHost: localhost\r\n\r\n");
    EXPECT_EQ(appUpdates().at("ostrel").bytesDownloaded, 70000);
    // 70,000 bytes received of the 140,000 passed as the expected total make 50 %.
    EXPECT_DOUBLE_EQ(appUpdates().at("ostrel").progressPercent, 50);
    // The table is global, so the record must not outlive the test.
    appUpdates().erase("ostrel");
}

}  // namespace
}  // namespace ostrel
