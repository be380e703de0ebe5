/*
 * Exercises NuvikManager as a registry of instances keyed by id, whose files lie under a base
 * folder that the fixture makes temporary. Tests add a config, get the instance back from find as
 * a shared pointer and watch its state, while the counters of the scripted engines show when an
 * engine is destroyed. There are two ways out of the registry: remove takes an instance out even
 * during a run, whereas removeIdle refuses one that is in use. Several tests therefore keep their
 * own pointer and check what it can still do afterwards.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "InstancesTestSupport.h"
#include "foundation/LogCapture.h"
#include "server/instances/NuvikManager.h"
#include "support/NuvikFields.h"

namespace ostrel {
namespace {

namespace fs = std::filesystem;

// Leaves the other fields at their defaults, which is enough because adding an instance loads no
// model. The name serves as a mark that tells which config an instance holds.
NuvikConfig configFor(const std::string& id, const std::string& name = "") {
    NuvikConfig config;
    config.nuvikId = id;
    config.name = name;
    return config;
}

// The manager is declared after the folder, so it is destroyed first and its instances never
// outlive the folder through it.
class Registry : public ::testing::Test {
protected:
    Registry() { manager.setBaseDir(dir.path().string()); }

    test::TempDir dir;
    NuvikManager manager;
};

TEST_F(Registry, AddCreatesTheFilesFolderAndRegistersAnIdleInstance) {
    // A manager that was given no folder uses the relative path "nuvik", which is why the fixture
    // sets one before anything is added.
    EXPECT_EQ(NuvikManager().baseDir(), "nuvik");
    ASSERT_TRUE(manager.add(configFor("n1", "first")));
    std::shared_ptr<Nuvik> nuvik = manager.find("n1");
    ASSERT_TRUE(nuvik);
    EXPECT_EQ(nuvik->config()->name, "first");
    EXPECT_EQ(nuvik->state(), kNuvikIdle);
    EXPECT_FALSE(nuvik->status().loaded);
    EXPECT_EQ(nuvik->fileStore().root(), (dir.path() / "n1" / "files").string());
    EXPECT_TRUE(fs::is_directory(dir.path() / "n1" / "files"));
}

TEST_F(Registry, AddRefusesADuplicateAndLeavesTheRegisteredInstance) {
    test::ScriptedEngines engines;
    ASSERT_TRUE(manager.add(configFor("n1", "first")));
    std::shared_ptr<Nuvik> nuvik = manager.find("n1");
    // The installed engine makes a replaced or reset instance visible: the refused add must leave
    // the same pointer, name and engine.
    ASSERT_TRUE(nuvik->installEngine(engines.make()));
    EXPECT_FALSE(manager.add(configFor("n1", "second")));
    EXPECT_EQ(manager.find("n1"), nuvik);
    EXPECT_EQ(nuvik->config()->name, "first");
    EXPECT_TRUE(nuvik->status().loaded);
}

TEST_F(Registry, AddRefusesIdsThatAreNotOnePathComponent) {
    // The length 3 is needed for the id with a NUL inside; built from the literal alone it would
    // end at the NUL and become the valid id "x". The last three are plain path components but are
    // refused as well.
    for (const std::string& id : std::vector<std::string>{"", ".", "..", "a/b", "a\\b", "c:d", std::string("x\0y", 3),
                                                          "nuvik.json", "models.json", "properties.json"}) {
        EXPECT_FALSE(manager.add(configFor(id))) << id;
    }
    EXPECT_TRUE(manager.list().empty());
    // An id is refused before any folder is created for it.
    EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST_F(Registry, AddWithoutItsFolderStillRegistersAndLogsOnce) {
    // A regular file takes the place of the instance folder, so "files" cannot be created below
    // it.
    test::writeFile(dir.path() / "blocked", "a file where the folder should be");
    test::LogCapture log(2);
    ASSERT_TRUE(manager.add(configFor("blocked")));
    EXPECT_TRUE(manager.find("blocked"));
    const std::string text = log.text();
    EXPECT_NE(text.find("[NuvikManager] cannot create files folder: " + (dir.path() / "blocked" / "files").string() +
                        " ("),
              std::string::npos)
        << text;
    // First and last match at the same position mean exactly one entry; the check above has
    // already ruled out none.
    EXPECT_EQ(text.find("[NuvikManager]"), text.rfind("[NuvikManager]"));
}

TEST_F(Registry, FindIsExactAndListIsInByteOrder) {
    for (const char* id : {"b", "B", "a-2", "a"}) ASSERT_TRUE(manager.add(configFor(id)));
    EXPECT_FALSE(manager.find(""));
    EXPECT_FALSE(manager.find("A"));
    std::vector<std::string> ids;
    for (const auto& nuvik : manager.list()) ids.push_back(nuvik->config()->nuvikId);
    // Byte order puts upper case first ('B' is 0x42, 'a' is 0x61), and "a" comes before "a-2"
    // because it is a prefix of it.
    EXPECT_EQ(ids, (std::vector<std::string>{"B", "a", "a-2", "b"}));
    EXPECT_TRUE(NuvikManager().list().empty());
}

TEST_F(Registry, RemovedInstanceStaysValidForTheRequestThatHoldsIt) {
    test::ScriptedEngines engines;
    ASSERT_TRUE(manager.add(configFor("n1")));
    std::shared_ptr<Nuvik> held = manager.find("n1");
    ASSERT_TRUE(held->installEngine(engines.make()));
    RunClaim run = held->claimRun();
    ASSERT_TRUE(run);

    EXPECT_FALSE(manager.remove("unknown"));
    EXPECT_TRUE(manager.remove("n1"));
    EXPECT_FALSE(manager.find("n1"));
    EXPECT_FALSE(manager.remove("n1"));

    // The registry has let go of the instance, but held still owns it, so its engine must be alive
    // for the run.
    EXPECT_EQ(engines.probe->destroyed.load(), 0);
    run.release();  // the request finishes normally
    EXPECT_EQ(held->state(), kNuvikIdle);
    // Drops the last reference, and the engine goes with the instance.
    held.reset();
    EXPECT_EQ(engines.probe->destroyed.load(), 1);
}

TEST_F(Registry, ReplaceConfigOnlyForAnIdleInstanceWithoutEngine) {
    test::ScriptedEngines engines;
    ASSERT_TRUE(manager.add(configFor("n1", "old")));
    // The new config carries another id on purpose: the name is taken over, but the id stays "n1",
    // the key it is registered under.
    EXPECT_TRUE(manager.replaceConfig("n1", configFor("other-id", "new")));
    EXPECT_EQ(manager.find("n1")->config()->name, "new");
    EXPECT_EQ(manager.find("n1")->config()->nuvikId, "n1");
    ASSERT_TRUE(manager.find("n1")->installEngine(engines.make()));
    // The id matches this time, so the refusal is due to the engine installed just before.
    EXPECT_FALSE(manager.replaceConfig("n1", configFor("n1", "newer")));
    EXPECT_EQ(manager.find("n1")->config()->name, "new");
    EXPECT_FALSE(manager.replaceConfig("missing", configFor("missing")));
}

TEST_F(Registry, RemoveIdleKeepsAnInstanceInUseAndDestroysTheEngineOfAnIdleOne) {
    test::ScriptedEngines engines;
    ASSERT_TRUE(manager.add(configFor("n1")));
    std::shared_ptr<Nuvik> nuvik = manager.find("n1");
    ASSERT_TRUE(nuvik->installEngine(engines.make()));
    // Declared outside the loop because the claim made in the running pass is still needed in the
    // stopping pass.
    RunClaim run;  // running and stopping: another request's run
    // The order matters: loading is forced by hand, running first resets that to idle so that a
    // claim can succeed, and stopping needs the claimed run.
    for (int32_t state : {kNuvikLoading, kNuvikRunning, kNuvikStopping}) {
        if (state == kNuvikLoading) fields(nuvik).state.store(state);  // no operation keeps a load open
        if (state == kNuvikRunning) {
            fields(nuvik).state.store(kNuvikIdle);
            ASSERT_TRUE(run = claimWithoutLoad(*nuvik));
        }
        if (state == kNuvikStopping) ASSERT_TRUE(nuvik->requestStop());
        EXPECT_EQ(manager.removeIdle("n1"), NuvikManager::IdleRemoval::InUse) << state;
        EXPECT_EQ(manager.find("n1"), nuvik);
    }
    run.release();
    EXPECT_EQ(manager.removeIdle("n1"), NuvikManager::IdleRemoval::Removed);
    EXPECT_EQ(manager.find("n1"), nullptr);
    // The engine is gone although nuvik still holds the record, so removeIdle destroys it itself;
    // after remove it lived until the last holder let go.
    EXPECT_EQ(engines.probe->destroyed.load(), 1);
    EXPECT_EQ(manager.removeIdle("n1"), NuvikManager::IdleRemoval::NotFound);

    // A request that still holds the removed record can neither load nor run on it.
    editConfig(nuvik, [&](NuvikConfig& c) { c.type = "fake"; });
    EXPECT_FALSE(nuvik->claimRun());
    // A removed record answers AlreadyRunning although it has no engine.
    EXPECT_EQ(nuvik->startEngine(), StartOutcome::AlreadyRunning);
    // The one engine counted is that from make(); a start that got as far as createEngine would
    // have raised this to 2.
    EXPECT_EQ(engines.probe->created.load(), 1);
    EXPECT_FALSE(nuvik->status().loaded);
}

}  // namespace
}  // namespace ostrel
