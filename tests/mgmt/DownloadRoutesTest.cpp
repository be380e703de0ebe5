/*
 * Drives the routes that start, pause, cancel and list model downloads, and checks the record, the
 * registry and the files on disk afterwards. A start is either refused in its reply or answered at
 * once while a background job fetches and verifies; the tests poll the shared download records
 * until that job ends. Stalled files hold a transfer partway, so a pause, a cancel or a damaged
 * registry lands at a known moment before the stall is released. Request counts on the fake cloud
 * show what was, or was not, fetched.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <thread>

#include "instances/InstancesTestSupport.h"
#include "mgmt/MgmtTestSupport.h"
#include "server/models/DownloadState.h"
#include "support/FakeCloud.h"

namespace ostrel {
namespace {

using test::callMgmt;
using test::FakeCloud;
using test::FakeReply;
using test::FileMode;
using test::modelBytes;
namespace fs = std::filesystem;

constexpr size_t kMiB = 1024 * 1024;

std::string upper(std::string text) {
    // toupper is undefined for negative values, which a plain char above 127 can have, hence the
    // cast to unsigned char first.
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// Used where the whole body text is compared, so an extra field in the error object fails as well.
std::string errorBody(const std::string& code, const std::string& message) {
    return Json{{"error", {{"code", code}, {"message", message}}}}.dump();
}

class DownloadRoutes : public ::testing::Test {
protected:
    void SetUp() override { clearRecords(); }
    void TearDown() override { clearRecords(); }
    // The records are shared by the whole process. One left over would break the tests that expect
    // none, and could change how a later start is answered.
    static void clearRecords() {
        modelDownloads().clear();
    }

    // Returns the route's immediate answer only; how the download went has to be read with
    // waitForEnd.
    test::MgmtReply start(const std::string& modelId) {
        return callMgmt("POST", "/mgmt-api/models/download", Json{{"modelId", modelId}}.dump());
    }
    // The record once it has left "downloading" and "verifying".
    DownloadState waitForEnd(const std::string& modelId) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < deadline) {
            {
                const DownloadState state = modelDownloads().at(modelId);
                if (state.status != JobStatus::Downloading && state.status != JobStatus::Verifying) return state;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // Records the failure without leaving the test. The caller goes on with a default state,
        // so later checks may fail as well.
        ADD_FAILURE() << "download of " << modelId << " did not end";
        return {};
    }
    DownloadState runToEnd(const std::string& modelId) {
        test::MgmtReply r = start(modelId);
        // EXPECT and not ASSERT, because a fatal assertion can only be used in a function that
        // returns void.
        EXPECT_EQ(r.status, 200) << r.http.body;
        return waitForEnd(modelId);
    }
    // A missing entry comes back as null, and fields read from it are null too. Checking that
    // "downloading" is false therefore also shows that the entry exists.
    Json registryEntry(const std::string& modelId) {
        const Json registry = folders_.readJson(folders_.models() / "models.json");
        for (const Json& entry : registry["models"])
            if (entry["modelId"] == modelId) return entry;
        return nullptr;
    }
    fs::path modelFile(const std::string& modelId, const std::string& name) { return folders_.models() / modelId / name; }
    std::string path(const std::string& modelId, const std::string& name) { return "/files/" + modelId + "/" + name; }

    test::WorkingFolders folders_;
    FakeCloud cloud_;
    test::EnvOverride trust_{"SSL_CERT_FILE", test::testCa().caFile.string()};
    // Reads cloud_'s host setting, so cloud_ has to be declared above it.
    test::CloudHostSettings hosts_{cloud_.hostSetting(), cloud_.hostSetting()};
};

TEST_F(DownloadRoutes, RefusalsBeforeAnyDownload) {
    Json noUrl = cloud_.serveModelFile("nourl", "a.gguf", "abc");
    noUrl.erase("dnUrl");
    cloud_.addCatalogModel("nourl", noUrl);
    // The first file is fine and the second climbs out of the model folder. The set must be
    // refused as a whole, before the good file is fetched.
    Json multi = cloud_.serveModelFile("evil", "a.gguf", "abc");
    multi["files"] = Json::array({cloud_.serveModelFile("evil", "a.gguf", "abc"),
                                  {{"filename", "../x"}, {"dnUrl", cloud_.url("/files/x")}}});
    cloud_.addCatalogModel("evil", multi);
    cloud_.setCatalogReply("gone", R"({"retcode":1,"retdesc":"no"})");

    struct Case {
        std::string body;
        int status;
        std::string code;
        std::string message;  // empty: not compared
    };
    // The id becomes a folder name below the models folder, so separators, a colon, dot names and
    // an embedded NUL are refused, as are the names of the store's own files. The last three ids
    // are well formed and fail only on what the catalog says.
    const Case cases[] = {
        {"x", 400, "bad_request", "invalid JSON"},
        {"{}", 400, "bad_request", "missing modelId"},
        {R"({"modelId":""})", 400, "bad_request", "missing modelId"},
        {R"({"modelId":"a/b"})", 400, "bad_request", ""},
        {R"({"modelId":"a\\b"})", 400, "bad_request", ""},
        {R"({"modelId":"a:b"})", 400, "bad_request", ""},
        {R"({"modelId":"."})", 400, "bad_request", ""},
        {R"({"modelId":".."})", 400, "bad_request", ""},
        {R"({"modelId":"a\u0000b"})", 400, "bad_request", ""},
        {R"({"modelId":"models.json"})", 400, "bad_request", "invalid modelId: models.json"},
        {R"({"modelId":"nuvik.json"})", 400, "bad_request", "invalid modelId: nuvik.json"},
        {R"({"modelId":"properties.json"})", 400, "bad_request", "invalid modelId: properties.json"},
        {R"({"modelId":"gone"})", 404, "model_not_found", "modelId not in catalog: gone"},
        {R"({"modelId":"nourl"})", 502, "no_download_url", "no dnUrl in catalog"},
        {R"({"modelId":"evil"})", 502, "bad_catalog_files", "invalid catalog files entry (filename/dnUrl): ../x"},
    };
    int catalogRequests = 0;
    for (const Case& c : cases) {
        test::MgmtReply r = callMgmt("POST", "/mgmt-api/models/download", c.body);
        EXPECT_EQ(r.status, c.status) << c.body;
        EXPECT_EQ(r.errorCode(), c.code) << c.body;
        if (!c.message.empty()) {
            EXPECT_EQ(r.errorMessage(), c.message) << c.body;
        }
        // A bad request must be caught before the catalog is asked. The count is carried from case
        // to case: it stays 0 through the twelve 400s and may grow only after them.
        if (c.status == 400) {
            EXPECT_EQ(cloud_.count("/ostrel/api/modelCatalog"), catalogRequests) << c.body;
        }
        catalogRequests = cloud_.count("/ostrel/api/modelCatalog");
    }
    EXPECT_EQ(cloud_.count("/files/x"), 0);
    EXPECT_EQ(cloud_.count("/files/evil/a.gguf"), 0);
    // A refused start leaves no record behind, so the download list does not show it.
    EXPECT_TRUE(modelDownloads().empty());
}

TEST_F(DownloadRoutes, OneFileWithAnUpperCaseDigestCompletesWithRegistryAndProperties) {
    // The extra 17 bytes keep the size, 3145745, off any round block boundary.
    const std::string bytes = modelBytes(3 * kMiB + 17);
    Json model = cloud_.serveModelFile("m1", "m1.gguf", bytes);
    // The digest check must ignore letter case: the catalog's hex is upper case here and the
    // download still completes.
    model["sha256"] = upper(model["sha256"]);
    model["name"] = "Model One";
    model["quantization"] = "Q4_K";
    model["params"] = {{"assembler", "qwen3"}};
    cloud_.addCatalogModel("m1", model);

    test::MgmtReply r = start("m1");
    ASSERT_EQ(r.status, 200) << r.http.body;
    EXPECT_EQ(r.http.body,
              Json({{"fileCount", 1}, {"fileSize", bytes.size()}, {"modelId", "m1"}, {"status", "started"}}).dump());
    const DownloadState state = waitForEnd("m1");
    EXPECT_EQ(state.status, JobStatus::Completed);
    EXPECT_EQ(state.errorMessage, "");
    EXPECT_EQ(state.progressPercent, 100);
    EXPECT_EQ(state.bytesDownloaded, static_cast<int64_t>(bytes.size()));
    EXPECT_EQ(test::readFile(modelFile("m1", "m1.gguf")), bytes);
    EXPECT_EQ(folders_.readJson(modelFile("m1", "properties.json")), Json({{"assembler", "qwen3"}}));
    const Json entry = registryEntry("m1");
    EXPECT_EQ(entry["name"], "Model One");
    EXPECT_EQ(entry["quantization"], "Q4_K");
    EXPECT_EQ(entry["filename"], "m1.gguf");
    EXPECT_EQ(entry["downloading"], false);
    // Twenty characters is the length of a UTC time such as 2024-01-01T00:00:00Z.
    EXPECT_EQ(entry["downloadedAt"].get<std::string>().size(), 20u);

    r = callMgmt("GET", "/mgmt-api/models/download");
    ASSERT_EQ(r.status, 200);
    // Compares the complete listing, so a field added to it has to be added here. The speed is 0
    // once the download has ended.
    EXPECT_EQ(r.body, Json::parse(R"({"downloads":[{"bytesDownloaded":)" + std::to_string(bytes.size()) +
                                  R"(,"errorMessage":"","modelId":"m1","name":"Model One","progressPercent":100.0,)"
                                  R"("speedBytesPerSec":0,"status":"completed","totalBytes":)" +
                                  std::to_string(bytes.size()) + "}]}"));
    // A finished model has its own refusal code, distinct from the already_downloading of a
    // running one.
    r = start("m1");
    EXPECT_EQ(r.status, 409);
    EXPECT_EQ(r.http.body, errorBody("already_downloaded", "model already downloaded"));
}

TEST_F(DownloadRoutes, ShortSecondOfThreeFilesFailsDeletingOnlyIt) {
    Json a = cloud_.serveModelFile("three", "a.gguf", modelBytes(kMiB, 1));
    Json b = cloud_.serveModelFile("three", "b.gguf", modelBytes(kMiB, 2));
    Json c = cloud_.serveModelFile("three", "c.gguf", modelBytes(kMiB, 3));
    // Declares 100 bytes more than are served: 1048576 + 100 = 1048676, the expected size in the
    // error below.
    b["fileSize"] = kMiB + 100;
    cloud_.addCatalogModel("three", {{"dnUrl", a["dnUrl"]}, {"files", {a, b, c}}});

    const DownloadState state = runToEnd("three");
    EXPECT_EQ(state.status, JobStatus::Failed);
    EXPECT_EQ(state.errorMessage, "파일 크기 불일치: b.gguf (expected=1048676 actual=1048576)");
    EXPECT_TRUE(fs::exists(modelFile("three", "a.gguf")));
    EXPECT_FALSE(fs::exists(modelFile("three", "b.gguf")));
    // Files are fetched in list order and the job stops at the first failure, so c is never asked
    // for, while a, already complete, stays on disk.
    EXPECT_EQ(cloud_.count(path("three", "c.gguf")), 0);
    EXPECT_EQ(registryEntry("three")["downloading"], false);
    // The entry remains without a download time, which marks the model as not downloaded.
    EXPECT_TRUE(registryEntry("three")["downloadedAt"].is_null());
}

TEST_F(DownloadRoutes, WrongDigestEndsVerifyFailedAndDeletesTheFile) {
    // The length is right and only the content differs, so the size check passes and the digest
    // decides. That ends in VerifyFailed, where a wrong size ends in Failed.
    cloud_.addCatalogModel("bad", cloud_.serveModelFile("bad", "bad.gguf", modelBytes(kMiB), FileMode::WrongBytes));
    const DownloadState state = runToEnd("bad");
    EXPECT_EQ(state.status, JobStatus::VerifyFailed);
    EXPECT_EQ(state.errorMessage, "SHA256 불일치: bad.gguf");
    EXPECT_FALSE(fs::exists(modelFile("bad", "bad.gguf")));
    EXPECT_TRUE(fs::is_directory(folders_.models() / "bad"));
}

// Files already present are judged before anything is fetched: a full-size file with the right
// digest is kept, an oversized one is replaced, and one without a catalog size is accepted by its
// digest.
TEST_F(DownloadRoutes, FilesOnDiskAreVerifiedSkippedOrRefetched) {
    const std::string bytes = modelBytes(2 * kMiB, 5);
    Json whole = cloud_.serveModelFile("disk", "whole.gguf", bytes);
    Json oversize = cloud_.serveModelFile("disk", "over.gguf", bytes);
    Json unsized = cloud_.serveModelFile("disk", "unsized.gguf", bytes);
    unsized.erase("fileSize");
    whole["role"] = "model";
    oversize["role"] = "mmproj";
    cloud_.addCatalogModel("disk", {{"dnUrl", whole["dnUrl"]}, {"files", {whole, oversize, unsized}}});
    test::writeFile(modelFile("disk", "whole.gguf"), bytes);
    // Four bytes too long: there is nothing left to resume, so the file has to be fetched again
    // from the start.
    test::writeFile(modelFile("disk", "over.gguf"), bytes + "tail");
    test::writeFile(modelFile("disk", "unsized.gguf"), bytes);  // complete, size unknown: known by its digest

    const DownloadState state = runToEnd("disk");
    EXPECT_EQ(state.status, JobStatus::Completed) << state.errorMessage;
    EXPECT_EQ(cloud_.count(path("disk", "whole.gguf")), 0);
    EXPECT_EQ(cloud_.count(path("disk", "unsized.gguf")), 0);
    const auto over = cloud_.requestsFor(path("disk", "over.gguf"));
    ASSERT_EQ(over.size(), 1u);
    // No Range was sent, so the whole file was requested and not a continuation.
    EXPECT_EQ(over[0].header("range"), "");
    EXPECT_EQ(test::readFile(modelFile("disk", "over.gguf")), bytes);
    // Only files with a role are listed; unsized.gguf has none.
    EXPECT_EQ(folders_.readJson(modelFile("disk", "properties.json")),
              Json({{"files", {{"model", "whole.gguf"}, {"mmproj", "over.gguf"}}}}));

    // A complete file with the wrong bytes is caught without a fetch.
    cloud_.addCatalogModel("stale", cloud_.serveModelFile("stale", "s.gguf", bytes));
    // Same length but another seed, so the size matches and the digest does not.
    test::writeFile(modelFile("stale", "s.gguf"), modelBytes(bytes.size(), 6));
    EXPECT_EQ(runToEnd("stale").status, JobStatus::VerifyFailed);
    EXPECT_EQ(cloud_.count(path("stale", "s.gguf")), 0);
    EXPECT_FALSE(fs::exists(modelFile("stale", "s.gguf")));
}

TEST_F(DownloadRoutes, PauseKeepsTheFileAndTheNextStartResumesIt) {
    const std::string bytes = modelBytes(4 * kMiB, 7);
    cloud_.addCatalogModel("p", cloud_.serveModelFile("p", "p.gguf", bytes, FileMode::Stall));
    ASSERT_EQ(start("p").status, 200);
    // Waits until the transfer is held partway; otherwise the pause could arrive before the first
    // byte or after the last.
    ASSERT_TRUE(cloud_.waitForStall());

    test::MgmtReply r = start("p");
    EXPECT_EQ(r.status, 409);
    EXPECT_EQ(r.http.body, errorBody("already_downloading", "already downloading"));
    // The route only records the request and answers "pausing". The worker acts on it once the
    // stall is released, and the record then turns to Paused.
    r = callMgmt("POST", "/mgmt-api/models/p/pauseDownload");
    EXPECT_EQ(r.http.body, R"({"modelId":"p","status":"pausing"})");
    cloud_.releaseStall();
    DownloadState state = waitForEnd("p");
    EXPECT_EQ(state.status, JobStatus::Paused);
    EXPECT_EQ(state.errorMessage, "");
    EXPECT_EQ(registryEntry("p")["downloading"], false);
    // The partial size is read from disk because the amount that arrives before the stop varies;
    // it must lie strictly between nothing and the whole file.
    const auto kept = static_cast<int64_t>(fs::file_size(modelFile("p", "p.gguf")));
    EXPECT_GT(kept, 0);
    EXPECT_LT(kept, static_cast<int64_t>(bytes.size()));

    // A record that has ended gives 409 and names its status, while an id without a record gives
    // 404.
    r = callMgmt("POST", "/mgmt-api/models/p/pauseDownload");
    EXPECT_EQ(r.status, 409);
    EXPECT_EQ(r.http.body, errorBody("download_not_active", "not in downloading state: paused"));
    r = callMgmt("POST", "/mgmt-api/models/nope/cancelDownload");
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.http.body, errorBody("download_not_found", "no download in progress: nope"));

    // Still in stall mode, the file would hold up the resumed transfer as well.
    cloud_.setFileMode(path("p", "p.gguf"), FileMode::Normal);
    state = runToEnd("p");
    EXPECT_EQ(state.status, JobStatus::Completed) << state.errorMessage;
    // back() is the resumed request. If 1048576 bytes were kept, it would ask for
    // "bytes=1048576-", the first byte still missing.
    EXPECT_EQ(cloud_.requestsFor(path("p", "p.gguf")).back().header("range"), "bytes=" + std::to_string(kept) + "-");
    // Equality over the whole file shows that the two parts join without a gap or an overlap.
    EXPECT_EQ(test::readFile(modelFile("p", "p.gguf")), bytes);
}

// The stall is in the second file, so the first is already complete when the cancel arrives. It is
// deleted too: a cancel covers the whole model, where a failure removes only the file at fault.
TEST_F(DownloadRoutes, CancelDeletesTheFilesAndKeepsTheFolder) {
    Json a = cloud_.serveModelFile("c", "a.gguf", modelBytes(kMiB, 1));
    Json b = cloud_.serveModelFile("c", "b.gguf", modelBytes(4 * kMiB, 2), FileMode::Stall);
    cloud_.addCatalogModel("c", {{"dnUrl", a["dnUrl"]}, {"files", {a, b}}, {"params", {{"x", 1}}}});
    ASSERT_EQ(start("c").status, 200);
    ASSERT_TRUE(cloud_.waitForStall());
    EXPECT_EQ(callMgmt("POST", "/mgmt-api/models/c/pauseDownload").status, 200);
    // A cancel after the pause and before the stop makes it a cancel.
    EXPECT_EQ(callMgmt("POST", "/mgmt-api/models/c/cancelDownload").http.body,
              R"({"modelId":"c","status":"cancelling"})");
    // Released after both requests are in, so the worker finds the cancel and not just the pause.
    cloud_.releaseStall();
    const DownloadState state = waitForEnd("c");
    EXPECT_EQ(state.status, JobStatus::Cancelled);
    EXPECT_FALSE(fs::exists(modelFile("c", "a.gguf")));
    EXPECT_FALSE(fs::exists(modelFile("c", "b.gguf")));
    EXPECT_TRUE(fs::is_directory(folders_.models() / "c"));
}

TEST_F(DownloadRoutes, UncheckableFilesAreNamedAndLengthsStillChecked) {
    // No size and no digest: the reply's Content-Length is the check.
    const std::string bytes = modelBytes(kMiB, 9);
    cloud_.on("/files/cl/short.gguf", [&](const test::FakeRequest&) {
        FakeReply reply = FakeReply::http(200, bytes);
        const std::string text = reply.text();
        // Rebuilds the reply around one header: the text before it, a length 10 bytes too large,
        // then everything from that line's end. The client is promised 1048586 bytes and gets
        // 1048576.
        const size_t at = text.find("Content-Length: ");
        reply.pieces = {text.substr(0, at) + "Content-Length: " + std::to_string(bytes.size() + 10) +
                        text.substr(text.find("\r\n", at))};
        return reply;
    });
    cloud_.addCatalogModel("cl", {{"filename", "short.gguf"}, {"dnUrl", cloud_.url("/files/cl/short.gguf")}});
    DownloadState state = runToEnd("cl");
    EXPECT_EQ(state.status, JobStatus::Failed);
    EXPECT_EQ(state.errorMessage, "파일 크기 불일치: short.gguf (expected=1048586 actual=1048576)");
    EXPECT_FALSE(fs::exists(modelFile("cl", "short.gguf")));

    Json a = cloud_.serveModelFile("nd", "a.gguf", bytes);
    Json b = cloud_.serveModelFile("nd", "b.gguf", bytes);
    // An empty digest and one of three characters both count as no valid SHA-256.
    a["sha256"] = "";
    b["sha256"] = "abc";
    cloud_.addCatalogModel("nd", {{"dnUrl", a["dnUrl"]}, {"files", {a, b}}});
    state = runToEnd("nd");
    EXPECT_EQ(state.status, JobStatus::Completed);
    // A Completed record can carry a message: here it lists the files that were accepted
    // unverified and does not mean failure.
    EXPECT_EQ(state.errorMessage, "not verified (no valid SHA-256 in the catalog): a.gguf, b.gguf");
}

// A catalog file never lands on the model folder's own properties (or a registry file): the
// download is refused before a byte is fetched and the model stays as it was.
TEST_F(DownloadRoutes, CatalogFilesNeverNameTheStoreFiles) {
    // The null downloadedAt lets the start get past the already-downloaded refusal and reach the
    // check of the catalog's files.
    folders_.addModel("kept", Json{{"assembler", "qwen3"}}, "kept.gguf", {{"downloadedAt", nullptr}});
    const std::string registry = test::readFile(folders_.models() / "models.json");
    const std::string properties = test::readFile(modelFile("kept", "properties.json"));
    for (const char* name : {"properties.json", "models.json", "nuvik.json"}) {
        SCOPED_TRACE(name);
        // The reserved name is tried both as the model's only file and as the second entry of a
        // list whose first file is acceptable.
        Json single = cloud_.serveModelFile("kept", name, R"({"evil":true})");
        Json multi = cloud_.serveModelFile("kept", "kept.gguf", "gguf");
        multi["files"] = Json::array({cloud_.serveModelFile("kept", "kept.gguf", "gguf"), single});
        for (const Json& model : {single, multi}) {
            cloud_.addCatalogModel("kept", model);
            test::MgmtReply r = start("kept");
            EXPECT_EQ(r.status, 502);
            EXPECT_EQ(r.http.body, errorBody("bad_catalog_files",
                                             std::string("invalid catalog files entry (filename/dnUrl): ") + name));
        }
        EXPECT_EQ(cloud_.count(path("kept", name)), 0);
    }
    // Counted because the served text equals the file on disk, so its content alone could not show
    // a fetch.
    EXPECT_EQ(cloud_.count(path("kept", "kept.gguf")), 0);
    EXPECT_EQ(test::readFile(modelFile("kept", "properties.json")), properties);
    EXPECT_EQ(test::readFile(modelFile("kept", "kept.gguf")), "gguf");
    EXPECT_EQ(test::readFile(folders_.models() / "models.json"), registry);
    EXPECT_TRUE(modelDownloads().empty());
}

TEST_F(DownloadRoutes, RegistryThatCannotBeReadIsNeverOverwritten) {
    cloud_.addCatalogModel("r", cloud_.serveModelFile("r", "r.gguf", modelBytes(kMiB)));
    // Damaged before the start: the route must answer 500 and leave the text alone, since writing
    // a new registry over it would lose whatever entries it held.
    test::writeFile(folders_.models() / "models.json", "{not json");
    test::MgmtReply r = start("r");
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(test::readFile(folders_.models() / "models.json"), "{not json");
    EXPECT_EQ(cloud_.count(path("r", "r.gguf")), 0);
}

TEST_F(DownloadRoutes, CompletionThatCannotReachTheRegistryFails) {
    cloud_.addCatalogModel("lost", cloud_.serveModelFile("lost", "l.gguf", modelBytes(4 * kMiB), FileMode::Stall));
    ASSERT_EQ(start("lost").status, 200);
    ASSERT_TRUE(cloud_.waitForStall());
    // The start needed a readable registry, so the damage is done only while the transfer is held.
    test::writeFile(folders_.models() / "models.json", "{broken");
    cloud_.releaseStall();
    const DownloadState state = waitForEnd("lost");
    // The file was served in full, but a download that cannot be entered in the registry does not
    // count as completed. The error names the registry file, and the broken text is left as found.
    EXPECT_EQ(state.status, JobStatus::Failed);
    EXPECT_NE(state.errorMessage.find("models.json"), std::string::npos) << state.errorMessage;
    EXPECT_EQ(test::readFile(folders_.models() / "models.json"), "{broken");
}

}  // namespace
}  // namespace ostrel
