/*
 * Checks the figures and words that the management status replies are built from: server uptime
 * and gateway state, memory, GPU, CPU and disk usage, and the list of instances. The machine tests
 * either put fakes in place of the probes or read the real machine, then compare whole JSON
 * objects. The list tests write a registry and properties files into temporary folders, add some
 * instances to the global manager, and check how stored and live data are merged. The last group
 * uses stub engines with fixed figures to show where each reported number comes from, also while
 * an instance is busy.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "foundation/LogCapture.h"
#include "instances/InstancesTestSupport.h"
#include "mgmt/MachineFakes.h"
#include "mgmt/MgmtTestSupport.h"
#include "server/instances/NuvikManager.h"
#include "server/mgmt/SystemStatus.h"
#include "support/NuvikFields.h"

namespace ostrel {
namespace {

using test::kGiB;

// The times are passed in as seconds, so the result does not depend on the clock: 1,100,000 -
// 1,000,000 = 100,000 s, which is 27 h (97,200 s), 46 min (2,760 s) and 40 s. Hours are not folded
// into days.
TEST(SystemStatusServer, UptimeAndGatewayWords) {
    ServerSettings s;
    s.SERV_IP = "localhost";
    s.SERV_PORT = 9080;
    s.OSTREL_ID = "box-7";
    Json server = serverStatusJson(s, true, 1'000'000, 1'100'000, kGatewayConnected);
    EXPECT_EQ(server["uptime"], "27:46:40");
    EXPECT_EQ(server["uptimeSec"], 100000);
    EXPECT_EQ(server["gatewayStatus"], "connected");
    EXPECT_EQ(server["endpoint"], "localhost:9080");
    EXPECT_EQ(server["status"], "running");
    EXPECT_EQ(server["version"], "1.0.11");
    EXPECT_EQ(server["ostrelId"], "box-7");
    EXPECT_EQ(server["debugBuild"], false);

    // With the running flag false the start time is ignored; 1,100,000 - 0 would otherwise show as
    // more than 305 hours. The gateway value 7 is outside the known range and reads as
    // unregistered.
    Json notStarted = serverStatusJson(s, false, 0, 1'100'000, 7);
    EXPECT_EQ(notStarted["uptime"], "00:00:00");
    EXPECT_EQ(notStarted["uptimeSec"], 0);
    EXPECT_EQ(notStarted["status"], "stopped");
    EXPECT_EQ(notStarted["gatewayStatus"], "unregistered");

    // Past 2^31 seconds the figures stay exact; a clock set back reads zero.
    EXPECT_EQ(serverStatusJson(s, true, 1, 1 + 3'000'000'000LL, 0)["uptime"], "833333:20:00");
    // The start lies 100 seconds after the present time, and the difference is held at 0 instead
    // of going negative.
    EXPECT_EQ(serverStatusJson(s, true, 500, 400, 0)["uptimeSec"], 0);

    // The array index is the gateway value. The last entry, 5, is one past the highest known
    // value, so both ends of the range (5 here, -1 below) are seen to fall back to the first word.
    const char* words[] = {"unregistered", "down", "connecting", "connected", "disconnected", "unregistered"};
    for (int v = 0; v <= 5; ++v) EXPECT_STREQ(gatewayStatusName(v), words[v]) << v;
    EXPECT_STREQ(gatewayStatusName(-1), "unregistered");
}

// The inputs are exact binary halves of a tenth, such as 1.25, so the rounding rule alone decides
// the result. Rounding halves to even would give 1.2 instead of 1.3.
TEST(SystemStatusFigures, GigabytesRoundHalvesAwayFromZero) {
    EXPECT_DOUBLE_EQ(gigabytesOf(17179869184ULL), 16.0);
    EXPECT_DOUBLE_EQ(gigabytesOf(kGiB + kGiB / 4), 1.3);  // 1.25 GB
    EXPECT_DOUBLE_EQ(gigabytesOf(0), 0.0);
    // The difference is taken in bytes and rounded once: 16 - 10.25 = 5.75 gives 5.8. Rounding
    // each operand first would give 16.0 - 10.3 = 5.7.
    EXPECT_DOUBLE_EQ(gigabytesDifference(16 * kGiB, 10 * kGiB + kGiB / 4), 5.8);  // 5.75 GB
    EXPECT_DOUBLE_EQ(roundOneDecimal(-0.25), -0.3);
}

// The functions under test take no machine argument; the fakes answer for the machine while they
// are alive in this scope. Changing a fake's fields between calls changes the next reply.
TEST(SystemStatusProbes, InjectedMachine) {
    test::FakeSystemProbe probe;
    test::FakeCudaRuntime cuda;
    test::FakeNvidiaManagement nvml;
    // The last argument is the free memory, so this GPU has 24 - 8 = 16 GB in use and the next
    // one, with all 12 GB free, has none.
    cuda.addGpu("RTX 4090", 24 * kGiB, 8, 9, 8 * kGiB);
    cuda.addGpu("RTX 3060", 12 * kGiB, 8, 6, 12 * kGiB);
    // Utilisation samples are looked up by PCI bus id, not by index. Only the first GPU gets one,
    // which leaves the second to show the reply without a sample.
    nvml.busy[cuda.gpus[0].info.pciBusId] = platform::GpuUtilization{57, 20};

    Json memory = memoryStatusJson();
    // The JSON library compares 16 and 16.0 as equal, so the whole-object comparison below cannot
    // tell an integer from a float. The type needs this check of its own.
    EXPECT_TRUE(memory["totalGB"].is_number_float());
    // Percentages are cut, not rounded: 6 of 16 GB is 37.5 and reads 37. The GPU's 16 of 24 GB is
    // 66.7 and reads 66 in the same way.
    EXPECT_EQ(memory, Json::parse(R"({"totalGB":16.0,"usedGB":6.0,"freeGB":10.0,"percent":37})"));

    Json gpus = gpuUsageJson();
    ASSERT_EQ(gpus.size(), 2u);
    EXPECT_EQ(gpus[0], Json::parse(R"({"index":0,"name":"RTX 4090","percent":57,"computePercent":57,
        "memoryUsedGB":16.0,"memoryTotalGB":24.0,"memoryFreeGB":8.0,"memoryPercent":66})"));
    EXPECT_EQ(gpus[1]["computePercent"], 0) << "no utilisation sample: 0";
    EXPECT_EQ(gpus[1]["memoryPercent"], 0);

    EXPECT_EQ(gpuSpecJson()[0], Json::parse(R"({"index":0,"name":"RTX 4090","memoryTotalGB":24.0,
        "driverVersion":"","cudaVersion":""})"));
    EXPECT_EQ(cpuUsageJson(), Json::parse(R"({"percent":0,"coreCount":8})"));
    EXPECT_EQ(cpuSpecJson(), Json::parse(R"({"name":"Unknown","coreCount":8,"threadCount":8,"allocatedCoreCount":6})"));
    // Without an affinity the allocated count falls back from the 6 allowed cores to the full 8.
    probe.affinity.reset();
    EXPECT_EQ(cpuSpecJson()["allocatedCoreCount"], 8);
    EXPECT_EQ(diskSpaceJson("models"), Json::parse(R"({"modelDirPath":"models","totalGB":100.0,"usedGB":60.0,"freeGB":40.0})"));

    // When the GPU count cannot be had, both GPU replies are empty arrays, so a client can iterate
    // over them without a special case.
    cuda.countWorks = false;
    EXPECT_EQ(gpuUsageJson(), Json::array());
    EXPECT_EQ(gpuSpecJson(), Json::array());
}

// No fakes here, so the replies come from the machine that runs the test. The memory and CPU
// checks therefore only set lower bounds, and the GPU check holds only on a machine without an
// NVIDIA GPU.
TEST(SystemStatusProbes, RealMachineWithoutModelsFolderOrGpu) {
    test::WorkingFolders folders;  // DIR_MODELS does not exist yet
    Json storage = diskSpaceJson(settingsSnapshot().DIR_MODELS);
    EXPECT_EQ(storage["modelDirPath"], settingsSnapshot().DIR_MODELS);
    for (const char* key : {"totalGB", "usedGB", "freeGB"}) {
        // A folder that cannot be measured gives integer zeros, unlike the floats of a measured
        // one. Equality with 0 would also accept 0.0, hence the separate type check.
        EXPECT_TRUE(storage[key].is_number_integer()) << key;
        EXPECT_EQ(storage[key], 0) << key;
    }
    Json reply = systemStatusJson("");
    EXPECT_EQ(reply["usage"]["gpu"], Json::array()) << "this machine has no NVIDIA GPU";
    EXPECT_EQ(reply["usage"]["storage"], storage);
    EXPECT_GE(reply["usage"]["cpu"]["coreCount"].get<int>(), 1);
    EXPECT_GT(reply["usage"]["memory"]["totalGB"].get<double>(), 0.0);
    EXPECT_FALSE(reply.contains("spec"));
    EXPECT_EQ(reply["nuvikList"], Json::array());
}

// The spec part is added on request only. The text include=spec is found after other parameters
// too, and a longer value that starts with it, include=specs, counts as well; a parameter merely
// called spec does not.
TEST(SystemStatusProbes, SpecOnlyWhenTheQueryAsks) {
    test::FakeSystemProbe probe;
    for (const char* query : {"", "include=cpu", "spec=1"}) EXPECT_FALSE(systemStatusJson(query).contains("spec")) << query;
    for (const char* query : {"include=spec", "a=1&include=spec", "include=specs"}) {
        Json reply = systemStatusJson(query);
        ASSERT_TRUE(reply.contains("spec")) << query;
        EXPECT_EQ(reply["spec"]["memory"], Json::parse(R"({"totalGB":16.0})"));
        // Only the system probe is faked in this test, so the GPU list again depends on the
        // machine having no NVIDIA GPU, while memory, cores and storage are the fake's figures.
        EXPECT_EQ(reply["spec"]["gpu"], Json::array());
        EXPECT_EQ(reply["spec"]["cpu"]["allocatedCoreCount"], 6);
        EXPECT_EQ(reply["spec"]["storage"]["freeGB"], 40.0);
    }
}

// An engine that reports fixed figures: 33 layers, by default 3 on the CPU and 30 on a GPU.
class FiguresEngine : public NuvikEngine {
public:
    // Layers 0 to 2 go to the CPU and 3 to 32 to CUDA0, which gives the 30 GPU layers that the
    // list is expected to count.
    FiguresEngine() {
        for (int i = 0; i < 33; ++i) devices.push_back(i < 3 ? "CPU" : "CUDA0");
    }
    // The operations do nothing: a test installs the engine as if its model were loaded already,
    // and only the two status methods below supply data.
    void loadModel(const ModelLoadConfig&) override {}
    void unloadModel() override {}
    void initContext(const ContextConfig&) override {}
    void abortGeneration() override {}
    ModelSpec modelSpec() override {
        ModelSpec spec;
        spec.isLoaded = true;
        spec.nLayer = 33;
        // More than the 33 layers there are, so that the requested number and the number really
        // placed can never be mistaken for each other.
        spec.nGpuLayersRequested = 99;
        // The index of each layer is the size of the list before the push, so the placement
        // follows the order of devices.
        for (const std::string& device : devices)
            spec.layerPlacement.push_back({static_cast<int32_t>(spec.layerPlacement.size()), device});
        return spec;
    }
    ContextStatus contextStatus() override { return {4096, 120, 120, 1 << 20}; }

    // Public and read on each modelSpec call, so a test can replace the placement before it hands
    // the engine over.
    std::vector<std::string> devices;  // one per layer
};

// Gives each test an empty global instance manager whose base folder lies in temporary folders.
// Files written through registry and properties are the stored side of an instance; inMemory
// supplies the live side.
class SystemStatusList : public ::testing::Test {
protected:
    void SetUp() override {
        nuvikManager = std::make_unique<NuvikManager>();
        nuvikManager->setBaseDir(folders_.nuvik().string());
    }
    // TearDown runs before the fixture's members are destroyed, so the manager and its instances
    // are gone before folders_ is.
    void TearDown() override { nuvikManager.reset(); }

    // Replaces the whole nuvik.json, so a later call in the same test starts from a new list
    // instead of adding to the old one.
    void registry(const Json& list) { folders_.writeJson(folders_.nuvik() / "nuvik.json", {{"nuvikList", list}}); }
    void properties(const std::string& id, const Json& props) {
        folders_.writeJson(folders_.nuvik() / id / "properties.json", props);
    }
    // Adds an instance to the manager and writes no file. Tests that expect it in the list
    // therefore name the same id in registry as well. A second add of one id would be reported by
    // the expectation.
    std::shared_ptr<Nuvik> inMemory(const std::string& id) {
        NuvikConfig config;
        config.nuvikId = id;
        EXPECT_TRUE(nuvikManager->add(std::move(config)));
        return nuvikManager->find(id);
    }
    static std::vector<std::string> ids(const Json& list) {
        std::vector<std::string> out;
        for (const Json& e : list) out.push_back(e["nuvikId"]);
        return out;
    }

    test::WorkingFolders folders_;
};

// None of the four instances is in memory, so each entry is built from files alone. They differ in
// what is missing or unusable: b has no properties, c has a layer count that is text, d has a
// model id that climbs out of the folder.
TEST_F(SystemStatusList, RegistryFilesMerged) {
    folders_.addModel("m1", {{"n_layer", 28}});
    folders_.addModel("m2", {{"n_layer", "many"}});
    registry({{{"nuvikId", "a"}}, {{"nuvikId", "b"}}, {{"nuvikId", "c"}}, {{"nuvikId", "d"}}});
    // The stored status and isLoaded are there to be overruled: an instance that is not in memory
    // reads not_loaded and false whatever its file says. An ordinary setting such as topK passes
    // through unchanged.
    properties("a", {{"name", "Alpha"}, {"modelId", "m1"}, {"status", "weird"}, {"isLoaded", true}, {"topK", 40}});
    properties("c", {{"name", "Gamma"}, {"modelId", "m2"}});
    properties("d", {{"name", "Delta"}, {"modelId", "../m1"}});

    Json list = nuvikStatusList();
    ASSERT_EQ(ids(list), (std::vector<std::string>{"a", "b", "c", "d"}));
    // The comparison covers the whole object, so a field added to the list entry has to be added
    // here too.
    EXPECT_EQ(list[0], Json::parse(R"({"nuvikId":"a","name":"Alpha","modelId":"m1","topK":40,"modelName":"m1 name",
        "totalLayers":28,"contextUsed":0,"contextSize":0,"conversationId":null,"generationIndex":0,
        "isLoaded":false,"status":"not_loaded"})"));
    EXPECT_EQ(list[1]["name"], "b") << "unreadable properties: the id as name";
    EXPECT_EQ(list[1]["modelName"], "");
    EXPECT_EQ(list[2]["modelName"], "m2 name");
    EXPECT_EQ(list[2]["totalLayers"], 0) << "n_layer not a number";
    EXPECT_EQ(list[3]["modelName"], "") << "a modelId that is no plain folder name is never joined";
    EXPECT_EQ(list[3]["totalLayers"], 0);
}

TEST_F(SystemStatusList, BrokenElementsSkippedWithAWarning) {
    registry({{{"nuvikId", "a"}}, 5});
    EXPECT_EQ(ids(nuvikStatusList()), std::vector<std::string>{"a"});

    // The capture begins after the first listing, so the text searched below comes from the second
    // registry only.
    test::LogCapture log(9);
    // Warnings name the position in the file, counted from 0 and including skipped elements: the 5
    // is element 1, ../x is element 2 and the numeric id is element 5. The valid b at position 6
    // must still be listed.
    registry({{{"nuvikId", "a"}}, 5, {{"nuvikId", "../x"}}, {{"nuvikId", ""}}, {{"other", 1}}, {{"nuvikId", 3}},
              {{"nuvikId", "b"}}});
    EXPECT_EQ(ids(nuvikStatusList()), (std::vector<std::string>{"a", "b"}));
    const std::string text = log.text();
    EXPECT_NE(text.find("element 1 is not an object"), std::string::npos) << text;
    EXPECT_NE(text.find("element 2 names an invalid nuvikId"), std::string::npos) << text;
    EXPECT_NE(text.find("element 5 has no text nuvikId"), std::string::npos) << text;

    // Here the registry as a whole is unusable: wrong top-level type, no JSON, or a nuvikList that
    // is no array. The answer is an empty list, not an exception, and a missing file below is
    // treated the same.
    for (const char* broken : {"[1,2]", "not json", "{\"nuvikList\":null}", "{\"nuvikList\":{\"a\":1}}"}) {
        test::writeFile(folders_.nuvik() / "nuvik.json", broken);
        EXPECT_EQ(nuvikStatusList(), Json::array()) << broken;
    }
    std::filesystem::remove(folders_.nuvik() / "nuvik.json");
    EXPECT_EQ(nuvikStatusList(), Json::array());
}

// Walks one instance with an engine through its states beside two without an engine, and checks
// that the words follow both the state and whether an engine is there.
TEST_F(SystemStatusList, LiveInstanceState) {
    registry({{{"nuvikId", "live"}}, {{"nuvikId", "loading"}}, {{"nuvikId", "empty"}}});
    // The stored -1 must be replaced by the count taken from the engine, 30.
    properties("live", {{"name", "Live"}, {"gpuLayersActual", -1}});
    std::shared_ptr<Nuvik> live = inMemory("live");
    ASSERT_TRUE(live->installEngine(std::make_unique<FiguresEngine>()));
    live->switchConversation("conv-9");
    // Each finished response raises the generation index by one, hence the 4 expected below.
    for (int i = 0; i < 4; ++i) live->finishResponse("msg");
    // States that no operation gives plainly: a load held open, busy without an engine.
    fields(inMemory("loading")).state = kNuvikLoading;
    // Busy by its state but without an engine, this instance is reported as idle.
    fields(inMemory("empty")).state = kNuvikStopping;

    struct Case {
        int32_t state;
        const char* status;
    };
    // Declared outside the loop because the claim taken in the running row has to last through the
    // stopping row; released earlier, there would be no run left to stop.
    RunClaim run;  // running and stopping: another request's run
    // The order of the rows matters: the claim needs the idle state set before it, and the stop
    // needs the claim. A loading state with an engine installed still reads idle.
    for (Case c : {Case{kNuvikLoading, "idle"}, Case{kNuvikIdle, "idle"}, Case{kNuvikRunning, "running"},
                   Case{kNuvikStopping, "stopping"}}) {
        // Loading with an engine installed is no operation's state; the idle row undoes it.
        if (c.state == kNuvikLoading || c.state == kNuvikIdle) fields(live).state = c.state;
        if (c.state == kNuvikRunning) ASSERT_TRUE(run = claimWithoutLoad(*live));
        if (c.state == kNuvikStopping) ASSERT_TRUE(live->requestStop());
        Json list = nuvikStatusList();
        ASSERT_EQ(list.size(), 3u);
        EXPECT_EQ(list[0]["status"], c.status) << c.state;
        // Whether a model counts as loaded follows from the engine, so it stays true in all four
        // rows.
        EXPECT_EQ(list[0]["isLoaded"], true);
        EXPECT_EQ(list[0]["conversationId"], "conv-9");
        EXPECT_EQ(list[0]["generationIndex"], 4);
        EXPECT_EQ(list[0]["contextUsed"], 120);
        EXPECT_EQ(list[0]["contextSize"], 4096);
        EXPECT_EQ(list[0]["totalLayers"], 33);
        EXPECT_EQ(list[0]["gpuLayersActual"], 30);
        EXPECT_EQ(list[0]["gpuLayersRequested"], 99);
        EXPECT_EQ(list[1]["status"], "loading");
        EXPECT_EQ(list[1]["isLoaded"], false);
        // Without an engine there is no placement to count, and the field is left out instead of
        // being reported as 0.
        EXPECT_FALSE(list[1].contains("gpuLayersActual"));
        EXPECT_EQ(list[2]["status"], "idle");
    }
    run.release();
    live->switchConversation("");
    EXPECT_TRUE(nuvikStatusList()[0]["conversationId"].is_null());
}

// The 33 layers are split into 3 on the CPU, 1 mixed, 1 on CUDA0 and 28 unknown. Mixed and CUDA0
// make 2 actual GPU layers; the unknown ones get their own count, so they are neither claimed for
// the GPU nor lost.
TEST_F(SystemStatusList, LayersOfAnUnknownDeviceAreNoGpuLayers) {
    registry({{{"nuvikId", "live"}}});
    auto engine = std::make_unique<FiguresEngine>();
    engine->devices = std::vector<std::string>(33, "UNKNOWN");
    for (int i = 0; i < 3; ++i) engine->devices[static_cast<size_t>(i)] = "CPU";
    engine->devices[3] = "MIXED";
    engine->devices[4] = "CUDA0";
    // The engine is moved into the instance, so its devices must be set before this line.
    ASSERT_TRUE(inMemory("live")->installEngine(std::move(engine)));

    const Json entry = nuvikStatusList()[0];
    EXPECT_EQ(entry["totalLayers"], 33);
    EXPECT_EQ(entry["gpuLayersActual"], 2) << "a layer split with a GPU is on it";
    EXPECT_EQ(entry["gpuLayersUnknown"], 28);
}

// The library context belongs to the generation while an instance runs: both instance lists
// report the figures it last published and never ask the engine itself, which would compute
// on the context from a second thread.
class PublishingEngine : public FiguresEngine {
public:
    // The instance owns the engine that refers back to it, so the reference stays valid as long as
    // the engine is installed.
    explicit PublishingEngine(const Nuvik& nuvik) : nuvik_(nuvik) {}
    ContextStatus contextStatus() override {
        // Records a failure without throwing, so the call still returns normally and the test goes
        // on to show which state caused it.
        if (nuvik_.isBusy()) ADD_FAILURE() << "contextStatus asked while the instance is busy";
        return FiguresEngine::contextStatus();
    }
    // 77 here against 120 from contextStatus: the number in a reply tells which of the two methods
    // was asked.
    ContextStatus lastContextStatus() override { return {4096, 77, 77, 1 << 20}; }

private:
    const Nuvik& nuvik_;
};

TEST_F(SystemStatusList, BusyInstancesReportWhatTheirGenerationPublished) {
    registry({{{"nuvikId", "live"}}});
    std::shared_ptr<Nuvik> live = inMemory("live");
    ASSERT_TRUE(live->installEngine(std::make_unique<PublishingEngine>(*live)));
    RunClaim run;  // another request's run
    // Each state is reached from the one before: claim, stop the claimed run, release. After the
    // release the engine may be asked directly again, so the expected figure changes from 77 to
    // 120.
    for (int32_t state : {kNuvikRunning, kNuvikStopping, kNuvikIdle}) {
        if (state == kNuvikRunning) ASSERT_TRUE(run = claimWithoutLoad(*live));
        if (state == kNuvikStopping) ASSERT_TRUE(live->requestStop());
        if (state == kNuvikIdle) run.release();
        const int used = state == kNuvikIdle ? 120 : 77;
        EXPECT_EQ(nuvikStatusList()[0]["contextUsed"], used) << state;
        // The same figure is read through the HTTP route too, because that list must keep to the
        // rule as well.
        const test::MgmtReply reply = test::callMgmt("GET", "/mgmt-api/nuvikList");
        ASSERT_EQ(reply.status, 200) << state;
        EXPECT_EQ(reply.body["nuvikList"][0]["contextUsed"], used) << state;
    }
}

}  // namespace
}  // namespace ostrel
