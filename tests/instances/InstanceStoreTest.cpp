/*
 * Runs the instance store against real files in a working folder: creating, deleting,
 * force-deleting, listing, reading and patching instances. An instance can be present in three
 * places: as an entry in nuvik.json, as a folder with its properties.json, and as a Nuvik
 * registered with the manager in memory. The tests put these in agreement or at odds, call the
 * store, and check what each place holds afterwards. Refusals come as InstanceStoreError, which
 * refusalOf turns into a kind and a message to compare.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "InstancesTestSupport.h"
#include "foundation/LogCapture.h"
#include "server/instances/InstanceStore.h"
#include "server/instances/NuvikManager.h"
#include "support/NuvikFields.h"
#include "support/WaitUntil.h"

namespace ostrel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class Store : public ::testing::Test {
protected:
    // Each test gets a new manager pointed at its own folder, so instances registered by one test
    // are not seen by the next.
    void SetUp() override {
        nuvikManager = std::make_unique<NuvikManager>();
        nuvikManager->setBaseDir(folders.nuvik().string());
    }
    // nuvikManager is not a member of the fixture and would outlive it. TearDown runs before the
    // members are destroyed, so the manager goes while the folders and the log capture still
    // exist.
    void TearDown() override { nuvikManager.reset(); }

    fs::path registryFile() const { return folders.nuvik() / "nuvik.json"; }
    Json registry() const { return folders.readJson(registryFile()); }

    test::WorkingFolders folders;
    test::LogCapture log{4};
    InstanceStore& store = instanceStore();
};

using Kind = InstanceStoreError::Kind;

// How the store refused a step; a failure when it did not.
struct Refusal {
    // Also the kind returned when nothing was refused. A test expecting InstanceMissing would
    // match it, but refusalOf has already recorded a failure by then.
    Kind kind = Kind::InstanceMissing;
    std::string message;
};

// Catches InstanceStoreError only; an exception of another type leaves the function and fails the
// test. ADD_FAILURE is used because FAIL() returns without a value and cannot stand in a function
// that returns a Refusal. It does not stop the test, so the caller goes on with the default
// Refusal.
template <typename Step>
Refusal refusalOf(Step&& step) {
    try {
        step();
    } catch (const InstanceStoreError& e) {
        return {e.kind(), e.what()};
    }
    ADD_FAILURE() << "not refused";
    return {};
}

// The smallest body with all required members. It still needs a matching model, added with
// folders.addModel, to get through creation.
Json request(const std::string& id, const std::string& modelId = "m1") {
    return {{"nuvikId", id}, {"name", "Name " + id}, {"modelId", modelId}};
}

// Each step repairs just what the step before was refused for, so the next check in the order is
// reached. Moving a check in the store changes which kind comes first and fails here.
TEST_F(Store, CreationChecksInOrder) {
    // Nothing is read before the required members are there.
    // The replies to these kinds: OutcomeTables.InstanceRecords and OutcomeTables.V1Creation.
    test::writeFile(registryFile(), "not json");
    // The name is left out while the registry is not even JSON. Getting MissingMembers instead of
    // RegistryUnreadable shows that the members are checked first.
    Refusal r = refusalOf([&] { store.create({{"nuvikId", "n1"}, {"modelId", "m1"}}); });
    EXPECT_EQ(r.kind, Kind::MissingMembers);
    EXPECT_EQ(r.message, "nuvikId / name / modelId 는 필수 항목입니다.");

    r = refusalOf([&] { store.create(request("../x")); });
    EXPECT_EQ(r.kind, Kind::BadId);
    EXPECT_NE(r.message.find("../x"), std::string::npos);

    r = refusalOf([&] { store.create(request("n1")); });
    EXPECT_EQ(r.kind, Kind::RegistryUnreadable);
    // The refusal leaves the unreadable registry byte for byte as it was, so it can still be
    // repaired by hand.
    EXPECT_EQ(test::readFile(registryFile()), "not json");

    folders.writeJson(registryFile(), {{"nuvikList", {{{"createdAt", "t"}, {"nuvikId", "listed"}}}}});
    r = refusalOf([&] { store.create(request("listed")); });  // listed, though not registered in memory
    EXPECT_EQ(r.kind, Kind::AlreadyExists);
    EXPECT_EQ(r.message, "이미 존재하는 nuvikId: listed");

    r = refusalOf([&] { store.create(request("n1")); });  // no models.json
    EXPECT_EQ(r.kind, Kind::RegistryUnreadable);

    // A null downloadedAt marks the model as not downloaded. The first entry with the id decides.
    folders.addModel("m1", nullptr, "m.gguf", {{"downloadedAt", nullptr}});
    folders.addModel("m1", nullptr, "m.gguf");  // a later, downloaded duplicate does not count
    r = refusalOf([&] { store.create(request("n1", "nope")); });
    EXPECT_EQ(r.kind, Kind::ModelNotFound);
    EXPECT_EQ(r.message, "등록되지 않은 modelId: nope");

    r = refusalOf([&] { store.create(request("n1")); });
    EXPECT_EQ(r.kind, Kind::ModelNotDownloaded);
    EXPECT_EQ(r.message, "모델이 다운로드되지 않았습니다: m1");

    folders.addModel("m2");
    // m2 is listed and downloaded, so only the wrongly typed member is left to refuse.
    Json bad = request("n1", "m2");
    bad["multimodal"] = "yes";
    r = refusalOf([&] { store.create(bad); });
    EXPECT_EQ(r.kind, Kind::BadMember);
    EXPECT_EQ(r.message, "\"multimodal\" must be a boolean");
    // None of the refusals above may leave an instance folder behind.
    EXPECT_FALSE(fs::exists(folders.nuvik() / "n1"));

    // A body that is not an object ends in the JSON library's own type_error, not in one of the
    // store's kinds.
    EXPECT_THROW(store.create(Json::array()), Json::type_error);
}

TEST_F(Store, CreationWritesPropertiesListsAndRegisters) {
    folders.addModel("m1", {{"assembler", "qwen3"}, {"familyType", "LLM"}});
    Json req = request("n1");
    req["description"] = "desc";
    // Numbers are brought to the member's type: the fraction of 8192.7 is dropped, giving 8192,
    // and the integer 1 for temperature is stored as a float.
    req["n_ctx"] = 8192.7;
    req["temperature"] = 1;
    const CreatedInstance r = store.create(req);
    EXPECT_EQ(r.nuvikId, "n1");
    EXPECT_EQ(r.description, "desc");

    const Json p = folders.readJson(folders.nuvik() / "n1" / "properties.json");
    EXPECT_EQ(p, r.properties);
    EXPECT_EQ(p["type"], "local");
    EXPECT_EQ(p["n_ctx"], 8192);
    EXPECT_TRUE(p["temperature"].is_number_float());
    EXPECT_EQ(p["n_predict"], 2048);
    EXPECT_EQ(p["offload_kv"], true);
    EXPECT_EQ(p["multimodal"], true);
    // Six descriptive members (nuvikId, name, description, type, modelId, multimodal) and eleven
    // parameters make 17. A new stored member changes this count.
    EXPECT_EQ(p.size(), 17u);

    const Json list = registry()["nuvikList"];
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]["nuvikId"], "n1");
    EXPECT_EQ(list[0]["createdAt"].get<std::string>().size(), 20u);

    std::shared_ptr<Nuvik> nuvik = nuvikManager->find("n1");
    ASSERT_TRUE(nuvik);
    // The request names no assembler; it comes from the model's own entry.
    EXPECT_EQ(nuvik->config()->modelLoadConfig.assemblerConfig.assembler, "qwen3");
    EXPECT_EQ(nuvik->config()->contextConfig.nCtx, 8192);
    EXPECT_EQ(nuvik->config()->type, "local");
    EXPECT_TRUE(fs::is_directory(folders.nuvik() / "n1" / "files"));
    EXPECT_NE(log.text().find("[nuvik] 생성: n1 (familyType=LLM, assembler=qwen3)"), std::string::npos);

    EXPECT_EQ(refusalOf([&] { store.create(request("n1")); }).kind, Kind::AlreadyExists);
}

// The defaults a new instance's file holds are the numbers it always held, and read back they
// give the engine's own configuration.
TEST_F(Store, CreationWritesTheDefaultParameters) {
    folders.addModel("m1", {{"assembler", "qwen3"}, {"familyType", "LLM"}});
    ASSERT_NO_THROW(store.create(request("n1")));
    const Json p = folders.readJson(folders.nuvik() / "n1" / "properties.json");
    const Json stored = {{"n_gpu_layers", 20}, {"n_ctx", 4096},     {"n_predict", 2048},      {"n_batch", 1024},
                         {"n_ubatch", 512},    {"temperature", 0.8}, {"top_k", 30},            {"top_p", 0.95},
                         {"offload_kv", true}, {"repeat_penalty", 1.1}, {"repeat_last_n", 64}};
    // Walks the expected members only, so this loop does not notice extra ones in the file.
    for (const auto& [key, value] : stored.items()) EXPECT_EQ(p[key], value) << key;

    // Default-constructed, so it holds the engine's own defaults. The instance's configuration has
    // gone through the written file, and a default changed in only one of the two places fails
    // below.
    const ContextConfig engine;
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
    // Sent but missing from the expected result: an image instance drops text-generation
    // parameters. No defaults are filled in for media members that were not sent.
    req["n_ctx"] = 4096;
    const CreatedInstance r = store.create(req);
    EXPECT_EQ(r.properties, (Json{{"nuvikId", "pic"},
                                  {"name", "Name pic"},
                                  {"description", ""},
                                  {"type", "local"},
                                  {"modelId", "img"},
                                  {"multimodal", true},
                                  {"width", 512},
                                  {"sampler", "euler"}}));
}

// The reverse of an instance that is listed but not registered: here only memory knows the id. The
// refusal has to come before any write, or the existing properties file would be overwritten.
TEST_F(Store, InstanceInMemoryButNotListedIsRefusedBeforeAnyWrite) {
    folders.addModel("m1");
    NuvikConfig config;
    config.nuvikId = "ghost";
    ASSERT_TRUE(nuvikManager->add(std::move(config)));
    test::writeFile(folders.nuvik() / "ghost" / "properties.json", "{\"keep\":1}");
    EXPECT_EQ(refusalOf([&] { store.create(request("ghost")); }).kind, Kind::AlreadyExists);
    EXPECT_EQ(test::readFile(folders.nuvik() / "ghost" / "properties.json"), "{\"keep\":1}");
    EXPECT_FALSE(fs::exists(registryFile()));
}

TEST_F(Store, DeleteUnlistsEveryEntryAndRemovesTheFolder) {
    // n1 is listed twice, with n2 between, so removing only the first match would leave two
    // entries. Neither is registered in memory; remove works here from the files alone.
    folders.writeJson(registryFile(), {{"nuvikList",
                                        {{{"createdAt", "t"}, {"nuvikId", "n1"}},
                                         {{"createdAt", "t"}, {"nuvikId", "n2"}},
                                         {{"createdAt", "t"}, {"nuvikId", "n1"}}}}});
    test::writeFile(folders.nuvik() / "n1" / "files" / "a.txt", "x");
    EXPECT_NO_THROW(store.remove("n1"));
    EXPECT_EQ(registry()["nuvikList"].size(), 1u);
    EXPECT_EQ(registry()["nuvikList"][0]["nuvikId"], "n2");
    EXPECT_FALSE(fs::exists(folders.nuvik() / "n1"));
    // Deleting an unknown id is not an error, so a delete can be repeated.
    EXPECT_NO_THROW(store.remove("never-there"));
}

// A missing registry lists nothing that would have to be removed, so the failed update is only
// logged and the deletion goes on. The file is not created on the way.
TEST_F(Store, DeleteWithAMissingRegistryStillRemovesTheFolder) {
    test::writeFile(folders.nuvik() / "n1" / "properties.json", "{}");
    EXPECT_NO_THROW(store.remove("n1"));
    EXPECT_FALSE(fs::exists(folders.nuvik() / "n1"));
    EXPECT_FALSE(fs::exists(registryFile()));
    EXPECT_NE(log.text().find("[mgmt] nuvik.json 업데이트 실패: "), std::string::npos);
}

TEST_F(Store, DeleteThatCannotUpdateTheRegistryFailsAndKeepsEverything) {
    // The second text is valid JSON, but its entry 5 is not an object, and that stops the update
    // as well.
    for (const char* text : {"{ broken", "{\"nuvikList\": [5]}"}) {
        test::writeFile(registryFile(), text);
        test::writeFile(folders.nuvik() / "n1" / "properties.json", "{}");
        const Refusal r = refusalOf([&] { store.remove("n1"); });
        EXPECT_EQ(r.kind, Kind::RegistryNotUpdated) << text;
        // With position 0, rfind can match only at the start, so this is a prefix test; the rest
        // of the message is left open.
        EXPECT_EQ(r.message.rfind("nuvik.json 업데이트 실패: ", 0), 0u) << r.message;
        EXPECT_EQ(test::readFile(registryFile()), text);
        // The folder survives because the registry is updated first. In the other order, a failed
        // update would leave an entry whose files are gone.
        EXPECT_TRUE(fs::exists(folders.nuvik() / "n1" / "properties.json"));
    }
}

// These ids are no instance folder names: two climb out of the instances folder, and the third is
// the name of the registry file itself. They are passed over without an error, and nothing on disk
// may change.
TEST_F(Store, DeleteNeverTouchesFoldersOutsideItsOwn) {
    folders.writeJson(registryFile(), {{"nuvikList", Json::array()}});
    test::writeFile(folders.root() / "precious" / "keep.txt", "x");
    EXPECT_NO_THROW(store.remove("../precious"));
    EXPECT_NO_THROW(store.remove(".."));
    EXPECT_NO_THROW(store.remove("nuvik.json"));
    EXPECT_TRUE(fs::exists(folders.root() / "precious" / "keep.txt"));
    EXPECT_TRUE(fs::exists(folders.nuvik()));
    EXPECT_EQ(folders.readJson(registryFile()), (Json{{"nuvikList", Json::array()}}));
}

TEST_F(Store, ForceDeleteOfAnIdleInstanceRemovesItEverywhere) {
    folders.addModel("m1");
    test::ScriptedEngines engines;
    ASSERT_NO_THROW(store.create(request("n1")));
    // The pointer from find is a temporary, so the test keeps no reference that would hold the
    // instance alive past its removal.
    ASSERT_TRUE(nuvikManager->find("n1")->installEngine(engines.make()));
    EXPECT_NO_THROW(store.forceRemove("n1"));
    EXPECT_FALSE(nuvikManager->find("n1"));
    EXPECT_TRUE(registry()["nuvikList"].empty());
    EXPECT_FALSE(fs::exists(folders.nuvik() / "n1"));
    // Read right after forceRemove: the engine must be destroyed by then, and exactly once.
    EXPECT_EQ(engines.probe->destroyed.load(), 1);
}

TEST_F(Store, ForceDeleteStopsARunningGeneration) {
    folders.addModel("m1");
    test::ScriptedEngines engines;
    ASSERT_NO_THROW(store.create(request("n1")));
    std::shared_ptr<Nuvik> nuvik = nuvikManager->find("n1");
    ASSERT_TRUE(nuvik->installEngine(engines.make()));
    // Makes the instance busy, as a running generation would.
    RunClaim run = nuvik->claimRun();
    ASSERT_TRUE(run);
    // Plays the generation: it holds the run until the engine is told to abort, then lets go.
    // forceRemove therefore has to send the abort and also wait for the release. The lambda uses
    // engines and run by reference; both are declared earlier, so they outlive the thread.
    std::jthread generation([&] {
        test::waitUntil([&] { return engines.probe->aborted.load(); });
        run.release();
    });
    EXPECT_NO_THROW(store.forceRemove("n1"));
    generation.join();
    EXPECT_FALSE(nuvikManager->find("n1"));
    EXPECT_FALSE(fs::exists(folders.nuvik() / "n1"));
    EXPECT_NE(log.text().find("[mgmt] forceDeleteNuvik: Nuvik[n1] 추론 강제 중단 (종료 대기)"), std::string::npos);
}

TEST_F(Store, ForceDeleteGivesUpWhenTheGenerationIgnoresTheAbort) {
    folders.addModel("m1");
    test::ScriptedEngines engines;
    // No thread releases the run in this test, so the wait inside forceRemove can end only by its
    // time limit.
    engines.probe->ignoreAbort = true;
    ASSERT_NO_THROW(store.create(request("n1")));
    std::shared_ptr<Nuvik> nuvik = nuvikManager->find("n1");
    ASSERT_TRUE(nuvik->installEngine(engines.make()));
    RunClaim run = nuvik->claimRun();
    ASSERT_TRUE(run);

    const auto start = std::chrono::steady_clock::now();
    const Refusal r = refusalOf([&] { store.forceRemove("n1"); });
    // The store must wait at least five seconds before giving up, which makes this a slow test.
    // steady_clock is not affected by changes to the system time.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 5000ms);
    EXPECT_EQ(r.kind, Kind::GenerationRunning);
    EXPECT_EQ(r.message, "추론 종료 대기 시간 초과 — 삭제 취소: n1");
    EXPECT_NE(log.text().find("[mgmt] forceDeleteNuvik: 추론 종료 대기 시간 초과 — 삭제 취소: n1"), std::string::npos);
    // Nothing removed: registered, listed, running, with its engine and folder.
    EXPECT_EQ(nuvikManager->find("n1"), nuvik);
    EXPECT_EQ(registry()["nuvikList"].size(), 1u);
    EXPECT_TRUE(fs::exists(folders.nuvik() / "n1" / "properties.json"));
    EXPECT_TRUE(nuvik->isBusy());
    EXPECT_TRUE(nuvik->status().loaded);
    // The claim was held by the test all along, which is why the instance still counted as busy
    // above.
    run.release();
}

TEST_F(Store, AnIdIsKnownWhenRegisteredOrListed) {
    EXPECT_FALSE(store.isKnown("n1"));  // no registry: nothing listed
    // The entry 5 and the numeric nuvikId are no usable ids; the lookup passes over them instead
    // of failing.
    folders.writeJson(registryFile(), {{"nuvikList", {{{"nuvikId", "listed"}}, 5, {{"nuvikId", 7}}}}});
    EXPECT_TRUE(store.isKnown("listed"));
    NuvikConfig config;
    config.nuvikId = "memory";
    ASSERT_TRUE(nuvikManager->add(std::move(config)));
    EXPECT_TRUE(store.isKnown("memory"));
    EXPECT_FALSE(store.isKnown("other"));
    // A file of this name is in the folder, yet it is not an instance.
    EXPECT_FALSE(store.isKnown("nuvik.json"));
    test::writeFile(registryFile(), "{ broken");
    // Memory answers without the registry, so a broken file does not hide a registered instance.
    // For an id not in memory the file is needed, and the answer is a refusal, not false.
    EXPECT_TRUE(store.isKnown("memory"));
    EXPECT_EQ(refusalOf([&] { store.isKnown("listed"); }).kind, Kind::RegistryUnreadable);
}

TEST_F(Store, EntriesAreTheListAsStored) {
    // The same missing file is an error or an empty list, depending on what the caller asks for.
    EXPECT_EQ(refusalOf([&] { store.entries(MissingRegistry::IsAnError); }).kind, Kind::RegistryUnreadable);
    EXPECT_TRUE(store.entries(MissingRegistry::ListsNothing).empty());
    // A null list counts as empty, even where a missing registry would be an error.
    folders.writeJson(registryFile(), {{"nuvikList", nullptr}});
    EXPECT_TRUE(store.entries(MissingRegistry::IsAnError).empty());
    folders.writeJson(registryFile(),
                      {{"nuvikList", {{{"nuvikId", "a"}, {"createdAt", "t"}}, 5, Json::object(), {{"nuvikId", 7}}}}});
    const std::vector<InstanceEntry> entries = store.entries(MissingRegistry::IsAnError);
    // Malformed entries are kept in their places, so the caller sees the list as it is on disk and
    // has to check each entry.
    ASSERT_EQ(entries.size(), 4u);
    EXPECT_EQ(entries[0].id(), "a");
    EXPECT_EQ(entries[0].createdAt(), "t");
    EXPECT_FALSE(entries[1].isObject());
    // id() throws on an entry it cannot read, while textId() does not: an object without the
    // member gives an empty text, and a numeric id gives no value.
    EXPECT_THROW(entries[1].id(), Json::type_error);
    EXPECT_EQ(entries[2].textId(), std::string());
    EXPECT_EQ(entries[3].textId(), std::nullopt);
    EXPECT_THROW(entries[3].id(), Json::type_error);
}

// A folder without a readable file is an unreadable instance; no folder is no instance.
TEST_F(Store, PropertiesThatCannotBeReadSayWhetherTheInstanceIsThere) {
    const fs::path file = folders.nuvik() / "n1" / "properties.json";
    EXPECT_EQ(refusalOf([&] { store.properties("n1"); }).kind, Kind::InstanceMissing);
    // Creating the empty folder is enough to turn InstanceMissing into PropertiesUnreadable.
    fs::create_directories(file.parent_path());
    const Refusal missing = refusalOf([&] { store.properties("n1"); });
    EXPECT_EQ(missing.kind, Kind::PropertiesUnreadable);
    EXPECT_EQ(missing.message, "Unable to open file: " + file.string());
    // Comments in the file are accepted when it is read.
    test::writeFile(file, "// hand-edited\n{\"name\": \"N\"}");
    EXPECT_EQ(store.properties("n1"), (Json{{"name", "N"}}));
    // An id that climbs out of the folder is answered as a missing instance.
    EXPECT_EQ(refusalOf([&] { store.properties("../n1"); }).kind, Kind::InstanceMissing);
}

TEST_F(Store, APatchIsCheckedBeforeAndAfterItIsMerged) {
    const fs::path file = folders.nuvik() / "n1" / "properties.json";
    EXPECT_EQ(refusalOf([&] { store.patchProperties("n1", {{"a", 1}}); }).kind, Kind::InstanceMissing);
    EXPECT_FALSE(fs::exists(file.parent_path()));
    // Kept as text in a layout the store does not write itself, so that even a rewrite with equal
    // content would show in the byte comparison below.
    const std::string stored = "{\"modelId\": \"m1\", \"name\": \"N\"}";
    test::writeFile(file, stored);
    EXPECT_EQ(refusalOf([&] { store.patchProperties("n1", Json::array({1})); }).kind, Kind::PatchNotAnObject);
    const Refusal climbing = refusalOf([&] { store.patchProperties("n1", {{"modelId", "../m"}}); });
    EXPECT_EQ(climbing.kind, Kind::BadPathMember);
    EXPECT_EQ(climbing.message.rfind("\"modelId\" must be one folder name", 0), 0u) << climbing.message;
    EXPECT_EQ(test::readFile(file), stored);

    // A null removes the member and other values are set: name goes, n_ctx is added, and modelId
    // stays because the patch does not mention it. The file is rewritten with an indent of two
    // spaces.
    store.patchProperties("n1", {{"name", nullptr}, {"n_ctx", 8192}});
    EXPECT_EQ(test::readFile(file), "{\n  \"modelId\": \"m1\",\n  \"n_ctx\": 8192\n}");

    // A file that cannot be parsed is not replaced by the patch alone; that would lose its other
    // members.
    test::writeFile(file, "{ broken");
    EXPECT_EQ(refusalOf([&] { store.patchProperties("n1", {{"a", 1}}); }).kind, Kind::PropertiesUnreadable);
    EXPECT_EQ(test::readFile(file), "{ broken");
}

TEST_F(Store, LeftoversOfInterruptedWritesAreRemoved) {
    const char* temporary = "properties.json.tmp-0123456789abcdef";
    test::writeFile(folders.nuvik() / "n1" / temporary, "x");
    // Has the same kind of suffix but belongs to a file the store does not write, so the suffix
    // alone must not be enough to remove it.
    test::writeFile(folders.nuvik() / "n1" / "notes.txt.tmp-0123456789abcdef", "kept");
    test::writeFile(folders.nuvik() / "nuvik.json.tmp-fedcba9876543210", "x");
    // Each call returns the paths it removed and handles one kind of file only. The registry
    // leftover is already on disk here and must not appear in this first result.
    EXPECT_EQ(store.removePropertiesLeftovers(), std::vector<fs::path>{folders.nuvik() / "n1" / temporary});
    EXPECT_EQ(store.removeRegistryLeftovers(),
              std::vector<fs::path>{folders.nuvik() / "nuvik.json.tmp-fedcba9876543210"});
    EXPECT_TRUE(fs::exists(folders.nuvik() / "n1" / "notes.txt.tmp-0123456789abcdef"));
}

}  // namespace
}  // namespace ostrel
