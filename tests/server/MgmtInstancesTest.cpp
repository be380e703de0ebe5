// Instances as records over the management API (create, list, properties, delete) and the
// introspection of a loaded model, against the real server and the tiny models.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ChatTestSupport.h"
#include "MgmtTestSupport.h"

namespace ostrel::test::mgmt {
namespace {

using chat::StreamClient;

// The text stops right after the assistant turn is opened, so what the model generates next
// belongs to its answer.
const char* kPrompt = "<|im_start|>user\nhi<|im_end|>\n<|im_start|>assistant\n";

// Each test gets its own server_ and talks to the running server over HTTP, while it reads and
// writes the files under server_.dir() directly. That allows two checks: whether a reply agrees
// with the disk, and whether a refused request left the disk alone.
class MgmtInstances : public ::testing::Test {
protected:
    void SetUp() override {
        server_.addModel("hello", "qwen3-scripted.gguf");
        server_.addModel("noise", "qwen3-random.gguf");
        // The order of these calls matters: the list tests expect n1 at index 0, n2 at 1 and busy
        // at 2. n1 and n2 share one model, so a test can load n2 and use n1 as the instance that
        // has no engine yet.
        server_.addInstance("n1", "hello");
        server_.addInstance("n2", "hello");
        // The high n_predict gives a generation room to be still running when a test asks for the
        // status or tries to delete the instance.
        server_.addInstance("busy", "noise", {{"n_predict", 4000}});
        // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs against a
        // server that did not come up.
        ASSERT_TRUE(server_.start()) << server_.process().log();
    }
    int port() const { return server_.port(); }
    // The path is built without looking at the disk, so it also serves to show that an id such as
    // "ghost" has no folder.
    fs::path instanceDir(const std::string& id) const { return server_.dir() / "nuvik" / id; }
    std::string propertiesText(const std::string& id) const { return readFile(instanceDir(id) / "properties.json"); }

    // Loads the instance's engine through one inference request.
    void load(const std::string& id) {
        HttpReply reply = chat::postJson(port(), "/v1/nuvik/" + id + "/rawPromptStream",
                                         Json{{"rawPrompt", kPrompt}}.dump());
        // A fatal assertion in a helper leaves the helper and not the calling test. The test goes
        // on with the failure recorded, and its later checks on a loaded engine may then fail as
        // well.
        ASSERT_EQ(reply.status, 200) << reply.body;
    }
    // Asks the server anew on each call, so two calls around an action show its effect. An id that
    // is not listed gives a null Json. Comparing a member of that null with a string or a bool
    // fails the expectation instead of throwing.
    Json listItem(const std::string& id) {
        const Json list = bodyOf(call(port(), "GET", "/mgmt-api/nuvikList"));
        for (const Json& item : list["nuvikList"]) {
            if (item["nuvikId"] == id) return item;
        }
        return Json();
    }
    // Starts a long streamed generation on "busy" and waits for its first delta.
    void startLongGeneration(StreamClient& client) {
        ASSERT_TRUE(client.connect(port()));
        const Json body = chat::userTurn("c1", "Tell me a long story", {{"stream", true}});
        ASSERT_TRUE(client.send(chat::postRequestText(port(), chat::messagesPath("busy"), body.dump())));
        // Without this wait a test could ask for the status or the deletion before the generation
        // has begun, and its outcome would depend on timing. The client stays with the caller,
        // which can read the rest of the stream from it.
        ASSERT_TRUE(client.waitFor("event: message.delta")) << client.received();
    }

    chat::ChatServer server_;
};

// Covers three kinds of entry in one reply: n1, registered but not loaded; n2, loaded by a
// request; and ghost, which exists only as a line in the file.
TEST_F(MgmtInstances, TheListMergesTheRegistryFileWithLiveState) {
    load("n2");
    // Listed in the file but not registered in memory, and without a folder.
    Json registry = Json::parse(readFile(server_.dir() / "nuvik/nuvik.json"));
    // The server is already running when the file changes, so a fourth entry in the reply shows
    // that the list goes back to the file and does not rely on what was read at start-up.
    registry["nuvikList"].push_back({{"nuvikId", "ghost"}});
    writeFile(server_.dir() / "nuvik/nuvik.json", registry.dump());

    HttpReply reply = call(port(), "GET", "/mgmt-api/nuvikList");
    ASSERT_EQ(reply.status, 200);
    const Json list = bodyOf(reply)["nuvikList"];
    ASSERT_EQ(list.size(), 4u);
    EXPECT_EQ(list[0]["nuvikId"], "n1");
    EXPECT_EQ(list[3]["nuvikId"], "ghost");

    // The whole object is compared, so a missing or an extra member fails too; member order does
    // not matter. With no properties file, both name and nuvikId are filled from the id, and
    // createdAt is an empty string where the other unknown times are null.
    EXPECT_EQ(list[3], (Json{{"contextSize", 0}, {"contextUsed", 0}, {"conversationId", nullptr}, {"createdAt", ""},
                             {"generationIndex", 0}, {"lastActiveAt", nullptr}, {"loaded", false}, {"nuvikId", "ghost"},
                             {"properties", {{"name", "ghost"}, {"nuvikId", "ghost"}}}, {"startedAt", nullptr},
                             {"status", "not_loaded"}}));

    // status and loaded are separate facts: a registered instance without an engine is "idle" with
    // loaded false, while the unregistered ghost is "not_loaded".
    const Json& never = list[0];
    EXPECT_EQ(never["status"], "idle");
    EXPECT_EQ(never["loaded"], false);
    EXPECT_TRUE(never["startedAt"].is_null());
    EXPECT_TRUE(never["lastActiveAt"].is_null());
    EXPECT_EQ(never["createdAt"], "2024-01-01T00:00:00Z");
    EXPECT_EQ(never["properties"], Json::parse(propertiesText("n1")));

    const Json& loaded = list[1];
    EXPECT_EQ(loaded["status"], "idle");
    EXPECT_EQ(loaded["loaded"], true);
    EXPECT_EQ(loaded["contextSize"], 4096);
    EXPECT_GT(loaded["contextUsed"].get<int>(), 0);
    ASSERT_TRUE(loaded["startedAt"].is_number_integer());
    // These times need 64 bits: 1700000000000 is far above 2147483647, the largest 32-bit int.
    EXPECT_GT(loaded["startedAt"].get<int64_t>(), 1700000000000);
    // Equal times are accepted, because the request that loaded the engine is also the only
    // activity so far.
    EXPECT_GE(loaded["lastActiveAt"].get<int64_t>(), loaded["startedAt"].get<int64_t>());

    // An unreadable properties file falls back; the list still answers.
    writeFile(instanceDir("n1") / "properties.json", "{broken");
    EXPECT_EQ(listItem("n1")["properties"], (Json{{"name", "n1"}, {"nuvikId", "n1"}}));
}

// Deletes the same instance three times: while it generates (409, files kept), once it is idle
// (200, folder and entry gone), and after that, when the id is unknown.
TEST_F(MgmtInstances, ARunningInstanceCannotBeDeletedUntilItIsIdle) {
    StreamClient client;
    startLongGeneration(client);
    EXPECT_EQ(listItem("busy")["status"], "running");

    HttpReply refused = call(port(), "POST", "/mgmt-api/nuvik/busy/delete");
    EXPECT_EQ(refused.status, 409);
    EXPECT_EQ(refused.body, errorBody("nuvik_occupied", "Nuvik is currently in use and cannot be deleted."));
    EXPECT_TRUE(fs::exists(instanceDir("busy") / "properties.json"));

    ASSERT_EQ(chat::postJson(port(), "/v1/nuvik/busy/stop", "{}").status, 200);
    // Stop is a request of its own, and its reply does not show that the stream is over. Reading
    // to the end first keeps the deletion from meeting a generation that is still winding down,
    // which would give the 409 again.
    ASSERT_TRUE(client.readToEnd());
    // The body is not JSON and the deletion still succeeds, so this route must not start to parse
    // its body.
    HttpReply deleted = call(port(), "POST", "/mgmt-api/nuvik/busy/delete", "ignored");
    EXPECT_EQ(deleted.status, 200);
    EXPECT_EQ(deleted.body, R"({"nuvikId":"busy","status":"deleted"})");
    EXPECT_TRUE(listItem("busy").is_null());
    EXPECT_FALSE(fs::exists(instanceDir("busy")));
    EXPECT_EQ(call(port(), "GET", "/v1/nuvik/busy/status").status, 404);
    // Neither registered nor listed: unknown.
    EXPECT_EQ(call(port(), "POST", "/mgmt-api/nuvik/busy/delete").body,
              errorBody("nuvik_not_found", "unknown nuvikId: busy"));
}

// The properties returned by the creation are the baseline for the rest: the file, the later GET
// and the expected result of the patch are all compared with them. The refused second creation
// comes before the GET, which therefore also shows that it changed nothing.
TEST_F(MgmtInstances, CreateThenReadAndMergePatchTheProperties) {
    HttpReply created = call(port(), "POST", "/mgmt-api/nuvikCreate",
                             R"({"nuvikId":"made","name":"Made","modelId":"hello","n_ctx":1024})");
    ASSERT_EQ(created.status, 200) << created.body;
    const Json made = bodyOf(created);
    EXPECT_EQ(made["nuvikId"], "made");
    EXPECT_EQ(made["status"], "created");
    EXPECT_EQ(made["properties"]["n_ctx"], 1024);
    EXPECT_EQ(made["properties"], Json::parse(propertiesText("made")));
    EXPECT_EQ(listItem("made")["status"], "idle");

    EXPECT_EQ(call(port(), "POST", "/mgmt-api/nuvikCreate", "{").body, errorBody("bad_request", "invalid JSON"));
    HttpReply twice = call(port(), "POST", "/mgmt-api/nuvikCreate", R"({"nuvikId":"made","name":"M","modelId":"hello"})");
    EXPECT_EQ(twice.status, 409);
    EXPECT_EQ(bodyOf(twice)["error"]["code"], "nuvik_already_exists");

    HttpReply read = call(port(), "GET", "/mgmt-api/nuvik/made/properties");
    EXPECT_EQ(read.status, 200);
    EXPECT_EQ(bodyOf(read), (Json{{"nuvikId", "made"}, {"properties", made["properties"]}}));

    HttpReply patched = call(port(), "PATCH", "/mgmt-api/nuvik/made/properties",
                             R"({"release_policy":"after_generate","temperature":null,"extra":{"a":1}})");
    EXPECT_EQ(patched.body, R"({"nuvikId":"made","reloadRequired":true,"status":"updated"})");
    // Builds the merge-patch result by hand: null removes a member, a known name is replaced, a
    // new one is added, and the rest stays. erase does nothing for an absent key, so the check
    // holds whether or not the creation wrote a temperature.
    Json expected = made["properties"];
    expected.erase("temperature");
    expected["release_policy"] = "after_generate";
    expected["extra"] = {{"a", 1}};
    EXPECT_EQ(Json::parse(propertiesText("made")), expected);
}

TEST_F(MgmtInstances, PatchesThatWouldBreakTheFileAreRefused) {
    const std::string before = propertiesText("n1");
    // The first four bodies are valid JSON but not objects, and a plain merge patch would replace
    // the whole file with them. The others are objects whose nuvikId or modelId is not a string or
    // not a plain folder name. The last also carries a good name, which must not be applied on its
    // own.
    const char* bodies[] = {"5", "null", "[]", "\"text\"", R"({"modelId":"../other"})", R"({"nuvikId":"a/b"})",
                            R"({"nuvikId":".."})", R"({"modelId":7})", R"({"modelId":"x:y","name":"ok"})"};
    for (const char* body : bodies) {
        SCOPED_TRACE(body);
        HttpReply reply = call(port(), "PATCH", "/mgmt-api/nuvik/n1/properties", body);
        EXPECT_EQ(reply.status, 400);
        EXPECT_EQ(bodyOf(reply)["error"]["code"], "bad_request");
        // Compared as raw text, so even a rewrite with equal content but other spacing would show.
        EXPECT_EQ(propertiesText("n1"), before);
    }
    // The body is judged before the id.
    EXPECT_EQ(call(port(), "PATCH", "/mgmt-api/nuvik/ghost/properties", "{").body, errorBody("bad_request", "invalid JSON"));
    HttpReply unknown = call(port(), "PATCH", "/mgmt-api/nuvik/ghost/properties", "{}");
    EXPECT_EQ(unknown.status, 404);
    EXPECT_EQ(unknown.body, errorBody("nuvik_not_found", "unknown nuvikId: ghost"));
    EXPECT_FALSE(fs::exists(instanceDir("ghost")));

    // A file that exists but does not parse is reported, never written over.
    writeFile(instanceDir("n1") / "properties.json", "{broken");
    HttpReply unreadable = call(port(), "GET", "/mgmt-api/nuvik/n1/properties");
    EXPECT_EQ(unreadable.status, 500);
    // rfind with position 0 tests for a prefix; the parser's own message follows it and is left
    // open.
    EXPECT_EQ(bodyOf(unreadable)["error"]["message"].get<std::string>().rfind("failed to read properties.json: ", 0), 0u);
    // A patch is merged into the old content, so when that cannot be parsed there is nothing to
    // merge into, and writing the patch alone would lose the file.
    EXPECT_EQ(call(port(), "PATCH", "/mgmt-api/nuvik/n1/properties", R"({"a":1})").status, 500);
    EXPECT_EQ(propertiesText("n1"), "{broken");
}

TEST_F(MgmtInstances, IdsThatAreNotOneFolderNameTouchNoFile) {
    // What a path escaping DIR_NUVIK would reach.
    writeFile(server_.dir() / "properties.json", R"({"leak":true})");
    // For ".." the path nuvik/../properties.json is the file planted above, and "." stands for the
    // nuvik folder itself. A deletion that followed either would take far more than one instance,
    // hence the checks after the loop that the registry and n1 are still there.
    for (const char* id : {"..", ".", "n1:x"}) {
        SCOPED_TRACE(id);
        const std::string base = std::string("/mgmt-api/nuvik/") + id;
        const std::string notFound = errorBody("nuvik_not_found", std::string("unknown nuvikId: ") + id);
        EXPECT_EQ(call(port(), "GET", base + "/properties").body, notFound);
        EXPECT_EQ(call(port(), "PATCH", base + "/properties", R"({"a":1})").body, notFound);
        EXPECT_EQ(call(port(), "POST", base + "/delete").body, notFound);
    }
    EXPECT_EQ(readFile(server_.dir() / "properties.json"), R"({"leak":true})");
    EXPECT_TRUE(fs::exists(server_.dir() / "nuvik/nuvik.json"));
    EXPECT_TRUE(fs::exists(instanceDir("n1")));
}

// Every id route of both APIs: an id that no registry holds is 404 before a file is touched,
// and the registry files themselves can never be an id's target.
TEST_F(MgmtInstances, IdsReachAFileOnlyWhenARegistryHoldsThem) {
    // An instance folder that no registry lists, and the files an id must never reach.
    writeFile(instanceDir("stray") / "properties.json", R"({"nuvikId":"stray"})");
    // These files are read before the first request and again after the last, so one comparison
    // covers every route and id in between.
    const std::vector<fs::path> whole = {server_.dir() / "nuvik/nuvik.json", server_.dir() / "models/models.json",
                                         instanceDir("n1") / "properties.json", instanceDir("stray") / "properties.json",
                                         server_.dir() / "models/hello/properties.json"};
    std::vector<std::string> before;
    for (const fs::path& file : whole) before.push_back(readFile(file));

    struct Route {
        const char* method;
        const char* suffix;
        const char* body;
    };
    const Route mgmtRoutes[] = {{"GET", "/properties", ""},    {"PATCH", "/properties", R"({"a":1})"},
                                {"POST", "/delete", ""},        {"POST", "/start", ""},
                                {"POST", "/stop", ""},          {"POST", "/unload", ""},
                                {"POST", "/reset", ""},         {"POST", "/reload", ""},
                                {"GET", "/modelSpec", ""},      {"GET", "/layerTensors?layer=0", ""}};
    // The JSON bodies here are well-formed for their routes, so that the 404 is owed to the id and
    // not to a complaint about the body.
    const Route v1Routes[] = {{"GET", "/status", ""},
                              {"POST", "/stop", "{}"},
                              {"POST", "/unload", "{}"},
                              {"POST", "/reset", "{}"},
                              {"POST", "/messages", R"({"conversationId":"c","messages":[{"role":"user","content":"hi"}]})"},
                              {"POST", "/tokenize", R"({"text":"hi"})"},
                              {"POST", "/switch-conversation", R"({"conversationId":"c"})"},
                              {"GET", "/files", ""},
                              {"POST", "/files", "bytes"},
                              {"GET", "/files/a.png", ""},
                              {"DELETE", "/files/a.png", ""}};
    // The ids fall into three groups: names of the store files, a folder that exists but is not
    // registered (stray), and names with nothing usable behind them. As an instance folder,
    // "nuvik.json" would be nuvik/nuvik.json, the registry itself.
    for (const char* id : {"nuvik.json", "models.json", "properties.json", "stray", "ghost", "..", "n1:x"}) {
        SCOPED_TRACE(id);
        for (const Route& route : mgmtRoutes) {
            SCOPED_TRACE(route.suffix);
            EXPECT_EQ(call(port(), route.method, std::string("/mgmt-api/nuvik/") + id + route.suffix, route.body).body,
                      errorBody("nuvik_not_found", std::string("unknown nuvikId: ") + id));
        }
        for (const Route& route : v1Routes) {
            SCOPED_TRACE(route.suffix);
            HttpReply reply = call(port(), route.method, std::string("/v1/nuvik/") + id + route.suffix, route.body);
            EXPECT_EQ(reply.status, 404);
            EXPECT_EQ(bodyOf(reply)["error"]["code"], "nuvik_not_found");
            EXPECT_EQ(bodyOf(reply)["error"]["message"], std::string("Nuvik not found: ") + id);
        }
    }
    // Creation has no registry entry to look up, so the names are refused as bad input with 400
    // where the routes above answer 404.
    for (const char* route : {"/mgmt-api/nuvikCreate", "/v1/nuvik"}) {
        for (const char* id : {"nuvik.json", "models.json", "properties.json"}) {
            SCOPED_TRACE(std::string(route) + " " + id);
            HttpReply reply = call(port(), "POST", route, Json{{"nuvikId", id}, {"name", "x"}, {"modelId", "hello"}}.dump());
            EXPECT_EQ(reply.status, 400);
            EXPECT_EQ(bodyOf(reply)["error"]["code"], "bad_request");
        }
    }
    // Names of the store files are never an instance's model either.
    HttpReply patched = call(port(), "PATCH", "/mgmt-api/nuvik/n1/properties", R"({"modelId":"models.json"})");
    EXPECT_EQ(patched.status, 400);

    for (size_t i = 0; i < whole.size(); ++i) EXPECT_EQ(readFile(whole[i]), before[i]) << whole[i];
    EXPECT_FALSE(fs::exists(instanceDir("ghost")));
    const Json list = bodyOf(call(port(), "GET", "/mgmt-api/nuvikList"))["nuvikList"];
    // Three are the instances from SetUp: stray was not adopted and no refused creation left an
    // entry.
    EXPECT_EQ(list.size(), 3u);
    EXPECT_EQ(call(port(), "GET", "/v1/nuvik/n1/status").status, 200);
}

TEST_F(MgmtInstances, ModelIdsReachAFileOnlyWhenTheRegistryListsThem) {
    const fs::path registryPath = server_.dir() / "models/models.json";
    // A model folder that the registry does not list.
    writeFile(server_.dir() / "models/stray/properties.json", R"({"stray":true})");
    const std::string helloProperties = readFile(server_.dir() / "models/hello/properties.json");
    // The code and message are part of each route because the two download routes look for a
    // running download and answer in other words than those that look for the model.
    struct Route {
        const char* method;
        const char* suffix;
        const char* code;
        const char* message;
    };
    const Route routes[] = {{"GET", "/properties", "model_not_found", "unknown modelId: "},
                            {"PATCH", "/properties", "model_not_found", "unknown modelId: "},
                            {"POST", "/delete", "model_not_found", "unknown modelId: "},
                            {"POST", "/refreshCatalog", "model_not_found", "unknown modelId: "},
                            {"POST", "/openFolder", "model_not_found", "unknown modelId: "},
                            {"POST", "/pauseDownload", "download_not_found", "no download in progress: "},
                            {"POST", "/cancelDownload", "download_not_found", "no download in progress: "}};
    for (const char* id : {"nuvik.json", "models.json", "properties.json", "stray", "ghost", ".."}) {
        for (const Route& route : routes) {
            SCOPED_TRACE(std::string(id) + route.suffix);
            EXPECT_EQ(call(port(), route.method, std::string("/mgmt-api/models/") + id + route.suffix, R"({"a":1})").body,
                      errorBody(route.code, route.message + std::string(id)));
        }
    }
    const fs::path local = server_.dir() / "local";
    writeFile(local / "w.gguf", "weights");
    writeFile(local / "properties.json", "{}");
    // The first three pairs have a reserved modelId with a usable file; the last has a good
    // modelId with a reserved file name. Both files exist in the folder, so a missing file cannot
    // be the cause of the refusal. Only the first pair spells out its type, which the braced ones
    // then take.
    for (const auto& [modelId, fileName] : {std::pair<const char*, const char*>{"models.json", "w.gguf"},
                                            {"nuvik.json", "w.gguf"}, {"properties.json", "w.gguf"},
                                            {"fine", "properties.json"}}) {
        SCOPED_TRACE(std::string(modelId) + " " + fileName);
        HttpReply reply = call(port(), "POST", "/mgmt-api/models/registerLocal",
                               Json{{"modelId", modelId}, {"name", "n"}, {"filename", fileName}, {"storagePath", local.string()}}.dump());
        EXPECT_EQ(reply.status, 400);
        EXPECT_EQ(bodyOf(reply)["error"]["code"], "bad_request");
    }
    const std::string registry = readFile(registryPath);
    EXPECT_EQ(Json::parse(registry)["models"].size(), 2u);

    // An entry that an earlier version let in: deleting it removes the entry, never the registry.
    Json listed = Json::parse(registry);
    // The entry is written straight into the file, since registerLocal has just been shown to
    // refuse this id.
    listed["models"].push_back({{"modelId", "models.json"}, {"name", "x"}, {"filename", "w.gguf"},
                                {"storagePath", local.string()}, {"downloadedAt", "2024-01-01T00:00:00Z"}});
    writeFile(registryPath, listed.dump(2));
    EXPECT_EQ(call(port(), "POST", "/mgmt-api/models/models.json/delete").body,
              R"({"modelId":"models.json","status":"deleted"})");
    // Compared as parsed JSON, because the server rewrites the file and its spacing may differ.
    // The weights checked next lie in the entry's own storagePath and must outlive the entry.
    EXPECT_EQ(Json::parse(readFile(registryPath)), Json::parse(registry));
    EXPECT_EQ(readFile(local / "w.gguf"), "weights");
    EXPECT_EQ(readFile(server_.dir() / "models/stray/properties.json"), R"({"stray":true})");
    EXPECT_EQ(readFile(server_.dir() / "models/hello/properties.json"), helloProperties);
    EXPECT_EQ(bodyOf(call(port(), "GET", "/mgmt-api/models"))["models"].size(), 2u);
}

TEST_F(MgmtInstances, RegistryElementsThatAreNotObjectsAreSkipped) {
    Json registry = Json::parse(readFile(server_.dir() / "nuvik/nuvik.json"));
    // The right side copies the old elements before the list is replaced. Objects end up at
    // indices 1 (n1) and 5 (busy); 0, 2, 3 and 4 hold a number, a string, null and an array. The
    // string "n2" names a registered instance and is still not listed.
    registry["nuvikList"] = Json::array({5, registry["nuvikList"][0], "n2", nullptr, Json::array({1}), registry["nuvikList"][2]});
    writeFile(server_.dir() / "nuvik/nuvik.json", registry.dump());
    HttpReply reply = call(port(), "GET", "/mgmt-api/nuvikList");
    ASSERT_EQ(reply.status, 200) << reply.body;
    const Json list = bodyOf(reply)["nuvikList"];
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0]["nuvikId"], "n1");
    EXPECT_EQ(list[1]["nuvikId"], "busy");
    // The logged index is the position in the file, not in the filtered reply.
    for (int index : {0, 2, 3, 4}) {
        EXPECT_TRUE(server_.process().waitForLog("[mgmt] nuvikList: nuvik.json element " + std::to_string(index) +
                                                 " is not an object; skipped"));
    }
}

TEST_F(MgmtInstances, ModelSpecReadsOnlyAnInstalledEngine) {
    HttpReply never = call(port(), "GET", "/mgmt-api/nuvik/n1/modelSpec");
    EXPECT_EQ(never.status, 200);
    EXPECT_EQ(never.body, R"({"is_loaded":false,"nuvikId":"n1"})");
    EXPECT_EQ(call(port(), "GET", "/mgmt-api/nuvik/ghost/modelSpec").body,
              errorBody("nuvik_not_found", "unknown nuvikId: ghost"));

    load("n2");
    const Json spec = bodyOf(call(port(), "GET", "/mgmt-api/nuvik/n2/modelSpec"));
    EXPECT_EQ(spec["is_loaded"], true);
    EXPECT_EQ(spec["nuvikId"], "n2");
    EXPECT_EQ(spec["architecture"]["n_layer"], 2);
    EXPECT_EQ(spec["architecture"]["rope_type"], "neox");
    // Checks the kind of number and not its value: a whole value must be sent as 1.0, since 1
    // would be parsed as an integer.
    EXPECT_TRUE(spec["architecture"]["rope_freq_scale_train"].is_number_float());
    EXPECT_GT(spec["model"]["n_params"].get<uint64_t>(), 0u);
    EXPECT_TRUE(spec["model"]["ftype"].is_string());
    EXPECT_EQ(spec["vocab"]["vocab_type"], "BPE");
    EXPECT_TRUE(spec["vocab"]["sep_token"].is_number_integer());
    // The requested count is reported as configured and not cut to the model's two layers.
    EXPECT_EQ(spec["runtime"]["n_gpu_layers_requested"], 20);
    // The library describes each tensor's device: on this CPU-only build every layer is on the CPU.
    EXPECT_EQ(spec["layer_placement"], Json::parse(R"([{"device":"CPU","index":0},{"device":"CPU","index":1}])"));
    EXPECT_EQ(spec["gguf_metadata"]["general.architecture"], "qwen3");
    // Metadata values are strings, even a count; the same 2 is a number under
    // architecture.n_layer.
    EXPECT_EQ(spec["gguf_metadata"]["qwen3.block_count"], "2");
}

TEST_F(MgmtInstances, LayerTensorsReadsTheLayerQuery) {
    const std::string required = errorBody("bad_request", "layer query parameter (integer >= 0) is required");
    // The instance is not loaded yet, so these also show that the layer is judged before the
    // engine's state. 99999999999 is all digits but does not fit in 32 bits, and is refused like a
    // missing value.
    for (const char* query : {"", "?layer=-1", "?layer=abc", "?layer=", "?layer=99999999999", "?x=1"}) {
        SCOPED_TRACE(query);
        EXPECT_EQ(call(port(), "GET", std::string("/mgmt-api/nuvik/n2/layerTensors") + query).body, required);
    }
    // The id is judged before the layer.
    EXPECT_EQ(call(port(), "GET", "/mgmt-api/nuvik/ghost/layerTensors").status, 404);
    EXPECT_EQ(call(port(), "GET", "/mgmt-api/nuvik/n2/layerTensors?layer=0").body,
              R"({"is_loaded":false,"layer":0,"nuvikId":"n2","tensors":[]})");

    load("n2");
    // Reading stops at the first character that is not a digit, so "1abc" is layer 1, while "abc"
    // above has no digits to read and is refused.
    EXPECT_EQ(bodyOf(call(port(), "GET", "/mgmt-api/nuvik/n2/layerTensors?layer=1abc"))["layer"], 1);
    // The model has layers 0 and 1: layer 3 lists nothing, and the reply still says loaded.
    EXPECT_EQ(call(port(), "GET", "/mgmt-api/nuvik/n2/layerTensors?layer=3&x=1").body,
              R"({"is_loaded":true,"layer":3,"nuvikId":"n2","tensors":[]})");
}

TEST_F(MgmtInstances, LoadedModelListsTheTensorsOfALayerAndWhereTheyAre) {
    load("n2");
    const Json reply = bodyOf(call(port(), "GET", "/mgmt-api/nuvik/n2/layerTensors?layer=0"));
    EXPECT_EQ(reply["is_loaded"], true);
    const Json& tensors = reply["tensors"];
    ASSERT_TRUE(tensors.is_array());
    ASSERT_FALSE(tensors.empty()) << reply.dump();
    // The checks in the loop would pass for a list with a single tensor of the layer; this flag
    // makes sure that a known one is really among them.
    bool sawQuery = false;
    for (const Json& tensor : tensors) {
        SCOPED_TRACE(tensor.dump());
        const std::string name = tensor["name"];
        EXPECT_EQ(name.rfind("blk.0.", 0), 0u);
        sawQuery = sawQuery || name == "blk.0.attn_q.weight";
        ASSERT_TRUE(tensor["shape"].is_array());
        // The shape has four entries whatever the tensor's rank, so a matrix such as attn_q.weight
        // has them too.
        EXPECT_EQ(tensor["shape"].size(), 4u);
        EXPECT_GT(tensor["byte_size"].get<int64_t>(), 0);
        EXPECT_FALSE(tensor["type"].get<std::string>().empty());
        EXPECT_EQ(tensor["device"], "CPU");
        EXPECT_EQ(tensor["host_accessible"], true);
    }
    EXPECT_TRUE(sawQuery);

    // Asked for 20 GPU layers, but this machine's library has no GPU: none is on one.
    const Json status = bodyOf(call(port(), "GET", "/mgmt-api/systemStatus"));
    Json entry;
    for (const Json& item : status["nuvikList"])
        if (item["nuvikId"] == "n2") entry = item;
    // If n2 is not in the list, entry is still null and the test stops here, before the counts are
    // read.
    ASSERT_EQ(entry["isLoaded"], true) << status.dump();
    EXPECT_EQ(entry["totalLayers"], 2);
    EXPECT_EQ(entry["gpuLayersRequested"], 20);
    EXPECT_EQ(entry["gpuLayersActual"], 0);
    // Zero unknown layers makes the zero above meaningful: each layer's device was determined, and
    // none was a GPU.
    EXPECT_EQ(entry["gpuLayersUnknown"], 0);
}

TEST_F(MgmtInstances, ForeignOriginsAndRebindingHostsAreRefused) {
    const std::string own = "127.0.0.1:" + std::to_string(port());
    struct Route {
        const char* method;
        const char* path;
        const char* body;
    };
    const Route routes[] = {
        {"GET", "/mgmt-api/nuvikList", ""},
        {"POST", "/mgmt-api/nuvikCreate", R"({"nuvikId":"evil","name":"e","modelId":"hello"})"},
        {"GET", "/mgmt-api/nuvik/n1/properties", ""},
        {"PATCH", "/mgmt-api/nuvik/n1/properties", R"({"a":1})"},
        {"POST", "/mgmt-api/nuvik/n1/start", ""},
        {"POST", "/mgmt-api/nuvik/n1/stop", ""},
        {"POST", "/mgmt-api/nuvik/n1/unload", ""},
        {"POST", "/mgmt-api/nuvik/n1/reset", ""},
        {"POST", "/mgmt-api/nuvik/n1/reload", ""},
        {"POST", "/mgmt-api/nuvik/n1/delete", ""},
        {"GET", "/mgmt-api/nuvik/n1/modelSpec", ""},
        {"GET", "/mgmt-api/nuvik/n1/layerTensors?layer=0", ""},
        {"GET", "/mgmt-api/events", ""},
        {"POST", "/mgmt-api/events/clear", ""},
        {"POST", "/mgmt-api/events/ev-00001/delete", ""},
        {"GET", "/mgmt-api/runtime_properties", ""},
        {"PATCH", "/mgmt-api/runtime_properties", R"({"OSTREL_EXPORT":false})"},
    };
    const std::string before = propertiesText("n1");
    for (const Route& route : routes) {
        // Each pair breaks one rule alone: the right Host with a foreign Origin, then a foreign
        // Host with an empty Origin. The second is what a page sends when its own name has been
        // made to resolve to the loopback address, so checking Origin alone would let it through.
        for (const auto& [host, origin] : {std::pair<std::string, std::string>{own, "http://evil.example"},
                                           std::pair<std::string, std::string>{"evil.example:" + std::to_string(port()), ""}}) {
            SCOPED_TRACE(std::string(route.method) + " " + route.path + " Host " + host + " Origin " + origin);
            HttpReply reply = callAs(port(), route.method, route.path, host, origin, route.body);
            EXPECT_EQ(reply.status, 403);
            EXPECT_EQ(bodyOf(reply)["error"]["code"], "forbidden");
        }
    }
    // A 403 does not show by itself that nothing was done, so the effects the routes would have
    // had are looked for: a changed file, a new folder, a switched flag, a loaded engine.
    EXPECT_EQ(propertiesText("n1"), before);
    EXPECT_FALSE(fs::exists(instanceDir("evil")));
    EXPECT_EQ(call(port(), "GET", "/v1/nuvikList").status, 200) << "the export flag stayed on";
    EXPECT_EQ(listItem("n1")["loaded"], false) << "nothing was started";
}

}  // namespace
}  // namespace ostrel::test::mgmt
