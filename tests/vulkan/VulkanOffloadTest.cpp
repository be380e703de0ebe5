// GPU offload through llama.cpp's Vulkan backend, black-box against the real server. Built only
// against a llama.cpp with that backend (OSTREL_LLAMA_BACKEND=vulkan); CTest sets
// GGML_VK_VISIBLE_DEVICES=0 for these tests, which makes the first Vulkan device usable also
// when it is Mesa's llvmpipe, a software device that the backend otherwise skips.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "server/ChatTestSupport.h"
#include "server/MgmtTestSupport.h"

namespace ostrel::test::vulkan {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using chat::ChatServer;
using chat::postMessages;
using chat::replyJson;
using chat::userTurn;
using mgmt::bodyOf;
using mgmt::call;

const std::string kDevice = "Vulkan0";
constexpr const char* kScript = "Hello from the scripted model.";
// Greedy: the one most likely token at every step.
const Json kGreedy = {{"apply_sampling", true}, {"top_k", 1}};

Json startInstance(int port, const std::string& id) {
    return bodyOf(call(port, "POST", "/mgmt-api/nuvik/" + id + "/start"));
}

Json modelSpec(int port, const std::string& id) {
    return bodyOf(call(port, "GET", "/mgmt-api/nuvik/" + id + "/modelSpec"));
}

std::vector<std::string> layerDevices(const Json& spec) {
    std::vector<std::string> devices;
    for (const Json& layer : spec["layer_placement"]) devices.push_back(layer["device"]);
    return devices;
}

Json layerTensors(int port, const std::string& id, int layer) {
    return bodyOf(call(port, "GET", "/mgmt-api/nuvik/" + id + "/layerTensors?layer=" + std::to_string(layer)))["tensors"];
}

Json systemStatusEntry(int port, const std::string& id) {
    const Json status = bodyOf(call(port, "GET", "/mgmt-api/systemStatus"));
    for (const Json& entry : status["nuvikList"])
        if (entry["nuvikId"] == id) return entry;
    return Json();
}

// The text blocks of one unstreamed answer, joined.
std::string answerText(int port, const std::string& id, const std::string& conversation, const std::string& prompt) {
    const Json body = replyJson(postMessages(port, id, userTurn(conversation, prompt, kGreedy), 120s));
    std::string text;
    for (const Json& block : body["message"]["content"])
        if (block.value("type", "") == "text") text += block.value("text", "");
    return text;
}

// Asks the server to shut down and waits for its end; the exit code, or -1 when it did not end.
int shutDown(ServerProcess& process) {
    if (call(process.port(), "POST", "/mgmt-api/cli/shutdown").status != 200) return -1;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (process.running() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
    return process.running() ? -1 : process.stop();
}

class VulkanOffload : public ::testing::Test {
protected:
    explicit VulkanOffload(std::vector<std::string> args = {"--verbose"}) : server_(std::move(args)) {
        server_.addModel("scripted", "qwen3-scripted.gguf");
        server_.addModel("random", "qwen3-random.gguf");
    }
    void start() { ASSERT_TRUE(server_.start()) << server_.process().stderrText() << server_.process().log(); }
    int port() const { return server_.port(); }

    ChatServer server_;
};

TEST_F(VulkanOffload, EveryLayerAndTensorOfAFullyOffloadedModelIsOnTheDevice) {
    server_.addInstance("gpu", "scripted", {{"n_gpu_layers", 99}});
    start();
    ASSERT_EQ(startInstance(port(), "gpu")["status"], "started") << server_.process().log();

    const Json spec = modelSpec(port(), "gpu");
    EXPECT_EQ(spec["runtime"]["n_gpu_layers_requested"], 99);
    EXPECT_EQ(layerDevices(spec), (std::vector<std::string>{kDevice, kDevice})) << spec["layer_placement"].dump();
    for (int layer : {0, 1}) {
        SCOPED_TRACE(layer);
        const Json tensors = layerTensors(port(), "gpu", layer);
        ASSERT_FALSE(tensors.empty());
        for (const Json& tensor : tensors) {
            EXPECT_EQ(tensor["device"], kDevice) << tensor.dump();
            EXPECT_EQ(tensor["host_accessible"], false) << tensor.dump();
        }
    }

    const Json entry = systemStatusEntry(port(), "gpu");
    EXPECT_EQ(entry["totalLayers"], 2) << entry.dump();
    EXPECT_EQ(entry["gpuLayersActual"], 2);
    EXPECT_EQ(entry["gpuLayersUnknown"], 0);
    EXPECT_EQ(entry["gpuLayersRequested"], 99);

    const Json report = bodyOf(call(port(), "GET", "/mgmt-api/productInfo"));
    Json llama;
    for (const Json& component : report["components"])
        if (component["id"] == "llama_cpp") llama = component;
    bool listed = false;
    for (const Json& device : llama["devices"]) listed = listed || device.get<std::string>().rfind(kDevice + ": ", 0) == 0;
    EXPECT_TRUE(listed) << llama.dump();
}

TEST_F(VulkanOffload, GreedyAnswersAreThoseOfTheCpu) {
    server_.addInstance("gpu-scripted", "scripted", {{"n_gpu_layers", 99}});
    server_.addInstance("gpu-random", "random", {{"n_gpu_layers", 99}, {"n_predict", 32}});
    server_.addInstance("cpu-random", "random", {{"n_gpu_layers", 0}, {"n_predict", 32}});
    start();

    EXPECT_EQ(answerText(port(), "gpu-scripted", "s", "Hi"), kScript);
    // Random weights: every layer computes, on the device and on the processor alike.
    const std::string onDevice = answerText(port(), "gpu-random", "r", "Tell me a story");
    EXPECT_FALSE(onDevice.empty());
    EXPECT_EQ(onDevice, answerText(port(), "cpu-random", "r", "Tell me a story"));
    EXPECT_EQ(layerDevices(modelSpec(port(), "gpu-random")), (std::vector<std::string>{kDevice, kDevice}));
    EXPECT_EQ(layerDevices(modelSpec(port(), "cpu-random")), (std::vector<std::string>{"CPU", "CPU"}));
}

// llama.cpp names the buffer of each KV cache it creates (the library's lines are logged in
// developer mode).
class VulkanOffloadLogged : public VulkanOffload {
protected:
    VulkanOffloadLogged() : VulkanOffload({"--developer"}) {}
};

TEST_F(VulkanOffloadLogged, TheKvCacheFollowsOffloadKv) {
    server_.addInstance("kv-device", "scripted", {{"n_gpu_layers", 99}, {"offload_kv", true}});
    server_.addInstance("kv-host", "scripted", {{"n_gpu_layers", 99}, {"offload_kv", false}});
    start();
    const std::string onDevice = kDevice + " KV buffer size";
    const std::string onHost = "CPU KV buffer size";

    ASSERT_EQ(startInstance(port(), "kv-device")["status"], "started");
    EXPECT_EQ(countOf(server_.process().log(), onDevice), 1u) << server_.process().log();
    EXPECT_EQ(countOf(server_.process().log(), onHost), 0u);

    ASSERT_EQ(startInstance(port(), "kv-host")["status"], "started");
    EXPECT_EQ(countOf(server_.process().log(), onDevice), 1u);
    EXPECT_EQ(countOf(server_.process().log(), onHost), 1u) << server_.process().log();
    EXPECT_EQ(layerDevices(modelSpec(port(), "kv-host")), (std::vector<std::string>{kDevice, kDevice}));
    EXPECT_EQ(answerText(port(), "kv-host", "s", "Hi"), kScript);
}

// llama.cpp counts the output layer as the first of "n_gpu_layers", then the blocks from the last
// one down; the placement and the GPU layer count describe the blocks.
TEST_F(VulkanOffloadLogged, GpuLayersTakeTheOutputLayerThenTheBlocksFromTheLast) {
    struct Case {
        int gpuLayers;
        std::vector<std::string> placement;
        int gpuBlocks;
    };
    const Case cases[] = {{1, {"CPU", "CPU"}, 0}, {2, {"CPU", kDevice}, 1}, {3, {kDevice, kDevice}, 2}};
    for (const Case& c : cases) server_.addInstance("gpu" + std::to_string(c.gpuLayers), "scripted", {{"n_gpu_layers", c.gpuLayers}});
    start();
    for (const Case& c : cases) {
        const std::string id = "gpu" + std::to_string(c.gpuLayers);
        SCOPED_TRACE(id);
        ASSERT_EQ(startInstance(port(), id)["status"], "started");
        EXPECT_EQ(countOf(server_.process().log(), "offloaded " + std::to_string(c.gpuLayers) + "/3 layers to GPU"), 1u);
        EXPECT_EQ(layerDevices(modelSpec(port(), id)), c.placement);
        for (int layer : {0, 1}) {
            for (const Json& tensor : layerTensors(port(), id, layer))
                EXPECT_EQ(tensor["device"], c.placement[static_cast<size_t>(layer)]) << tensor.dump();
        }
        const Json entry = systemStatusEntry(port(), id);
        EXPECT_EQ(entry["gpuLayersActual"], c.gpuBlocks) << entry.dump();
        EXPECT_EQ(entry["gpuLayersRequested"], c.gpuLayers);
        EXPECT_EQ(answerText(port(), id, "s", "Hi"), kScript);
    }
}

// The backend takes no buffer larger than GGML_VK_FORCE_MAX_BUFFER_SIZE, which stands in here
// for a device too small for the model: 512 KiB holds any one tensor of the eight-block model
// (and any operation on it), but not its 1.2 MiB of layer weights. The load fails as a load
// fails on a GPU without room, and the server goes on.
TEST(VulkanOffloadLimits, AModelTheDeviceCannotHoldFailsToLoadAndTheServerGoesOn) {
    ServerProcess::Options options;
    options.args = {"--verbose"};
    options.env = {{"GGML_VK_FORCE_MAX_BUFFER_SIZE", "524288"}};
    ChatServer server(options);
    server.addModel("scripted", "qwen3-scripted-8-blocks.gguf");
    server.addInstance("too-big", "scripted", {{"n_gpu_layers", 99}});
    ASSERT_TRUE(server.start()) << server.process().log();
    const int port = server.port();

    for (int attempt = 0; attempt < 2; ++attempt) {
        SCOPED_TRACE(attempt);
        const HttpReply failed = call(port, "POST", "/mgmt-api/nuvik/too-big/start");
        EXPECT_EQ(failed.status, 500);
        EXPECT_EQ(failed.body, mgmt::errorBody("start_failed", "failed to load model: models/scripted/qwen3-scripted-8-blocks.gguf"));
    }
    EXPECT_EQ(modelSpec(port, "too-big"), Json::parse(R"({"is_loaded":false,"nuvikId":"too-big"})"));
    const Json entry = systemStatusEntry(port, "too-big");
    EXPECT_EQ(entry["isLoaded"], false) << entry.dump();
    EXPECT_FALSE(entry.contains("gpuLayersActual"));

    EXPECT_EQ(shutDown(server.process()), 0) << server.process().log();
}

// No visible device (an empty list): the model loads on the processor, and the log says why.
TEST(VulkanOffloadWithoutDevice, TheModelLoadsOnTheCpuWithAWarning) {
    EnvOverride noDevice("GGML_VK_VISIBLE_DEVICES", std::string());
    ChatServer server;
    server.addModel("scripted", "qwen3-scripted.gguf");
    server.addInstance("gpu", "scripted", {{"n_gpu_layers", 99}});
    server.addInstance("cpu", "scripted", {{"n_gpu_layers", 0}});
    ASSERT_TRUE(server.start()) << server.process().log();
    const std::string warning = "\x1b[1;33m[NuvikEngine] 사용할 수 있는 Vulkan 장치가 없어 모든 레이어를 CPU에 로드합니다 (n_gpu_layers=99)";

    ASSERT_EQ(startInstance(server.port(), "gpu")["status"], "started");
    EXPECT_EQ(countOf(server.process().log(), warning), 1u) << server.process().log();
    EXPECT_EQ(layerDevices(modelSpec(server.port(), "gpu")), (std::vector<std::string>{"CPU", "CPU"}));
    EXPECT_EQ(systemStatusEntry(server.port(), "gpu")["gpuLayersActual"], 0);
    EXPECT_EQ(answerText(server.port(), "gpu", "s", "Hi"), kScript);

    // Asked for no GPU layer: nothing to warn about.
    ASSERT_EQ(startInstance(server.port(), "cpu")["status"], "started");
    EXPECT_EQ(countOf(server.process().log(), "사용할 수 있는 Vulkan 장치가 없어"), 1u);
}

// A server whose engine has computed on the device still ends with 0 when asked to, and the
// backend reports no error on the way.
TEST_F(VulkanOffload, TheProcessEndsCleanlyWithAnEngineOnTheDevice) {
    server_.addInstance("gpu", "scripted", {{"n_gpu_layers", 99}});
    start();
    EXPECT_EQ(answerText(port(), "gpu", "s", "Hi"), kScript);
    ASSERT_EQ(layerDevices(modelSpec(port(), "gpu")), (std::vector<std::string>{kDevice, kDevice}));
    EXPECT_EQ(shutDown(server_.process()), 0) << server_.process().log();
    EXPECT_EQ(server_.process().stderrText().find("ggml_vulkan: Error"), std::string::npos) << server_.process().stderrText();
}

}  // namespace
}  // namespace ostrel::test::vulkan
