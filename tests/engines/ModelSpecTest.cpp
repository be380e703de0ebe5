// ModelSpec, GGUF metadata and tensor inspection.
#include <gguf.h>
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "LlamaTestSupport.h"
#include "server/engines/LlamaBackend.h"
#include "server/engines/LlamaModelSpec.h"
#include "server/engines/TensorInspector.h"

namespace ostrel {
namespace {

using test::modelConfig;
using test::RecordingLlamaEngine;

// An unloaded engine still answers both inspection calls instead of failing. The empty form isn't
// all zeros: the rope scale rests at 1 and the token ids at -1, because 0 is a valid token id.
TEST(ModelSpec, UnloadedEngineGivesTheEmptyForm) {
    test::quietLibraries();
    RecordingLlamaEngine engine;
    ModelSpec spec = engine.modelSpec();
    EXPECT_FALSE(spec.isLoaded);
    EXPECT_EQ(spec.nLayer, 0);
    EXPECT_EQ(spec.ropeType, "");
    EXPECT_EQ(spec.ropeFreqScaleTrain, 1.0f);
    EXPECT_EQ(spec.bosToken, -1);
    EXPECT_EQ(spec.sepToken, -1);
    EXPECT_EQ(spec.nGpuLayersRequested, 0);
    EXPECT_TRUE(spec.layerPlacement.empty());
    EXPECT_TRUE(spec.ggufMetadata.empty());
    EXPECT_TRUE(engine.layerTensors(0).empty());
}

TEST(ModelSpec, LoadedModelFromTheLibrary) {
    test::quietLibraries();
    RecordingLlamaEngine engine;
    ModelLoadConfig config = modelConfig("qwen3-random.gguf");
    // More layers are requested than the model's two. The spec must report the request as given,
    // 7, while the placement below shows where the layers really went.
    config.nGpuLayers = 7;
    engine.loadModel(config);
    ModelSpec spec = engine.modelSpec();
    const llama_vocab* vocab = llama_model_get_vocab(engine.model());

    EXPECT_TRUE(spec.isLoaded);
    EXPECT_EQ(spec.nLayer, 2);
    EXPECT_EQ(spec.nEmbd, 64);
    EXPECT_EQ(spec.nHead, 4);
    EXPECT_EQ(spec.nHeadKv, 2);
    // Values that belong to the fixture are written out as numbers. Those the library can report
    // itself are compared with a direct library call, so a regenerated fixture doesn't break them.
    EXPECT_EQ(spec.nCtxTrain, llama_model_n_ctx_train(engine.model()));
    EXPECT_EQ(spec.ropeType, "neox");
    EXPECT_FALSE(spec.isRecurrent);
    EXPECT_FALSE(spec.hasEncoder);
    EXPECT_TRUE(spec.hasDecoder);
    EXPECT_EQ(spec.nParams, llama_model_n_params(engine.model()));
    EXPECT_EQ(spec.modelSizeBytes, llama_model_size(engine.model()));
    EXPECT_EQ(spec.ftype, std::to_string(static_cast<int>(llama_model_ftype(engine.model()))));
    EXPECT_FALSE(spec.desc.empty());
    EXPECT_LT(spec.desc.size(), 128u);
    EXPECT_EQ(spec.nVocab, llama_vocab_n_tokens(vocab));
    EXPECT_EQ(spec.vocabType, "BPE");
    EXPECT_EQ(spec.eosToken, llama_vocab_eos(vocab));
    EXPECT_EQ(spec.eotToken, llama_vocab_eot(vocab));
    EXPECT_EQ(spec.nGpuLayersRequested, 7);

    // The project's build of the library describes each tensor: every layer is on the CPU.
    ASSERT_TRUE(tensorInspector().available());
    ASSERT_EQ(spec.layerPlacement.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(spec.layerPlacement[i].index, static_cast<int32_t>(i));
        EXPECT_EQ(spec.layerPlacement[i].device, "CPU");
    }

    // The entries must follow the library's own index order, one for each key. The loop relies on
    // this when it compares entry i with the key at index i.
    ASSERT_EQ(static_cast<int32_t>(spec.ggufMetadata.size()), llama_model_meta_count(engine.model()));
    char key[256];
    for (size_t i = 0; i < spec.ggufMetadata.size(); ++i) {
        llama_model_meta_key_by_index(engine.model(), static_cast<int32_t>(i), key, sizeof key);
        EXPECT_EQ(spec.ggufMetadata[i].key, key);
        if (spec.ggufMetadata[i].key == "general.architecture") {
            EXPECT_EQ(spec.ggufMetadata[i].value, "qwen3");
        }
    }
}

// A tensor as the model file declares it.
struct FileTensor {
    std::string type;
    std::array<int64_t, 4> shape{};
    int64_t bytes = 0;
};

// Every tensor of a GGUF file by name, read with the format's own reader.
std::map<std::string, FileTensor> tensorsOfFile(const std::string& path) {
    ggml_context* meta = nullptr;
    // The first parameter stops the reader from allocating tensor data, so only the declarations
    // are loaded. The second has it create a ggml context in meta, from which the shapes are read
    // below.
    gguf_context* gguf = gguf_init_from_file(path.c_str(), gguf_init_params{true, &meta});
    std::map<std::string, FileTensor> tensors;
    // An unreadable file gives an empty map, which the caller must check for, or its comparison
    // would have nothing to compare.
    if (gguf == nullptr) return tensors;
    for (int64_t i = 0; i < gguf_get_n_tensors(gguf); ++i) {
        const char* name = gguf_get_tensor_name(gguf, i);
        FileTensor& tensor = tensors[name];
        tensor.type = ggml_type_name(gguf_get_tensor_type(gguf, i));
        const ggml_tensor* shape = ggml_get_tensor(meta, name);
        // ggml fills unused dimensions with 1, so all four entries are meaningful whatever the
        // rank of the tensor.
        for (size_t d = 0; d < 4; ++d) tensor.shape[d] = shape->ne[d];
        tensor.bytes = static_cast<int64_t>(gguf_get_tensor_size(gguf, i));
    }
    // The two contexts are released separately. Nothing in the map points into them: names and
    // type names were copied into strings, shapes and sizes by value.
    gguf_free(gguf);
    ggml_free(meta);
    return tensors;
}

// While alive, the engines see a library without the two inspector exports.
struct WithoutInspectorExports {
    // The inspector is shared state outside any engine, so the swap affects every engine until the
    // destructor puts the library's own exports back. An early return from a failed assertion
    // restores it too.
    WithoutInspectorExports() { setTensorInspector(TensorInspector{}); }
    ~WithoutInspectorExports() { useLibraryTensorInspector(); }
};

TEST(ModelSpec, LayerTensorsOfTheTinyModelMatchItsFile) {
    test::quietLibraries();
    RecordingLlamaEngine engine;
    const ModelLoadConfig config = modelConfig("qwen3-random.gguf");
    engine.loadModel(config);
    const std::map<std::string, FileTensor> file = tensorsOfFile(config.modelPath);
    ASSERT_FALSE(file.empty());
    int64_t fileBytes = 0;
    for (const auto& [name, tensor] : file) fileBytes += tensor.bytes;

    // Layers 0 and 1, then the tensors of no layer: together every tensor of the file once.
    size_t listed = 0;
    int64_t listedBytes = 0;
    // Layer -1 asks for the tensors outside the numbered blocks, such as the token embedding.
    for (int32_t layer : {0, 1, -1}) {
        const std::vector<TensorInfo> tensors = engine.layerTensors(layer);
        EXPECT_FALSE(tensors.empty()) << layer;
        const std::string prefix = "blk." + std::to_string(layer) + ".";
        for (const TensorInfo& tensor : tensors) {
            SCOPED_TRACE(tensor.name);
            // For layer 1 the name must begin with "blk.1.", where the closing dot keeps out
            // "blk.10.". For layer -1 the test is reversed: the name must not begin with "blk." at
            // all, and the prefix built above goes unused.
            EXPECT_EQ(tensor.name.rfind(layer < 0 ? "blk." : prefix, 0) == 0, layer >= 0);
            auto declared = file.find(tensor.name);
            // This has to be an assertion that stops the test, because the next lines dereference
            // the iterator.
            ASSERT_NE(declared, file.end());
            EXPECT_EQ(tensor.type, declared->second.type);
            EXPECT_EQ(tensor.shape, declared->second.shape);
            EXPECT_EQ(tensor.byteSize, declared->second.bytes);
            EXPECT_EQ(tensor.device, "CPU");
            EXPECT_TRUE(tensor.hostAccessible);
            ++listed;
            listedBytes += tensor.byteSize;
        }
    }
    // The loop only proves that each listed tensor exists in the file. The totals add the other
    // direction: a tensor left out, or one listed twice, changes the count and the byte sum.
    EXPECT_EQ(listed, file.size());
    EXPECT_EQ(listedBytes, fileBytes);

    // The model has layers 0 and 1, so 2 is the first index past the end. Such an index gives an
    // empty list, not an error.
    for (int32_t beyond : {2, 99}) EXPECT_TRUE(engine.layerTensors(beyond).empty()) << beyond;
}

TEST(ModelSpec, LibraryWithoutTheInspectorExports) {
    test::quietLibraries();
    RecordingLlamaEngine engine;
    engine.loadModel(modelConfig("qwen3-random.gguf"));
    // The exports disappear after the model was loaded. That layer 0 then lists no tensors shows
    // that the engine consults the inspector at each request and not just at load time.
    WithoutInspectorExports absent;
    ASSERT_FALSE(tensorInspector().available());

    // The project's library build has only the CPU backend: an unplaced layer can only be there.
    ASSERT_FALSE(hasGpuBackendDevice());
    ModelSpec spec = engine.modelSpec();
    ASSERT_EQ(spec.layerPlacement.size(), 2u);
    for (const LayerPlacement& layer : spec.layerPlacement) EXPECT_EQ(layer.device, "CPU") << layer.index;
    EXPECT_EQ(countLayerDevices(spec.layerPlacement).gpu, 0);
    EXPECT_TRUE(engine.layerTensors(0).empty());

    // With a GPU device the same layers are unknown, and not GPU layers.
    ModelSpec withGpu = describeLlamaModel(engine.model(), 0, tensorInspector(), true);
    // The last argument above claims a GPU device that this build doesn't have, so the other
    // branch can be tested without one. The number of layers comes from the model and stays 2.
    ASSERT_EQ(withGpu.layerPlacement.size(), 2u);
    for (const LayerPlacement& layer : withGpu.layerPlacement) EXPECT_EQ(layer.device, "UNKNOWN") << layer.index;
    const LayerDeviceCounts counts = countLayerDevices(withGpu.layerPlacement);
    EXPECT_EQ(counts.gpu, 0);
    EXPECT_EQ(counts.unknown, 2);
}

TEST(ModelSpec, LayerDeviceCounts) {
    std::vector<LayerPlacement> placement;
    for (const char* device : {"CPU", "CUDA0", "MIXED", "UNKNOWN", "Vulkan1", "CPU", "UNKNOWN"})
        placement.push_back(LayerPlacement{static_cast<int32_t>(placement.size()), device});
    const LayerDeviceCounts counts = countLayerDevices(placement);
    // Whatever is neither "CPU" nor "UNKNOWN" counts as GPU: CUDA0, MIXED and Vulkan1 make 3. The
    // two CPU layers appear in neither count.
    EXPECT_EQ(counts.gpu, 3);
    EXPECT_EQ(counts.unknown, 2);
}

TEST(ModelSpec, MetadataValuesAreCutToWholeCharacters) {
    test::quietLibraries();
    RecordingLlamaEngine engine;
    engine.loadModel(modelConfig("qwen3-long-meta.gguf"));
    ModelSpec spec = engine.modelSpec();
    // Both strings start empty, so a key missing from the metadata fails the comparisons below.
    std::string longValue, korean;
    for (const MetadataEntry& entry : spec.ggufMetadata) {
        if (entry.key == "ostrel.test.long") longValue = entry.value;
        if (entry.key == "ostrel.test.korean") korean = entry.value;
    }
    // The comparison is exact, so even one leftover byte of a cut character after the last 'a'
    // would fail it. The short Korean value, 15 bytes in UTF-8, must come through whole.
    EXPECT_EQ(longValue, std::string(1022, 'a'));
    EXPECT_EQ(korean, "안녕하세요");
}

TEST(ModelSpec, ClippedLibraryText) {
    const char text[] = "ab\xed\x95\x9c";  // "ab" + one three-byte character
    // The arguments are the text, the length the library reported and the buffer size, one byte of
    // which is kept for the terminator. Here all 5 bytes fit into 15.
    EXPECT_EQ(clippedLibraryText(text, 5, 16), "ab\xed\x95\x9c");
    EXPECT_EQ(clippedLibraryText(text, 5, 5), "ab");   // at most 4 bytes: the character is cut
    EXPECT_EQ(clippedLibraryText(text, 99, 4), "ab");  // the reported length exceeds the buffer
    EXPECT_EQ(clippedLibraryText(text, 0, 16), "");
    // A negative length, the library's way of reporting failure, is treated like an empty text.
    EXPECT_EQ(clippedLibraryText(text, -1, 16), "");
    // The byte fits the buffer but can't begin a UTF-8 character, so it is dropped.
    EXPECT_EQ(clippedLibraryText("\xff", 1, 4), "");
}

TEST(ModelSpec, TypeNames) {
    EXPECT_STREQ(ropeTypeName(-1), "none");
    EXPECT_STREQ(ropeTypeName(0), "norm");
    EXPECT_STREQ(ropeTypeName(2), "neox");
    EXPECT_STREQ(ropeTypeName(8), "mrope");
    EXPECT_STREQ(ropeTypeName(24), "vision");
    // A number without a name of its own gives "unknown", never a null pointer here.
    EXPECT_STREQ(ropeTypeName(40), "unknown");
    // The position in the array is the library's number for the type, so the order matters.
    const char* vocab[] = {"none", "SPM", "BPE", "WPM", "UGM", "RWKV", "unknown"};
    for (int32_t i = 0; i < 7; ++i) EXPECT_STREQ(vocabTypeName(i), vocab[i]);
}

// Fake inspector exports over a fixed table of tensors.
struct FakeTensor {
    int32_t layer;
    const char* name;
    const char* device;  // null: no valid device
    // When false, fakeInfo reports failure for this row.
    bool describable;
    int64_t bytes;
};

const std::vector<FakeTensor>& fakeTensors() {
    // A row's position is its tensor index, and fakeInfo derives the shape from it. Inserting or
    // moving rows therefore changes the shapes that the tests expect.
    static const std::vector<FakeTensor> tensors = {
        {0, "blk.0.attn_q.weight", "CUDA0", true, 100},
        {0, "blk.0.ffn_up.weight", "CUDA0", true, 200},
        {1, "blk.1.attn_q.weight", "CPU", true, 300},
        {1, "blk.1.ffn_up.weight", "CUDA0", true, 400},
        {-1, "token_embd.weight", "CPU", true, 500},
        {2, "blk.2.undescribed", "CUDA0", false, 600},
        {3, "blk.3.attn_q.weight", nullptr, true, 700},
        {5, nullptr, "CUDA1", true, 800},  // a name that fills its whole field
    };
    return tensors;
}

bool recordWasZeroed = true;

int64_t fakeCount(const llama_model*) {
    return static_cast<int64_t>(fakeTensors().size());
}

int32_t fakeInfo(const llama_model*, int64_t index, InspectorTensorRecord* record) {
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(record);
    // The whole record is checked byte by byte before anything is written. The flag can only go
    // from true to false, so one dirty record is remembered across later calls.
    for (size_t i = 0; i < sizeof *record; ++i) recordWasZeroed = recordWasZeroed && bytes[i] == 0;
    const FakeTensor& tensor = fakeTensors().at(static_cast<size_t>(index));
    if (!tensor.describable) return 0;
    if (tensor.name != nullptr) {
        std::strcpy(record->name, tensor.name);
    } else {
        // This leaves no terminator in the field, so a reader that doesn't stop at the field's
        // size would run on into the next member.
        std::memset(record->name, 'n', sizeof record->name);
    }
    record->layer = tensor.layer;
    std::strcpy(record->typeName, "f32");
    for (int i = 0; i < 4; ++i) record->shape[i] = index + i;
    record->byteSize = tensor.bytes;
    std::memset(record->deviceName, 0, sizeof record->deviceName);
    if (tensor.device != nullptr) {
        std::strcpy(record->deviceName, tensor.device);
        record->deviceValid = 1;
    } else {
        // deviceValid keeps the caller's zero here, so the name must be ignored. Layer 3 has to
        // come out as "UNKNOWN", not "stale".
        std::strcpy(record->deviceName, "stale");
    }
    record->hostAccessible = tensor.layer < 0 ? 1 : 0;
    return 1;
}

class FakeInspector : public ::testing::Test {
protected:
    void SetUp() override {
        // The flag outlives a single test, so each one has to start it afresh.
        recordWasZeroed = true;
        setTensorInspector(TensorInspector{fakeCount, fakeInfo});
    }
    void TearDown() override { useLibraryTensorInspector(); }

    // A non-null placeholder, not a model: the fakes ignore the pointer, and it must not reach a
    // real library call.
    const llama_model* anyModel = reinterpret_cast<const llama_model*>(&recordWasZeroed);
};

TEST_F(FakeInspector, LayerPlacementFromTheTensors) {
    // Layers 2, 4 and 6 have no described tensor and layer 3 one without a device: unplaced,
    // which without a GPU device can only mean the CPU.
    struct Case {
        bool libraryHasGpu;
        std::vector<std::string> devices;
    };
    for (const Case& c : {Case{true, {"CUDA0", "MIXED", "UNKNOWN", "UNKNOWN", "UNKNOWN", "CUDA1", "UNKNOWN"}},
                          Case{false, {"CUDA0", "MIXED", "CPU", "CPU", "CPU", "CUDA1", "CPU"}}}) {
        // Asking for 7 layers gives 7 entries, even for layers without tensors. Layer 0 has both
        // tensors on CUDA0, while layer 1 has one on the CPU and one on CUDA0 and becomes "MIXED".
        // The embedding, at layer -1, affects none of them.
        std::vector<LayerPlacement> placement = inspectLayerPlacement(tensorInspector(), anyModel, 7, c.libraryHasGpu);
        std::vector<std::string> devices;
        for (const LayerPlacement& layer : placement) devices.push_back(layer.device);
        EXPECT_EQ(devices, c.devices) << c.libraryHasGpu;
        EXPECT_EQ(placement[6].index, 6);
    }
    EXPECT_TRUE(recordWasZeroed);
}

TEST_F(FakeInspector, TensorsOfALayer) {
    std::vector<TensorInfo> layer1 = inspectLayerTensors(tensorInspector(), anyModel, 1);
    ASSERT_EQ(layer1.size(), 2u);
    EXPECT_EQ(layer1[0].name, "blk.1.attn_q.weight");
    EXPECT_EQ(layer1[0].type, "f32");
    // The tensor is at index 2 of the table, so the fake gives it the shape 2, 2+1, 2+2, 2+3.
    EXPECT_EQ(layer1[0].shape, (std::array<int64_t, 4>{2, 3, 4, 5}));
    EXPECT_EQ(layer1[0].byteSize, 300);
    EXPECT_EQ(layer1[0].device, "CPU");
    EXPECT_FALSE(layer1[0].hostAccessible);
    EXPECT_EQ(layer1[1].device, "CUDA0");

    std::vector<TensorInfo> none = inspectLayerTensors(tensorInspector(), anyModel, -1);
    ASSERT_EQ(none.size(), 1u);
    EXPECT_EQ(none[0].name, "token_embd.weight");
    EXPECT_TRUE(none[0].hostAccessible);

    std::vector<TensorInfo> layer3 = inspectLayerTensors(tensorInspector(), anyModel, 3);
    ASSERT_EQ(layer3.size(), 1u);
    EXPECT_EQ(layer3[0].device, "UNKNOWN");

    std::vector<TensorInfo> layer5 = inspectLayerTensors(tensorInspector(), anyModel, 5);
    ASSERT_EQ(layer5.size(), 1u);
    // The name fills all 256 bytes of its field and must be kept whole, without reading past the
    // end.
    EXPECT_EQ(layer5[0].name, std::string(256, 'n'));

    EXPECT_TRUE(inspectLayerTensors(tensorInspector(), anyModel, 2).empty());   // cannot be described
    EXPECT_TRUE(inspectLayerTensors(tensorInspector(), anyModel, 99).empty());  // beyond the last layer
}

TEST_F(FakeInspector, EngineAnswersThroughTheInspector) {
    test::quietLibraries();
    RecordingLlamaEngine engine;
    EXPECT_TRUE(engine.layerTensors(0).empty());  // no model: nothing to inspect
    engine.loadModel(modelConfig("qwen3-random.gguf"));
    ModelSpec spec = engine.modelSpec();
    // The layer count comes from the real two-layer model and the devices from the fake table, so
    // its rows for layers 2, 3 and 5 don't show up here.
    ASSERT_EQ(spec.layerPlacement.size(), 2u);
    EXPECT_EQ(spec.layerPlacement[0].device, "CUDA0");
    EXPECT_EQ(spec.layerPlacement[1].device, "MIXED");
    EXPECT_EQ(engine.layerTensors(0).size(), 2u);
    EXPECT_TRUE(engine.layerTensors(42).empty());
}

}  // namespace
}  // namespace ostrel
