// A model download through the real server, killed in the middle and started again.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <nlohmann/json.hpp>

#include "support/FakeCloud.h"
#include "support/ServerPeers.h"
#include "support/TestEnv.h"

namespace ostrel::test {
namespace {

using Json = nlohmann::json;
namespace fs = std::filesystem;

// Follows one 8 MiB model download across a kill of the server process, seen through the server's
// own download list. A stalling peer holds the transfer part way, and the size of the file left on
// disk then becomes the reference: the restarted server must report that count, and the repeated
// request must ask for the bytes from there on. The peer is switched to normal delivery before the
// restart, so the second transfer can end. Helpers hand back null for a reply they cannot use,
// which the tests turn into a failure.
Json onlyDownload(int port) {
    HttpReply r = httpRequest(port, "GET", "/mgmt-api/models/download");
    Json body = Json::parse(r.body, nullptr, false);
    if (r.status != 200 || !body.is_object() || body["downloads"].size() != 1) return nullptr;
    return body["downloads"][0];
}

// The download record once `done` holds for it, or null after a generous wait.
template <typename Done>
Json waitFor(int port, Done done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
        Json record = onlyDownload(port);
        // The null check comes first, so `done` may read the record's fields without testing for
        // them.
        if (!record.is_null() && done(record)) return record;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return nullptr;
}

TEST(DownloadServer, KilledMidDownloadIsMarkedInterruptedAndResumes) {
    FakeCloud cloud;
    const std::string bytes = modelBytes(8 * 1024 * 1024, 11);
    cloud.addCatalogModel("big", cloud.serveModelFile("big", "big.gguf", bytes, FileMode::Stall));
    ServerProcess server(cloudServerOptions(cloud));
    ASSERT_TRUE(server.start()) << server.stderrText() << server.log();

    HttpReply r = httpRequest(server.port(), "POST", "/mgmt-api/models/download", R"({"modelId":"big"})");
    ASSERT_EQ(r.status, 200) << r.body;
    // Without this wait the kill could come before the transfer has begun.
    ASSERT_TRUE(cloud.waitForStall());
    const fs::path file = server.dir() / "models/big/big.gguf";
    const Json running = waitFor(server.port(), [](const Json& d) { return d["bytesDownloaded"].get<int64_t>() > 0; });
    ASSERT_FALSE(running.is_null());
    EXPECT_EQ(running["status"], "downloading");
    server.kill();

    // A kill must not leave a half-written JSON file. Parsing without exceptions yields a
    // discarded value for one.
    for (const auto& item : fs::recursive_directory_iterator(server.dir() / "models")) {
        if (item.path().extension() == ".json") {
            EXPECT_FALSE(Json::parse(readFile(item.path()), nullptr, false).is_discarded()) << item.path();
        }
    }
    // Measured after the kill, when the server can no longer add to the file. A partial size of
    // 3145728 must come back as the range "bytes=3145728-".
    const auto partial = static_cast<int64_t>(fs::file_size(file));
    ASSERT_GT(partial, 0);
    ASSERT_LT(partial, static_cast<int64_t>(bytes.size()));

    cloud.setFileMode("/files/big/big.gguf", FileMode::Normal);
    cloud.releaseStall();
    ASSERT_TRUE(server.start()) << server.stderrText() << server.log();
    Json record = onlyDownload(server.port());
    ASSERT_FALSE(record.is_null());
    EXPECT_EQ(record["status"], "failed");
    EXPECT_EQ(record["errorMessage"], "Interrupted by ostrelsrv restart");
    EXPECT_EQ(record["bytesDownloaded"], partial);
    const Json registry = Json::parse(readFile(server.dir() / "models/models.json"));
    EXPECT_EQ(registry["models"][0]["downloading"], false);

    r = httpRequest(server.port(), "POST", "/mgmt-api/models/download", R"({"modelId":"big"})");
    ASSERT_EQ(r.status, 200) << r.body;
    record = waitFor(server.port(), [](const Json& d) { return d["status"] != "downloading" && d["status"] != "verifying"; });
    ASSERT_FALSE(record.is_null());
    EXPECT_EQ(record["status"], "completed") << record.dump();
    EXPECT_EQ(cloud.requestsFor("/files/big/big.gguf").back().header("range"), "bytes=" + std::to_string(partial) + "-");
    // The hash covers both parts, so bytes lost or doubled where they join would show.
    EXPECT_EQ(sha256Of(readFile(file)), sha256Of(bytes));
    server.stop();
}

}  // namespace
}  // namespace ostrel::test
