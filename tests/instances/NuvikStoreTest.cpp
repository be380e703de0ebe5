/*
 * Runs creation, deletion and forced deletion of instances against real folders and checks that
 * three places stay in step: the instance's folder with its properties.json, the nuvikList in
 * nuvik.json, and the in-memory manager. A test seeds these by hand or through createNuvik, calls
 * the operation, then reads the files, the manager or the captured log back. The operations take
 * no manager or folder as argument, so they work on the nuvikManager that the fixture builds
 * before a test. Refusals are also checked by what must stay as it was.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "InstancesTestSupport.h"
#include "foundation/LogCapture.h"
#include "server/instances/NuvikManager.h"
#include "server/instances/NuvikStore.h"
#include "support/NuvikFields.h"
#include "support/WaitUntil.h"

namespace ostrel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class Store : public ::testing::Test {
protected:
    void SetUp() override {
        nuvikManager = std::make_unique<NuvikManager>();
        nuvikManager->setBaseDir(folders.nuvik().string());
    }
    // The manager is not a member of the fixture, so it would live on into the next test. TearDown
    // runs before the members are destroyed, so the manager goes while folders still stands.
    void TearDown() override { nuvikManager.reset(); }

    fs::path registryFile() const { return folders.nuvik() / "nuvik.json"; }
    Json registry() const { return folders.readJson(registryFile()); }

    test::WorkingFolders folders;
    test::LogCapture log{4};
};

Json request(const std::string& id, const std::string& modelId = "m1") {
    return {{"nuvikId", id}, {"name", "Name " + id}, {"modelId", modelId}};
}

TEST_F(Store, CreationChecksInOrder) {
    // Nothing is read before the required members are there.
    test::writeFile(registryFile(), "not json");
    // The name is missing. A complete request meets the broken registry with a 500 further down,
    // so a 400 here shows that this check comes first.
    CreateNuvikResult r = createNuvik({{"nuvikId", "n1"}, {"modelId", "m1"}});
    EXPECT_EQ(r.httpStatus, 400);
    EXPECT_EQ(r.code, "bad_request");
    EXPECT_EQ(r.message, "nuvikId / name / modelId 는 필수 항목입니다.");

    // An id that would climb out of the base folder is refused while the registry is still
    // unreadable, so the id too is checked before nuvik.json is parsed.
    r = createNuvik(request("../x"));
    EXPECT_EQ(r.httpStatus, 400);
    EXPECT_NE(r.message.find("../x"), std::string::npos);

    r = createNuvik(request("n1"));
    EXPECT_EQ(r.httpStatus, 500);
    EXPECT_EQ(r.code, "internal_error");
    EXPECT_EQ(test::readFile(registryFile()), "not json");

    folders.writeJson(registryFile(), {{"nuvikList", {{{"createdAt", "t"}, {"nuvikId", "listed"}}}}});
    r = createNuvik(request("listed"));  // listed, though not registered in memory
    // There is no models.json yet, and that alone gives a 500 below; the 409 therefore means that
    // the duplicate check comes before the model lookup.
    EXPECT_EQ(r.httpStatus, 409);
    EXPECT_EQ(r.code, "nuvik_already_exists");
    EXPECT_EQ(r.message, "이미 존재하는 nuvikId: listed");

    r = createNuvik(request("n1"));  // no models.json
    EXPECT_EQ(r.httpStatus, 500);
    EXPECT_EQ(r.code, "internal_error");

    folders.addModel("m1", nullptr, "m.gguf", {{"downloadedAt", nullptr}});
    folders.addModel("m1", nullptr, "m.gguf");  // a later, downloaded duplicate does not count
    r = createNuvik(request("n1", "nope"));
    EXPECT_EQ(r.httpStatus, 404);
    EXPECT_EQ(r.code, "model_not_found");
    EXPECT_EQ(r.message, "등록되지 않은 modelId: nope");

    r = createNuvik(request("n1"));
    EXPECT_EQ(r.httpStatus, 409);
    EXPECT_EQ(r.code, "model_not_downloaded");
    EXPECT_EQ(r.message, "모델이 다운로드되지 않았습니다: m1");

    folders.addModel("m2");
    // The type of an optional member is checked after the model has been accepted, yet before the
    // instance folder is made, so the refusal leaves no folder behind.
    Json bad = request("n1", "m2");
    bad["multimodal"] = "yes";
    r = createNuvik(bad);
    EXPECT_EQ(r.httpStatus, 400);
    EXPECT_EQ(r.message, "\"multimodal\" must be a boolean");
    EXPECT_FALSE(fs::exists(folders.nuvik() / "n1"));

    // A body that is not an object gives no result to inspect: the Json exception goes through to
    // the caller.
    EXPECT_THROW(createNuvik(Json::array()), Json::type_error);
}

TEST_F(Store, CreationWritesPropertiesListsAndRegisters) {
    folders.addModel("m1", {{"assembler", "qwen3"}, {"familyType", "LLM"}});
    Json req = request("n1");
    req["description"] = "desc";
    // The fraction is cut, not rounded: 8192.7 is stored as 8192 and reaches contextConfig as
    // 8192.
    req["n_ctx"] = 8192.7;
    req["temperature"] = 1;
    CreateNuvikResult r = createNuvik(req);
    ASSERT_TRUE(r.ok) << r.message;
    EXPECT_EQ(r.nuvikId, "n1");
    EXPECT_EQ(r.description, "desc");

    const Json p = folders.readJson(folders.nuvik() / "n1" / "properties.json");
    EXPECT_EQ(p, r.properties);
    EXPECT_EQ(p["type"], "local");
    EXPECT_EQ(p["n_ctx"], 8192);
    // The integer 1 has to be stored as a float. Comparing values would not show this, since the
    // JSON numbers 1 and 1.0 compare equal.
    EXPECT_TRUE(p["temperature"].is_number_float());
    EXPECT_EQ(p["n_predict"], 2048);
    EXPECT_EQ(p["offload_kv"], true);
    EXPECT_EQ(p["multimodal"], true);
    // Six members that describe the instance (nuvikId, name, description, type, modelId,
    // multimodal) plus 11 parameters make 17, so a member added to or dropped from the file fails
    // here.
    EXPECT_EQ(p.size(), 17u);

    const Json list = registry()["nuvikList"];
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]["nuvikId"], "n1");
    EXPECT_EQ(list[0]["createdAt"].get<std::string>().size(), 20u);

    std::shared_ptr<Nuvik> nuvik = nuvikManager->find("n1");
    ASSERT_TRUE(nuvik);
    EXPECT_EQ(nuvik->config()->modelLoadConfig.assemblerConfig.assembler, "qwen3");
    EXPECT_EQ(nuvik->config()->contextConfig.nCtx, 8192);
    EXPECT_EQ(nuvik->config()->type, "local");
    EXPECT_TRUE(fs::is_directory(folders.nuvik() / "n1" / "files"));
    EXPECT_NE(log.text().find("[nuvik] 생성: n1 (familyType=LLM, assembler=qwen3)"), std::string::npos);

    r = createNuvik(request("n1"));
    EXPECT_EQ(r.code, "nuvik_already_exists");
}

// The defaults a new instance's file holds are the numbers it always held, and read back they
// give the engine's own configuration.
TEST_F(Store, CreationWritesTheDefaultParameters) {
    folders.addModel("m1", {{"assembler", "qwen3"}, {"familyType", "LLM"}});
    ASSERT_TRUE(createNuvik(request("n1")).ok);
    const Json p = folders.readJson(folders.nuvik() / "n1" / "properties.json");
    const Json stored = {{"n_gpu_layers", 20}, {"n_ctx", 4096},     {"n_predict", 2048},      {"n_batch", 1024},
                         {"n_ubatch", 512},    {"temperature", 0.8}, {"top_k", 30},            {"top_p", 0.95},
                         {"offload_kv", true}, {"repeat_penalty", 1.1}, {"repeat_last_n", 64}};
    for (const auto& [key, value] : stored.items()) EXPECT_EQ(p[key], value) << key;

    // A default-built configuration is the reference, so changing a default in the engine but not
    // the one written at creation, or the reverse, fails here. n_predict and offload_kv are
    // checked in the file alone.
    const ContextConfig engine;
    // The pointer is kept because read refers into the configuration it owns.
    const std::shared_ptr<const NuvikConfig> config = nuvikManager->find("n1")->config();
    const ContextConfig& read = config->contextConfig;
    EXPECT_EQ(read.nCtx, engine.nCtx);
    EXPECT_EQ(read.nBatch, engine.nBatch);
    EXPECT_EQ(read.nUbatch, engine.nUbatch);
    EXPECT_EQ(read.temperature, engine.temperature);
    EXPECT_EQ(read.topK, engine.topK);
    EXPECT_EQ(read.topP, engine.topP);
    EXPECT_EQ(read.repeatPenalty, engine.repeatPenalty);
    EXPECT_EQ(read.repeatLastN, engine.repeatLastN);
    EXPECT_EQ(config->modelLoadConfig.nGpuLayers, ModelLoadConfig{}.nGpuLayers);
}

TEST_F(Store, ImageInstancesKeepOnlyTheMediaMembersSent) {
    folders.addModel("img", {{"familyType", "IMAGE"}});
    Json req = request("pic", "img");
    req["width"] = 512;
    req["sampler"] = "euler";
    req["n_ctx"] = 4096;
    CreateNuvikResult r = createNuvik(req);
    ASSERT_TRUE(r.ok) << r.message;
    // The whole object is compared: n_ctx was sent but is dropped for an IMAGE model, width and
    // sampler are kept, and no default parameters are filled in.
    EXPECT_EQ(r.properties, (Json{{"nuvikId", "pic"},
                                  {"name", "Name pic"},
                                  {"description", ""},
                                  {"type", "local"},
                                  {"modelId", "img"},
                                  {"multimodal", true},
                                  {"width", 512},
                                  {"sampler", "euler"}}));
}

TEST_F(Store, InstanceInMemoryButNotListedIsRefusedBeforeAnyWrite) {
    folders.addModel("m1");
    // Puts the instance in the manager alone, the reverse of the case that was listed but not
    // registered. The missing nuvik.json does not get in the way; the manager is what refuses.
    NuvikConfig config;
    config.nuvikId = "ghost";
    ASSERT_TRUE(nuvikManager->add(std::move(config)));
    test::writeFile(folders.nuvik() / "ghost" / "properties.json", "{\"keep\":1}");
    CreateNuvikResult r = createNuvik(request("ghost"));
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.httpStatus, 409);
    EXPECT_EQ(r.code, "nuvik_already_exists");
    EXPECT_EQ(test::readFile(folders.nuvik() / "ghost" / "properties.json"), "{\"keep\":1}");
    EXPECT_FALSE(fs::exists(registryFile()));
}

TEST_F(Store, DeleteUnlistsEveryEntryAndRemovesTheFolder) {
    // n1 is listed twice with n2 between, so removing just the first match would leave 2 entries
    // instead of 1.
    folders.writeJson(registryFile(), {{"nuvikList",
                                        {{{"createdAt", "t"}, {"nuvikId", "n1"}},
                                         {{"createdAt", "t"}, {"nuvikId", "n2"}},
                                         {{"createdAt", "t"}, {"nuvikId", "n1"}}}}});
    test::writeFile(folders.nuvik() / "n1" / "files" / "a.txt", "x");
    std::string error;
    EXPECT_TRUE(deleteNuvikConfig("n1", error)) << error;
    EXPECT_EQ(registry()["nuvikList"].size(), 1u);
    EXPECT_EQ(registry()["nuvikList"][0]["nuvikId"], "n2");
    EXPECT_FALSE(fs::exists(folders.nuvik() / "n1"));
    // An id that is neither listed nor has a folder counts as deleted, so a repeated deletion
    // succeeds.
    EXPECT_TRUE(deleteNuvikConfig("never-there", error));
}

TEST_F(Store, DeleteWithAMissingRegistryStillRemovesTheFolder) {
    test::writeFile(folders.nuvik() / "n1" / "properties.json", "{}");
    std::string error;
    // A missing registry has no entry to take out, so the failed update is logged and passed over,
    // and no file is created. A registry that exists but cannot be updated stops the deletion, as
    // the next test shows.
    EXPECT_TRUE(deleteNuvikConfig("n1", error));
    EXPECT_FALSE(fs::exists(folders.nuvik() / "n1"));
    EXPECT_FALSE(fs::exists(registryFile()));
    EXPECT_NE(log.text().find("[mgmt] nuvik.json 업데이트 실패: "), std::string::npos);
}

TEST_F(Store, DeleteThatCannotUpdateTheRegistryFailsAndKeepsEverything) {
    // The first text does not parse; the second parses but lists a number where an object is
    // needed. Both fail before the folder is removed, so the instance is not left half deleted.
    for (const char* text : {"{ broken", "{\"nuvikList\": [5]}"}) {
        test::writeFile(registryFile(), text);
        test::writeFile(folders.nuvik() / "n1" / "properties.json", "{}");
        std::string error;
        EXPECT_FALSE(deleteNuvikConfig("n1", error)) << text;
        EXPECT_EQ(error.rfind("nuvik.json 업데이트 실패: ", 0), 0u) << error;
        EXPECT_EQ(test::readFile(registryFile()), text);
        EXPECT_TRUE(fs::exists(folders.nuvik() / "n1" / "properties.json"));
    }
}

TEST_F(Store, DeleteNeverTouchesFoldersOutsideItsOwn) {
    folders.writeJson(registryFile(), {{"nuvikList", Json::array()}});
    test::writeFile(folders.root() / "precious" / "keep.txt", "x");
    std::string error;
    // These ids are not reported as errors: the call succeeds and removes nothing. The last one
    // names the registry itself, which a plain join of base folder and id would delete.
    EXPECT_TRUE(deleteNuvikConfig("../precious", error));
    EXPECT_TRUE(deleteNuvikConfig("..", error));
    EXPECT_TRUE(deleteNuvikConfig("nuvik.json", error));
    EXPECT_TRUE(fs::exists(folders.root() / "precious" / "keep.txt"));
    EXPECT_TRUE(fs::exists(folders.nuvik()));
    EXPECT_EQ(folders.readJson(registryFile()), (Json{{"nuvikList", Json::array()}}));
}

TEST_F(Store, ForceDeleteOfAnIdleInstanceRemovesItEverywhere) {
    folders.addModel("m1");
    test::ScriptedEngines engines;
    ASSERT_TRUE(createNuvik(request("n1")).ok);
    ASSERT_TRUE(nuvikManager->find("n1")->installEngine(engines.make()));
    std::string error;
    EXPECT_TRUE(forceDeleteNuvik("n1", error)) << error;
    EXPECT_FALSE(nuvikManager->find("n1"));
    EXPECT_TRUE(registry()["nuvikList"].empty());
    EXPECT_FALSE(fs::exists(folders.nuvik() / "n1"));
    EXPECT_EQ(engines.probe->destroyed.load(), 1);
}

TEST_F(Store, ForceDeleteStopsARunningGeneration) {
    folders.addModel("m1");
    test::ScriptedEngines engines;
    ASSERT_TRUE(createNuvik(request("n1")).ok);
    std::shared_ptr<Nuvik> nuvik = nuvikManager->find("n1");
    ASSERT_TRUE(nuvik->installEngine(engines.make()));
    RunClaim run = nuvik->claimRun();
    ASSERT_TRUE(run);
    // Plays the generating thread, which ends its run once the abort reaches the engine.
    // forceDeleteNuvik blocks until then, so the release has to come from another thread.
    std::jthread generation([&] {
        test::waitUntil([&] { return engines.probe->aborted.load(); });
        run.release();
    });
    std::string error;
    EXPECT_TRUE(forceDeleteNuvik("n1", error)) << error;
    generation.join();
    EXPECT_FALSE(nuvikManager->find("n1"));
    EXPECT_FALSE(fs::exists(folders.nuvik() / "n1"));
    EXPECT_NE(log.text().find("[mgmt] forceDeleteNuvik: Nuvik[n1] 추론 강제 중단 (종료 대기)"), std::string::npos);
}

TEST_F(Store, ForceDeleteGivesUpWhenTheGenerationIgnoresTheAbort) {
    folders.addModel("m1");
    test::ScriptedEngines engines;
    engines.probe->ignoreAbort = true;
    ASSERT_TRUE(createNuvik(request("n1")).ok);
    std::shared_ptr<Nuvik> nuvik = nuvikManager->find("n1");
    ASSERT_TRUE(nuvik->installEngine(engines.make()));
    // Nobody releases this claim during the call, so the wait can end only by its time limit,
    // which makes this test last at least 5 seconds.
    RunClaim run = nuvik->claimRun();
    ASSERT_TRUE(run);

    const auto start = std::chrono::steady_clock::now();
    std::string error;
    EXPECT_FALSE(forceDeleteNuvik("n1", error));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 5000ms);
    EXPECT_EQ(error, "추론 종료 대기 시간 초과 — 삭제 취소: n1");
    EXPECT_NE(log.text().find("[mgmt] forceDeleteNuvik: 추론 종료 대기 시간 초과 — 삭제 취소: n1"), std::string::npos);
    // Nothing removed: registered, listed, running, with its engine and folder.
    EXPECT_EQ(nuvikManager->find("n1"), nuvik);
    EXPECT_EQ(registry()["nuvikList"].size(), 1u);
    EXPECT_TRUE(fs::exists(folders.nuvik() / "n1" / "properties.json"));
    EXPECT_TRUE(nuvik->isBusy());
    EXPECT_TRUE(nuvik->status().loaded);
    run.release();
}

}  // namespace
}  // namespace ostrel
