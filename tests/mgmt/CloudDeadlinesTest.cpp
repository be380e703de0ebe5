// Cloud peers that drip their replies, against short injected deadlines: every JSON exchange
// and every file transfer ends with the deadline's error, the routes answer the next request,
// and no file is touched.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "instances/InstancesTestSupport.h"
#include "mgmt/MgmtTestSupport.h"
#include "server/mgmt/appupdate/AppUpdateJob.h"
#include "server/models/DownloadState.h"
#include "support/FakeCloud.h"
#include "support/ShortDeadlines.h"

namespace ostrel {
namespace {

using test::callMgmt;
using test::FakeCloud;
using test::FakeReply;
using test::modelBytes;
namespace fs = std::filesystem;

// One byte every 20 ms gives about 15 bytes in 300 ms, far below the 4096 that the transfer rule
// asks for.
constexpr int kDripMs = 20;
constexpr const char* kDeadlinePassed = "HTTPS exchange deadline passed: localhost";
// The 300 ms in this text comes from shortDeadlines(300) in the fixture; the two must change
// together.
constexpr const char* kTooSlow = "HTTPS transfer too slow: localhost (fewer than 4096 bytes in 300 ms)";

// The reply's head at once, then its body a byte at a time.
FakeReply dripBody(const FakeReply& whole, size_t bodyBytes) {
    // The body is the tail of the text, so its start is found by counting back. A 300-byte text
    // with a 200-byte body gives one piece of 100 bytes, then 200 pieces of one. bodyBytes must
    // not exceed the text's size, or the unsigned subtraction wraps.
    const std::string text = whole.text();
    const size_t bodyStart = text.size() - bodyBytes;
    FakeReply reply;
    reply.pieces = {text.substr(0, bodyStart)};
    for (size_t i = bodyStart; i < text.size(); ++i) reply.pieces.emplace_back(1, text[i]);
    reply.pauseMs = kDripMs;
    return reply;
}

// One fake cloud serves as both configured hosts, under shortened HTTPS timeouts. The process's
// working folder is moved for the length of a test, and the helpers below wait for the background
// jobs that the routes start.
class CloudDeadlines : public ::testing::Test {
protected:
    void SetUp() override {
        // getcwd returns the buffer it was given on success and null on failure, so the comparison
        // is the error check. It must run before the chdir, as TearDown returns to this folder.
        ASSERT_EQ(::getcwd(savedDir_, sizeof savedDir_), savedDir_);
        // The update worker writes into work/ below the working folder.
        ASSERT_EQ(::chdir(folders_.root().c_str()), 0);
        // A model already in the store, which failing downloads must leave alone; the snapshot
        // below is taken once it is in.
        folders_.addModel("kept", Json{{"temp", 0.5}});
        registryBefore_ = test::readFile(folders_.models() / "models.json");
        clearRecords();
    }
    void TearDown() override {
        clearRecords();
        // Runs before the members are destroyed, so the process has left the folder by the time
        // folders_ goes.
        ASSERT_EQ(::chdir(savedDir_), 0);
    }
    // These records live outside the fixture and would carry over into the next test in the same
    // process.
    static void clearRecords() {
        modelDownloads().clear();
        appUpdates().clear();
    }

    // Polls `ended` (true with the record's status and message once it has ended).
    template <typename Ended>
    bool waitFor(Ended ended) {
        // A ceiling far above the 300 ms deadlines: a job that never ends makes the test fail
        // instead of hang.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < until) {
            if (ended()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
    // If the wait runs out, the last state polled is returned, still Downloading or Verifying, and
    // the caller's status check fails.
    DownloadState modelDownload(const std::string& modelId) {
        DownloadState state;
        waitFor([&] {
            state = modelDownloads().at(modelId);
            return state.status != JobStatus::Downloading && state.status != JobStatus::Verifying;
        });
        return state;
    }
    AppUpdateState updateDownload() {
        AppUpdateState state;
        waitFor([&] {
            state = appUpdates().at("ostrelsrv");
            // Names the end states instead of the running ones, so any other status keeps the wait
            // going.
            return state.status == JobStatus::Ready || state.status == JobStatus::Failed;
        });
        return state;
    }

    char savedDir_[4096] = {};
    test::WorkingFolders folders_;
    std::string registryBefore_;
    FakeCloud cloud_;
    test::EnvOverride trust_{"SSL_CERT_FILE", test::testCa().caFile.string()};
    // Needs cloud_ built first, as it reads the host setting from it twice.
    test::CloudHostSettings hosts_{cloud_.hostSetting(), cloud_.hostSetting()};
    test::ScopedHttpsTimeouts deadlines_{test::shortDeadlines(300)};
};

TEST_F(CloudDeadlines, JsonRepliesThatDripEndAtTheExchangeDeadline) {
    struct Case {
        std::string name;
        std::string method;
        std::string path;
        std::string query;
        std::string body;
        std::string cloudPath;
        Json reply;      // read whole, the route answers `status`
        int status;
        std::string code;     // of the answer to the dripped reply (502)
        std::string message;
    };
    // Four routes that each make one JSON exchange with the cloud. Every error has the route's own
    // prefix followed by the same deadline text.
    const Case cases[] = {
        {"catalog pass-through", "GET", "/mgmt-api/modelCatalog", "q=1", "", "/ostrel/api/modelCatalog",
         {{"retcode", 0}, {"data", Json::object()}}, 200, "catalog_fetch_failed",
         std::string("failed to fetch catalog: ") + kDeadlinePassed},
        {"catalog lookup", "POST", "/mgmt-api/models/download", "", R"({"modelId":"m"})", "/ostrel/api/modelCatalog",
         {{"retcode", 404}}, 404, "catalog_fetch_failed", std::string("failed to fetch catalog: ") + kDeadlinePassed},
        {"update check", "GET", "/mgmt-api/app/updateAvailable", "", "", "/ostrel/api/checkAppUpdate",
         {{"retcode", 0}, {"data", {{"latestVersion", "2.0.0"}}}}, 200, "check_update_failed",
         std::string("failed to check for updates: ") + kDeadlinePassed},
        {"update manifest", "POST", "/mgmt-api/app/updateDownload", "", R"({"targetVersion":"2.0.0"})",
         "/ostrel/api/appUpdateManifest", {{"retcode", 0}, {"data", Json::object()}}, 502, "manifest_fetch_failed",
         std::string("failed to fetch manifest: ") + kDeadlinePassed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const FakeReply whole = FakeReply::json(c.reply);
        const FakeReply dripped = whole.dripped(kDripMs);
        // Captured by value because the handler stays registered after this iteration's locals are
        // gone.
        cloud_.on(c.cloudPath, [dripped](const test::FakeRequest&) { return dripped; });
        test::MgmtReply r = callMgmt(c.method, c.path, c.body, c.query);
        EXPECT_EQ(r.status, 502) << r.http.body;
        EXPECT_EQ(r.errorCode(), c.code);
        EXPECT_EQ(r.errorMessage(), c.message);

        // The same route reads the reply when it comes whole.
        cloud_.on(c.cloudPath, [whole](const test::FakeRequest&) { return whole; });
        r = callMgmt(c.method, c.path, c.body, c.query);
        EXPECT_EQ(r.status, c.status) << r.http.body;
        // The manifest case answers 502 to the whole reply too, as its data is empty, so the
        // missing deadline text is what tells the two failures apart.
        EXPECT_EQ(r.http.body.find(kDeadlinePassed), std::string::npos) << r.http.body;
    }
    EXPECT_EQ(test::readFile(folders_.models() / "models.json"), registryBefore_);
}

// Two limits are told apart: a head that never completes runs into the exchange deadline, while a
// body that has begun is judged by its speed. At 20 ms a byte the 200-byte body would need about 4
// s.
TEST_F(CloudDeadlines, FilesThatDripFailWhileTheirBodyBringsTooFewBytes) {
    const std::string bytes = modelBytes(200, 4);
    struct Case {
        std::string name;
        bool dripHead;  // else the head comes at once and the body drips
        std::string error;
    };
    const Case cases[] = {
        {"head dripped", true, kDeadlinePassed},
        {"body dripped", false, kTooSlow},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const FakeReply whole = FakeReply::http(200, bytes);
        const FakeReply dripped = c.dripHead ? whole.dripped(kDripMs) : dripBody(whole, bytes.size());

        // A fresh id for each case, slow1 and then slow2, so no record or partial file of the
        // first affects the second.
        const std::string modelId = "slow" + std::to_string(++n);
        cloud_.addCatalogModel(modelId, cloud_.serveModelFile(modelId, "s.gguf", bytes));
        // Set after serveModelFile, which offers the whole file under the same path, so that the
        // dripped reply is the one sent.
        cloud_.on("/files/" + modelId + "/s.gguf", [dripped](const test::FakeRequest&) { return dripped; });
        // The 200 only says that the job has started; the transfer's failure shows up later in the
        // record.
        ASSERT_EQ(callMgmt("POST", "/mgmt-api/models/download", Json{{"modelId", modelId}}.dump()).status, 200);
        const DownloadState model = modelDownload(modelId);
        EXPECT_EQ(model.status, JobStatus::Failed);
        EXPECT_EQ(model.errorMessage, c.error);

        cloud_.publishAppUpdate("a.zip", bytes);
        cloud_.on("/files/a.zip", [dripped](const test::FakeRequest&) { return dripped; });
        ASSERT_EQ(callMgmt("POST", "/mgmt-api/app/updateDownload", R"({"targetVersion":"2.0.0"})").status, 200);
        const AppUpdateState update = updateDownload();
        EXPECT_EQ(update.status, JobStatus::Failed);
        EXPECT_EQ(update.errorMessage, c.error);
        // A relative path, resolved against the folder that SetUp changed to.
        EXPECT_FALSE(fs::exists("work/_update_ready"));
    }

    // A file that comes whole still downloads, and the registry has kept its entries.
    cloud_.addCatalogModel("fast", cloud_.serveModelFile("fast", "f.gguf", bytes));
    ASSERT_EQ(callMgmt("POST", "/mgmt-api/models/download", R"({"modelId":"fast"})").status, 200);
    EXPECT_EQ(modelDownload("fast").status, JobStatus::Completed);
    // Compared inside EXPECT_TRUE, so a mismatch does not print the raw bytes.
    EXPECT_TRUE(test::readFile(folders_.models() / "fast/f.gguf") == bytes);
    const Json registry = folders_.readJson(folders_.models() / "models.json");
    // The entries are kept, slow1, slow2 and fast: a failed download leaves its entry in the
    // registry. "kept" was added first and so is entry 0.
    ASSERT_EQ(registry["models"].size(), 4u);
    EXPECT_EQ(registry["models"][0], Json::parse(registryBefore_)["models"][0]);
    EXPECT_EQ(folders_.readJson(folders_.models() / "kept/properties.json"), (Json{{"temp", 0.5}}));
}

}  // namespace
}  // namespace ostrel
