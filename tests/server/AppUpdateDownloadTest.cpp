// The update check and download routes through the real server with a fake cloud: the reply
// error table, refusals that never reach the cloud, the worker's statuses and what each end
// leaves on disk.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "support/FakeCloud.h"
#include "support/ServerPeers.h"
#include "support/TestEnv.h"
#include "support/ZipFixture.h"

namespace ostrel::test {
namespace {

using Json = nlohmann::json;

const char* kDownload = "/mgmt-api/app/updateDownload";

// Gives the exact text of an error reply: nlohmann's default object sorts its keys and dump() adds
// no spaces, so errorBody("a", "b") is {"error":{"code":"a","message":"b"}}. Tests compare it with
// a whole body, so an extra field in a reply fails them too.
std::string errorBody(const std::string& code, const std::string& message) {
    return Json{{"error", {{"code", code}, {"message", message}}}}.dump();
}

// Each test gets a new fixture, so it begins with a fresh fake cloud, a fresh server and no
// earlier download. The usual path is publish(), then start(), then waitForEnd(), and then a look
// at the files under the server's folder.
class AppUpdateDownload : public ::testing::Test {
protected:
    AppUpdateDownload() : server_(cloudServerOptions(cloud_, {"--verbose"})) {}
    // A fatal failure here keeps the test body from running, so no test sends requests to a server
    // that did not come up.
    void SetUp() override { ASSERT_TRUE(server_.start()) << server_.stderrText() << server_.log(); }

    fs::path ready() const { return server_.dir() / "work/_update_ready/ostrelsrv"; }

    // Serves `entries` as /files/<name> and a manifest naming it with `digest` (the real one
    // when empty) and `size` (the real one when negative).
    void publish(const std::string& name, const std::vector<ZipEntry>& entries, const std::string& digest = "",
                 int64_t size = -1, FileMode mode = FileMode::Normal) {
        // The archive is built on disk first and its bytes are then handed to the cloud. A fatal
        // assertion in this helper returns from publish() alone; the calling test goes on.
        const fs::path zip = zips_ / name;
        ASSERT_TRUE(makeZip(zip, entries));
        cloud_.publishAppUpdate(name, readFile(zip), digest, size, mode);
    }
    // Returns as soon as the server answers, which is before the download has ended, so a test
    // must call waitForEnd() before it looks at the result.
    HttpReply start(const std::string& body = R"({"targetVersion":"2.0.0"})") {
        return httpRequest(server_.port(), "POST", kDownload, body);
    }
    Json status() { return Json::parse(httpRequest(server_.port(), "GET", kDownload).body); }
    // Polls until the status is "ready" or "failed".
    Json waitForEnd() {
        // The steady clock keeps the 30 seconds true even if the system time is changed. On a
        // timeout the last status is returned as it stands, so callers have to check for the end
        // they expect.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        Json s = status();
        while (s["status"] != "ready" && s["status"] != "failed" && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            s = status();
        }
        return s;
    }

    // Declared before server_, because the constructor builds the server's options from it and
    // members are initialised in declaration order. Destruction runs the other way, so the server
    // is gone before the cloud it talks to.
    FakeCloud cloud_;
    TempDir zips_;
    ServerProcess server_;
};

TEST_F(AppUpdateDownload, DownloadsVerifiesAndStagesThenAFailedOneLeavesTheTreeAlone) {
    // Before any start the status has this one field, with no progress or version beside it.
    EXPECT_EQ(status(), Json({{"status", "none"}}));
    publish("v2.zip", {{"ostrelsrv", "new server"}, {"conf/serv.conf", "x=1"}});
    HttpReply started = start();
    ASSERT_EQ(started.status, 200) << started.body;
    EXPECT_EQ(started.body, R"({"success":{"message":"download started"}})");
    Json s = waitForEnd();
    ASSERT_EQ(s["status"], "ready") << s.dump();
    EXPECT_EQ(s["progressPercent"], 100.0);
    EXPECT_EQ(s["component"], "ostrelsrv");
    EXPECT_EQ(s["targetVersion"], "2.0.0");
    EXPECT_FALSE(s.contains("errorMessage"));
    EXPECT_EQ(readFile(ready() / "ostrelsrv"), "new server");
    // After a success neither the downloaded archive nor the unpack folder remains; only the ready
    // tree does.
    EXPECT_FALSE(fs::exists(server_.dir() / "work/_update_dn/ostrelsrv.zip"));
    EXPECT_FALSE(fs::exists(server_.dir() / "work/_update_dn/ostrelsrv"));
    // Entry 0 is the manifest request only as long as nothing else reaches the cloud first, so
    // neither the server's start nor the status call may contact it.
    const std::string manifestTarget = cloud_.requests()[0].target;
    EXPECT_EQ(manifestTarget, "/ostrel/api/appUpdateManifest?component=ostrelsrv&targetVersion=2.0.0&platform=linux");

    // A twin of the archive published below, made first because its digest is needed for the
    // manifest. The expected message takes the "actual" digest from this twin, so makeZip must
    // give the same bytes for the same entries.
    const fs::path v3 = zips_ / "probe.zip";
    ASSERT_TRUE(makeZip(v3, {{"ostrelsrv", "v3"}}));
    std::string upper = sha256Of(v3);
    // The cast to unsigned char is needed because std::toupper is undefined for negative values.
    // Only the letters change: "ab12" becomes "AB12".
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // The digest is right except for its letter case, and the download must still fail: the
    // comparison is exact.
    publish("v3.zip", {{"ostrelsrv", "v3"}}, upper);
    ASSERT_EQ(start(R"({"targetVersion":"3.0.0"})").status, 200);
    s = waitForEnd();
    ASSERT_EQ(s["status"], "failed") << s.dump();
    EXPECT_EQ(s["errorMessage"], "SHA256 불일치 (expected=" + upper + " actual=" + sha256Of(v3) + ")");
    EXPECT_FALSE(fs::exists(server_.dir() / "work/_update_dn/ostrelsrv.zip"));
    // The failed download has not touched the tree staged by the first one.
    EXPECT_EQ(readFile(ready() / "ostrelsrv"), "new server");

    // States 1000 bytes for a larger archive. This works only if the zip file itself is over 1000
    // bytes, so makeZip must not squeeze the run of one letter below that.
    publish("big.zip", {{"ostrelsrv", std::string(200000, 'b')}}, "", 1000);
    ASSERT_EQ(start(R"({"targetVersion":"4.0.0"})").status, 200);
    s = waitForEnd();
    ASSERT_EQ(s["status"], "failed") << s.dump();
    EXPECT_EQ(s["errorMessage"], "download failed: the archive is larger than its stated size of 1000 bytes");
    EXPECT_EQ(readFile(ready() / "ostrelsrv"), "new server");
}

TEST_F(AppUpdateDownload, ASecondStartWhileDownloadingIsAConflict) {
    publish("slow.zip", {{"ostrelsrv", std::string(300000, 's')}}, "", -1, FileMode::Stall);
    ASSERT_EQ(start().status, 200);
    // Waits until the cloud is holding the transfer, so that the second start and the status read
    // surely fall within the first download. Without it the outcome would depend on timing.
    ASSERT_TRUE(cloud_.waitForStall());
    HttpReply again = start();
    EXPECT_EQ(again.status, 409);
    EXPECT_EQ(again.body, errorBody("already_downloading", "already downloading"));
    EXPECT_EQ(status()["status"], "downloading");
    cloud_.releaseStall();
    // The first download still ends well, so the refused start did not disturb it.
    EXPECT_EQ(waitForEnd()["status"], "ready");
}

TEST_F(AppUpdateDownload, RefusedStartsNeverReachTheCloud) {
    // An empty reply text means that the wording is not checked, only the status and the code. In
    // the JSON text a\\b is one backslash, so the component the server sees is a\b.
    const std::pair<const char*, std::string> cases[] = {
        {"{", errorBody("bad_request", "invalid JSON")},
        {R"({"component":"ostrelsrv"})", errorBody("bad_request", "missing targetVersion")},
        {R"({"component":"..","targetVersion":"2"})", ""},
        {R"({"component":"a/b","targetVersion":"2"})", ""},
        {R"({"component":"a\\b","targetVersion":"2"})", ""},
        {R"({"component":"c:d","targetVersion":"2"})", ""},
    };
    for (const auto& [body, reply] : cases) {
        SCOPED_TRACE(body);
        HttpReply r = start(body);
        EXPECT_EQ(r.status, 400);
        if (!reply.empty()) {
            EXPECT_EQ(r.body, reply);
        }
        EXPECT_EQ(Json::parse(r.body)["error"]["code"], "bad_request");
    }
    // Checked once after the loop, which covers all the cases together: one request from any of
    // them would show here.
    EXPECT_TRUE(cloud_.requests().empty());
    EXPECT_FALSE(fs::exists(server_.dir() / "work/_update_dn"));
}

TEST_F(AppUpdateDownload, CloudRepliesMapOntoTheErrorTable) {
    struct Case {
        std::string route;     // "check" or "manifest"
        FakeReply reply;
        std::string code;
        std::string message;   // a prefix when it ends in ": "
    };
    // The first check reply has no retcode and gets a fixed message, while a non-zero retcode
    // passes its retdesc on to the client. The last manifest succeeds with retcode 0 but has a
    // digest and no zipUrl.
    const Case cases[] = {
        {"check", FakeReply::json({{"data", {{"updateAvailable", true}}}}), "check_update_failed", "server response error"},
        {"check", FakeReply::json({{"retcode", 7}, {"retdesc", "no such component"}}), "check_update_failed",
         "no such component"},
        {"check", FakeReply::http(200, "<html>oops</html>"), "check_update_failed", "failed to check for updates: "},
        {"manifest", FakeReply::json({{"retcode", 3}, {"retdesc", "unknown version"}}), "manifest_fetch_failed",
         "unknown version"},
        {"manifest", FakeReply::http(200, "<html>oops</html>"), "manifest_fetch_failed", "failed to fetch manifest: "},
        {"manifest", FakeReply::json({{"retcode", 0}, {"data", {{"zipSha256", "ab"}}}}), "no_download_url",
         "no zipUrl in manifest"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.route + " " + c.message);
        if (c.route == "check") {
            cloud_.setCheckAppUpdateReply(c.reply);
        } else {
            cloud_.setAppUpdateManifestReply(c.reply);
        }
        HttpReply r = c.route == "check" ? httpRequest(server_.port(), "GET", "/mgmt-api/app/updateAvailable") : start();
        EXPECT_EQ(r.status, 502);
        EXPECT_EQ(r.reason, "Internal Server Error");
        const Json body = Json::parse(r.body);
        EXPECT_EQ(body["error"]["code"], c.code);
        const std::string message = body["error"]["message"];
        // The size test keeps the subtraction from wrapping round on a short message. "failed to
        // fetch manifest: " ends in ": ", so only the start is compared, as the parser's own text
        // follows; "unknown version" is compared whole.
        if (c.message.size() > 2 && c.message.compare(c.message.size() - 2, 2, ": ") == 0) {
            // rfind with position 0 can match only at the very start, which makes it a prefix
            // test.
            EXPECT_EQ(message.rfind(c.message, 0), 0u) << message;
        } else {
            EXPECT_EQ(message, c.message);
        }
    }
    // A start that fails at the manifest is reported in its own reply and leaves no "failed"
    // status behind.
    EXPECT_EQ(status(), Json({{"status", "none"}}));

    cloud_.offerAppUpdate("2.0.0");
    // The extra query must neither break the route nor be passed on: the cloud's request target
    // below has no x in it.
    HttpReply r = httpRequest(server_.port(), "GET", "/mgmt-api/app/updateAvailable?x=1");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, R"({"latestVersion":"2.0.0","updateAvailable":true})");
    EXPECT_EQ(cloud_.requests().back().target,
              "/ostrel/api/checkAppUpdate?component=ostrelsrv&currentVersion=1.0.11&platform=linux");
}

}  // namespace
}  // namespace ostrel::test
