#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <future>
#include <thread>

#include "instances/InstancesTestSupport.h"
#include "mgmt/MgmtTestSupport.h"
#include "platform/ProcessLauncher.h"
#include "server/instances/InstanceStore.h"
#include "server/instances/NuvikManager.h"
#include "server/models/DownloadState.h"

namespace ostrel {
namespace {

using test::callMgmt;
namespace fs = std::filesystem;

class ModelRoutes : public ::testing::Test {
protected:
    void SetUp() override {
        nuvikManager = std::make_unique<NuvikManager>();
        nuvikManager->setBaseDir(folders_.nuvik().string());
    }
    void TearDown() override {
        nuvikManager.reset();
        modelDownloads().clear();
    }
    Json registry() const { return folders_.readJson(folders_.models() / "models.json"); }
    void createInstance(const std::string& nuvikId, const std::string& modelId) {
        ASSERT_NO_THROW(
            instanceStore().create({{"nuvikId", nuvikId}, {"name", "Name " + nuvikId}, {"modelId", modelId}}));
    }

    test::WorkingFolders folders_;
};

// Status is derived from the stored downloading flag: m2 has it set and reads "downloading", m1
// reads "downloaded". The flag itself is not shown for m1, while unknown members such as extra
// pass through. A missing registry is an error, but one without a models member counts as an empty
// list.
TEST_F(ModelRoutes, ListDerivesStatusAndSize) {
    EXPECT_EQ(callMgmt("GET", "/mgmt-api/models").status, 500);  // no registry at all
    folders_.writeJson(folders_.models() / "models.json", Json::object());
    EXPECT_EQ(callMgmt("GET", "/mgmt-api/models").body, (Json{{"models", Json::array()}}));
    folders_.addModel("m1", nullptr, "m.gguf", {{"extra", 7}});
    folders_.addModel("m2", nullptr, "m.gguf", {{"downloading", true}});
    test::MgmtReply r = callMgmt("GET", "/mgmt-api/models");
    ASSERT_EQ(r.status, 200);
    ASSERT_EQ(r.body["models"].size(), 2u);
    const Json& first = r.body["models"][0];
    EXPECT_EQ(first["modelId"], "m1");
    EXPECT_EQ(first["status"], "downloaded");
    EXPECT_EQ(first["fileSize"], 4);
    EXPECT_EQ(first["extra"], 7);
    EXPECT_FALSE(first.contains("downloading"));
    EXPECT_EQ(r.body["models"][1]["status"], "downloading");
}

TEST_F(ModelRoutes, RegisterLocalOnceAndRefusals) {
    test::writeFile(folders_.root() / "ext/w.gguf", "weights");
    fs::create_directories(folders_.root() / "ext/folder-model");
    const std::string ext = (folders_.root() / "ext").string();
    auto body = [&](const std::string& id, const std::string& file) {
        return Json{{"modelId", id}, {"name", "Local " + id}, {"filename", file}, {"storagePath", ext}}.dump();
    };
    test::MgmtReply r = callMgmt("POST", "/mgmt-api/models/registerLocal", body("loc", "w.gguf"));
    ASSERT_EQ(r.status, 200) << r.http.body;
    EXPECT_EQ(r.body, (Json{{"modelId", "loc"}, {"status", "registered"}}));
    r = callMgmt("POST", "/mgmt-api/models/registerLocal", body("loc", "w.gguf"));
    EXPECT_EQ(r.status, 409);
    EXPECT_EQ(r.errorCode(), "model_already_exists");
    EXPECT_EQ(r.errorMessage(), "modelId already registered: loc");
    // The filename may also name a folder inside storagePath, not only a file.
    EXPECT_EQ(callMgmt("POST", "/mgmt-api/models/registerLocal", body("dir", "folder-model")).status, 200);

    Json models = registry()["models"];
    ASSERT_EQ(models.size(), 2u);
    Json entry = models[0];
    EXPECT_EQ(entry["format"], "gguf");
    EXPECT_EQ(entry["engineType"], "v1");
    EXPECT_EQ(entry["storagePath"], ext);
    EXPECT_EQ(entry["downloading"], false);
    // Only the length is checked because the time changes with each run; a form like
    // YYYY-MM-DDThh:mm:ssZ takes 20 characters.
    EXPECT_EQ(entry["downloadedAt"].get<std::string>().size(), 20u);
    // Values the request did not supply are left out of the entry rather than stored as null.
    EXPECT_FALSE(entry.contains("quantization"));
    EXPECT_FALSE(entry.contains("maxContextSize"));
    // The size comes from the file outside the models folder: "weights" is 7 bytes.
    EXPECT_EQ(callMgmt("GET", "/mgmt-api/models").body["models"][0]["fileSize"], 7);

    struct Case {
        std::string body;
        const char* code;
        std::string message;  // prefix
    };
    // Each body breaks one rule and is otherwise valid. The last two use the acceptable id "y", so
    // the refusal must come from the filename.
    for (const Case& c : {Case{"{oops", "bad_request", "invalid JSON"},
                          Case{"[1]", "bad_request", "request body must be a JSON object"},
                          Case{Json{{"modelId", "x"}, {"name", "n"}, {"filename", "w.gguf"}}.dump(), "bad_request",
                               "modelId / name / filename / storagePath are required."},
                          Case{body("..", "w.gguf"), "bad_request", "modelId must be one plain path component"},
                          Case{body("a/b", "w.gguf"), "bad_request", "modelId must be one plain path component"},
                          Case{body("y", "../w.gguf"), "bad_request", "filename must be a plain file name"},
                          Case{body("y", "gone.gguf"), "file_not_found", "file does not exist: " + ext + "/gone.gguf"}}) {
        r = callMgmt("POST", "/mgmt-api/models/registerLocal", c.body);
        EXPECT_EQ(r.status, 400) << c.body;
        EXPECT_EQ(r.errorCode(), c.code) << c.body;
        // rfind with position 0 can match only at the start, so this is a prefix test; a mismatch
        // yields npos.
        EXPECT_EQ(r.errorMessage().rfind(c.message, 0), 0u) << r.errorMessage();
    }
    // Still the two entries from above, so none of the refused requests was stored.
    EXPECT_EQ(registry()["models"].size(), 2u);

    // A registry that cannot be parsed is refused, never replaced.
    test::writeFile(folders_.models() / "models.json", "{broken");
    // The request itself is valid, so the 500 can come only from the registry.
    EXPECT_EQ(callMgmt("POST", "/mgmt-api/models/registerLocal", body("z", "w.gguf")).status, 500);
    EXPECT_EQ(test::readFile(folders_.models() / "models.json"), "{broken");
}

TEST_F(ModelRoutes, PropertiesReadAndMergePatch) {
    const Json start = {{"a", 1}, {"drop", true}, {"loadDefaults", {{"release_policy", "idle:5"}, {"n_ctx", 1}}}};
    folders_.addModel("m1", start);
    const fs::path file = folders_.models() / "m1/properties.json";
    EXPECT_EQ(callMgmt("GET", "/mgmt-api/models/m1/properties").body, (Json{{"modelId", "m1"}, {"properties", start}}));

    // Merge patch works member by member: null removes drop, the nested object changes
    // release_policy but keeps n_ctx, and the new b is added.
    test::MgmtReply r = callMgmt("PATCH", "/mgmt-api/models/m1/properties",
                                 R"({"drop":null,"loadDefaults":{"release_policy":"keep"},"b":[1,2]})");
    const Json merged = {{"a", 1}, {"b", {1, 2}}, {"loadDefaults", {{"release_policy", "keep"}, {"n_ctx", 1}}}};
    ASSERT_EQ(r.status, 200) << r.http.body;
    EXPECT_EQ(r.body, (Json{{"modelId", "m1"}, {"status", "updated"}, {"properties", merged}}));
    EXPECT_EQ(folders_.readJson(file), merged);
    // A patch that is not an object replaces the whole document, so the earlier members are gone
    // from both reply and file.
    EXPECT_EQ(callMgmt("PATCH", "/mgmt-api/models/m1/properties", "[1]").body["properties"], Json::array({1}));
    EXPECT_EQ(folders_.readJson(file), Json::array({1}));

    // A missing file starts empty; an unparsable one is refused and kept.
    fs::remove(file);
    // Reading needs the file, while the PATCH below creates it. The model is still registered,
    // hence 500 and not 404.
    EXPECT_EQ(callMgmt("GET", "/mgmt-api/models/m1/properties").status, 500);
    EXPECT_EQ(callMgmt("PATCH", "/mgmt-api/models/m1/properties", R"({"x":1})").body["properties"], (Json{{"x", 1}}));
    test::writeFile(file, "{not json");
    r = callMgmt("PATCH", "/mgmt-api/models/m1/properties", R"({"x":2})");
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.errorMessage().rfind("failed to read properties.json: ", 0), 0u);
    EXPECT_EQ(test::readFile(file), "{not json");

    // The file is still unparsable here, yet the message is about the body: a bad body is reported
    // ahead of a bad file.
    EXPECT_EQ(callMgmt("PATCH", "/mgmt-api/models/m1/properties", "{x").errorMessage(), "invalid JSON");
    r = callMgmt("GET", "/mgmt-api/models/m9/properties");
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.errorMessage(), "unknown modelId: m9");
}

// The id holds a leading dash, a space, quotes and shell syntax. It must arrive as part of a
// single argument, percent-encoded, with nothing split off or run.
TEST_F(ModelRoutes, OpenFolderPassesOneFileUriToTheDesktop) {
    const std::string id = "-x $(touch p);'q'";
    folders_.addModel(id, nullptr, "m.gguf", {{"storagePath", (folders_.models() / id).string()}});
    std::vector<std::vector<std::string>> launched;
    int result = 0;
    // Captures result by reference, so setting it later in the test changes what the next launch
    // returns.
    platform::ScopedLauncher fake([&](const std::vector<std::string>& argv, const std::string&) {
        launched.push_back(argv);
        return result;
    });
    const fs::path folder = fs::absolute(folders_.models() / id).lexically_normal();
    test::MgmtReply r = callMgmt("POST", "/mgmt-api/models/" + id + "/openFolder");
    ASSERT_EQ(r.status, 200) << r.http.body;
    EXPECT_EQ(r.body, (Json{{"ok", true}, {"path", folder.string()}}));
    // Has to stop the test on failure, since launched[0] is read next.
    ASSERT_EQ(launched.size(), 1u);
    // Letters and the hyphen stay as they are; space becomes %20, $ %24, the parentheses %28 and
    // %29, ; %3B and ' %27.
    const std::string encoded = "-x%20%24%28touch%20p%29%3B%27q%27";
    EXPECT_EQ(launched[0], (std::vector<std::string>{"xdg-open", "file://" + fs::absolute(folders_.models()).lexically_normal().string() + "/" + encoded}));

    // A folder removed by hand opens the models folder.
    fs::remove_all(folder);
    r = callMgmt("POST", "/mgmt-api/models/" + id + "/openFolder");
    EXPECT_EQ(r.body["path"], fs::absolute(folders_.models()).lexically_normal().string());

    // The launcher's non-zero return becomes the code in the error message. The folder is still
    // missing, so this launch is for the models folder.
    result = ENOENT;
    r = callMgmt("POST", "/mgmt-api/models/" + id + "/openFolder");
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.errorCode(), "open_failed");
    EXPECT_EQ(r.errorMessage(), "failed to open Explorer (code: " + std::to_string(ENOENT) + ")");
}

// The ids m1 and m10 share a prefix, as do n1 and n10, so matching by prefix instead of equality
// would delete too much. The third model is registered in place, with its weights outside the
// models folder.
TEST_F(ModelRoutes, DeleteTakesTheModelsInstancesAndFolderOnly) {
    folders_.addModel("m1");
    folders_.addModel("m10");
    test::writeFile(folders_.root() / "ext/w.gguf", "weights");
    ASSERT_EQ(callMgmt("POST", "/mgmt-api/models/registerLocal",
                       Json{{"modelId", "ext"}, {"name", "E"}, {"filename", "w.gguf"},
                            {"storagePath", (folders_.root() / "ext").string()}}.dump())
                  .status,
              200);
    createInstance("n1", "m1");
    createInstance("n10", "m10");
    createInstance("next", "ext");

    test::MgmtReply r = callMgmt("POST", "/mgmt-api/models/m1/delete");
    ASSERT_EQ(r.status, 200) << r.http.body;
    EXPECT_EQ(r.body, (Json{{"modelId", "m1"}, {"status", "deleted"}}));
    EXPECT_FALSE(fs::exists(folders_.models() / "m1"));
    EXPECT_TRUE(fs::exists(folders_.models() / "m10/m.gguf"));
    EXPECT_EQ(nuvikManager->find("n1"), nullptr);
    EXPECT_NE(nuvikManager->find("n10"), nullptr);
    EXPECT_FALSE(fs::exists(folders_.nuvik() / "n1"));

    ASSERT_EQ(callMgmt("POST", "/mgmt-api/models/ext/delete").status, 200);
    // Deleting a model registered in place drops its entry and instances but leaves the user's own
    // file.
    EXPECT_EQ(test::readFile(folders_.root() / "ext/w.gguf"), "weights");
    EXPECT_EQ(nuvikManager->find("next"), nullptr);
    Json models = registry()["models"];
    ASSERT_EQ(models.size(), 1u);
    EXPECT_EQ(models[0]["modelId"], "m10");
    // The entry is gone, so a repeated delete finds no model and is answered with 404 rather than
    // success.
    EXPECT_EQ(callMgmt("POST", "/mgmt-api/models/m1/delete").status, 404);
}

TEST_F(ModelRoutes, DeleteRefusedWhileALinkedInstanceStaysBusy) {
    test::ScriptedEngines engines;
    folders_.addModel("m1");
    createInstance("n1", "m1");
    std::shared_ptr<Nuvik> nuvik = nuvikManager->find("n1");
    ASSERT_TRUE(nuvik->installEngine(engines.make()));
    RunClaim run = nuvik->claimRun();
    // Without a successful claim the instance would be idle, and the delete would have nothing to
    // refuse.
    ASSERT_TRUE(run);
    engines.probe->ignoreAbort = true;  // the generation never ends

    test::MgmtReply r = callMgmt("POST", "/mgmt-api/models/m1/delete");
    EXPECT_EQ(r.status, 500);
    // The message names the instance that blocked the delete, so the caller knows which one to
    // stop.
    EXPECT_EQ(r.errorMessage().rfind("failed to delete linked Nuvik (n1): ", 0), 0u) << r.errorMessage();
    // The instance must be dealt with before files or registry are touched; a refusal then leaves
    // the model complete.
    EXPECT_TRUE(fs::exists(folders_.models() / "m1/m.gguf"));
    EXPECT_EQ(registry()["models"].size(), 1u);
}

TEST_F(ModelRoutes, DeleteStopsTheDownloadFirstAndRefusesWhenItRunsOn) {
    folders_.addModel("m1", nullptr, "m.gguf", {{"downloading", true}});
    folders_.addModel("m2", nullptr, "m.gguf", {{"downloading", true}});
    for (const char* id : {"m1", "m2"}) {
        DownloadState state;
        state.modelId = id;
        state.status = JobStatus::Downloading;
        modelDownloads().put(id, state);
    }
    // m1's worker ends as cancelled once asked; m2's never answers.
    auto worker = std::async(std::launch::async, [] {
        // At most 3000 rounds of 10 ms, about 30 seconds, so the test ends with a failure instead
        // of hanging if the stop request never comes.
        for (int i = 0; i < 3000; ++i) {
            bool cancelled = false;
            modelDownloads().update("m1", [&](DownloadState& state) {
                // Acts only when both flags are set: a stop alone, without the cancel, leaves the
                // job downloading.
                if (!state.stopRequested || !state.cancelRequested) return;
                state.status = JobStatus::Cancelled;
                cancelled = true;
            });
            if (cancelled) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    });
    EXPECT_EQ(callMgmt("POST", "/mgmt-api/models/m1/delete").status, 200);
    // True only if the worker saw both requests, which shows the delete asked for them and did not
    // merely ignore the download.
    EXPECT_TRUE(worker.get());
    EXPECT_FALSE(fs::exists(folders_.models() / "m1"));

    // Nothing changes m2's state, so it remains Downloading until the route gives up waiting.
    test::MgmtReply r = callMgmt("POST", "/mgmt-api/models/m2/delete");
    EXPECT_EQ(r.status, 409);
    EXPECT_EQ(r.errorCode(), "download_not_stopped");
    EXPECT_TRUE(fs::exists(folders_.models() / "m2/m.gguf"));
    // m1 went with the first delete, so the one remaining entry is m2, kept along with its file.
    EXPECT_EQ(registry()["models"].size(), 1u);
}

}  // namespace
}  // namespace ostrel
