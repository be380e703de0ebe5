// Model loading, context creation, tokenizing and chunked decoding on the generated models.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "LlamaTestSupport.h"
#include "server/engines/LlamaDecode.h"
#include "support/NuvikExceptionCode.h"

namespace ostrel {
namespace {

using test::modelConfig;
using test::RecordingLlamaEngine;
using test::smallContext;
namespace fs = std::filesystem;

using test::codeOf;

// One engine with the random model loaded, shared by the tests that only read from it.
class LoadedModel : public ::testing::Test {
protected:
    // Runs once before the first test of the suite, so the model is loaded a single time. Tests on
    // this fixture must leave the engine as they found it.
    static void SetUpTestSuite() {
        test::quietLibraries();
        engine_ = std::make_unique<RecordingLlamaEngine>();
        engine_->loadModel(modelConfig("qwen3-random.gguf"));
    }
    // Releases the model as soon as the suite ends instead of leaving it to the destruction of
    // statics at process exit.
    static void TearDownTestSuite() { engine_.reset(); }

    // Static because gtest builds a new fixture object for each test, while the loaded model has
    // to outlive them all.
    static std::unique_ptr<RecordingLlamaEngine> engine_;
};

std::unique_ptr<RecordingLlamaEngine> LoadedModel::engine_;

TEST_F(LoadedModel, TokenizesAndDetokenizes) {
    // Empty text gives no tokens even with both flags set, so callers must cope with an empty
    // vector.
    EXPECT_TRUE(engine_->tokenizeText("", true, true).empty());
    EXPECT_TRUE(engine_->tokenizePrompt("", {}).empty());

    // A Hangul syllable takes three bytes in UTF-8 and may be split between tokens. Single pieces
    // therefore need not be valid text, and only the joined bytes are compared with the input.
    const std::string text = "Hello world, 안녕하세요!";
    std::vector<int32_t> tokens = engine_->tokenizeText(text, false, false);
    ASSERT_FALSE(tokens.empty());
    std::string joined;
    for (int32_t token : tokens) joined += engine_->tokenToPiece(token);
    EXPECT_EQ(joined, text);

    // The callback must see each token once and in order. The sizes are asserted first because the
    // loop below indexes both vectors with the same i.
    std::vector<std::pair<int32_t, std::string>> seen;
    std::vector<int32_t> prompt = engine_->tokenizePrompt(
        "<|im_start|>user\nhi<|im_end|>", [&](int32_t id, const std::string& piece) { seen.emplace_back(id, piece); });
    ASSERT_EQ(seen.size(), prompt.size());
    std::string pieces;
    for (size_t i = 0; i < prompt.size(); ++i) {
        EXPECT_EQ(seen[i].first, prompt[i]);
        pieces += seen[i].second;
    }
    // The two markers come back as text too, so the pieces given to the callback rebuild the whole
    // prompt, control tokens included.
    EXPECT_EQ(pieces, "<|im_start|>user\nhi<|im_end|>");
}

TEST_F(LoadedModel, SpecialTokenTextIsParsedOnlyWhenAsked) {
    // The last argument decides how a marker is read: set, the ten characters become one control
    // token; clear, the same characters are split like ordinary text into several tokens.
    EXPECT_EQ(engine_->tokenizeText("<|im_end|>", false, true).size(), 1u);
    EXPECT_GT(engine_->tokenizeText("<|im_end|>", false, false).size(), 1u);
}

TEST_F(LoadedModel, PiecesAndMetadata) {
    EXPECT_EQ(engine_->metaString("general.architecture"), "qwen3");
    // An unknown key gives an empty string, not an exception, so a caller cannot tell a missing
    // key from an empty value.
    EXPECT_EQ(engine_->metaString("no.such.key"), "");
    // Valid ids run from 0 to nVocab - 1. The checks take the nearest id outside on either side,
    // -1 and nVocab, which give an empty piece, and then the last valid one.
    const int32_t nVocab = llama_vocab_n_tokens(llama_model_get_vocab(engine_->model()));
    EXPECT_EQ(engine_->tokenToPiece(-1), "");
    EXPECT_EQ(engine_->tokenToPiece(nVocab), "");
    EXPECT_NE(engine_->tokenToPiece(nVocab - 1), "");
}

TEST_F(LoadedModel, SecondLoadOnlyWarns) {
    ModelLoadConfig other = modelConfig("qwen3-scripted.gguf");
    // Loading this path would fail with code 5, as MissingModelFile shows. No exception and an
    // unchanged modelPath together prove that the second call leaves both the model and the stored
    // configuration alone.
    other.modelPath = "/nonexistent/model.gguf";
    EXPECT_NO_THROW(engine_->loadModel(other));
    EXPECT_TRUE(engine_->hasModel());
    EXPECT_EQ(engine_->loadConfig().modelPath, test::testModel("qwen3-random.gguf").string());
}

TEST(LlamaEngine, NothingBeforeTheModel) {
    test::quietLibraries();
    RecordingLlamaEngine engine;
    std::string message;
    // Code 1 is the shared answer of the throwing calls when there is no model; the queries
    // further down return zeros, empty strings or false instead.
    EXPECT_EQ(codeOf([&] { engine.initContext(smallContext()); }, &message), 1);
    EXPECT_EQ(message, "model is not loaded");
    EXPECT_EQ(codeOf([&] { engine.tokenizeText("x", true, true); }), 1);
    EXPECT_EQ(codeOf([&] { engine.tokenizePrompt("x", {}); }), 1);
    // Status can be asked for at any stage of the lifecycle, so it reports zeros here rather than
    // throwing.
    ContextStatus status = engine.contextStatus();
    EXPECT_EQ(status.nCtx, 0);
    EXPECT_EQ(status.nPast, 0);
    EXPECT_EQ(status.cellsUsed, 0);
    EXPECT_EQ(status.stateBytes, 0);
    EXPECT_EQ(engine.tokenToPiece(1), "");
    EXPECT_EQ(engine.metaString("general.architecture"), "");
    EXPECT_FALSE(engine.supportsImageInput());
    // Unloading with nothing loaded has to be harmless, so cleanup code may call it without
    // checking first.
    EXPECT_NO_THROW(engine.unloadModel());
}

TEST(LlamaEngine, ContextLifecycle) {
    test::quietLibraries();
    RecordingLlamaEngine engine;
    engine.loadModel(modelConfig("qwen3-random.gguf"));
    // Loading the model does not create a context; nCtx stays 0 until initContext runs.
    EXPECT_EQ(engine.contextStatus().nCtx, 0);

    engine.initContext(smallContext(256));
    // Each hook runs once per initContext: adjustContextParams while the parameters can still be
    // changed, onContextReady once the context exists.
    EXPECT_EQ(engine.adjustCalls, 1);
    EXPECT_EQ(engine.readyCalls, 1);
    ContextStatus status = engine.contextStatus();
    EXPECT_EQ(status.nCtx, 256);
    EXPECT_EQ(status.nPast, 0);
    EXPECT_EQ(status.cellsUsed, 0);
    // The saved state has a size even before the first token is decoded.
    EXPECT_GT(status.stateBytes, 0);

    std::vector<int32_t> tokens = engine.tokenizeText("one two three four five", false, false);
    // past() hands out a reference to the engine's own counter, so the decode both starts at that
    // position and moves it forward. A return of 0 means success.
    ASSERT_EQ(decodeInChunks(engine.context(), tokens.data(), tokens.size(), 64, engine.past()), 0);
    status = engine.contextStatus();
    // The engine's counter and the cells in use must agree after a decode; if they drifted apart,
    // the next tokens would get wrong positions.
    EXPECT_EQ(status.nPast, static_cast<int32_t>(tokens.size()));
    EXPECT_EQ(status.cellsUsed, static_cast<int64_t>(tokens.size()));

    // A second initContext replaces the context through the most derived freeContext.
    engine.initContext(smallContext(512));
    EXPECT_EQ(engine.freeCalls, 2);  // one call found no context yet
    EXPECT_EQ(engine.contextStatus().nCtx, 512);
    // The counter has to be reset along with the context. Left at the old value, it would place
    // the next tokens behind cells that no longer exist.
    EXPECT_EQ(engine.contextStatus().cellsUsed, 0);
    EXPECT_EQ(engine.nPast(), 0);

    // Unloading drops the context as well as the model, and initContext then fails with code 1
    // just as on a fresh engine.
    engine.unloadModel();
    EXPECT_FALSE(engine.hasModel());
    EXPECT_FALSE(engine.hasContext());
    EXPECT_EQ(engine.contextStatus().nCtx, 0);
    EXPECT_EQ(codeOf([&] { engine.initContext(smallContext()); }), 1);
}

TEST(LlamaEngine, ContextSizesComeFromTheSettings) {
    test::quietLibraries();
    RecordingLlamaEngine engine;
    engine.loadModel(modelConfig("qwen3-random.gguf"));
    // The default thread counts are read from the library at run time, so the table does not
    // depend on their actual values.
    const llama_context_params defaults = llama_context_default_params();
    // The first six fields go into the configuration; the want fields are what the created context
    // or its parameters should show.
    struct Case {
        int32_t nCtx, nBatch, nUbatch, nThreads, nThreadsBatch;
        bool offloadKqv;
        uint32_t wantBatch, wantUbatch;
        int32_t wantThreads, wantThreadsBatch;
    };
    // Thread counts of zero or below keep the library's defaults, as rows two and three check. In
    // the last row n_batch becomes min(1024, 256) = 256, and n_ubatch then min(512, 256) = 256.
    const Case cases[] = {
        {256, 64, 32, 2, 3, false, 64, 32, 2, 3},
        {512, 128, 128, 0, 0, true, 128, 128, defaults.n_threads, defaults.n_threads_batch},
        {256, 64, 64, -1, -5, true, 64, 64, defaults.n_threads, defaults.n_threads_batch},
        // The library lowers n_batch to n_ctx for causal models and n_ubatch to n_batch.
        {256, 1024, 512, 1, 1, true, 256, 256, 1, 1},
    };
    // One engine serves every row, since initContext replaces the context left by the row before.
    for (const Case& c : cases) {
        ContextConfig config;
        config.nCtx = c.nCtx;
        config.nBatch = c.nBatch;
        config.nUbatch = c.nUbatch;
        config.nThreads = c.nThreads;
        config.nThreadsBatch = c.nThreadsBatch;
        config.offloadKqv = c.offloadKqv;
        engine.initContext(config);
        // The hook copied these parameters before the library applied its own limits. The last row
        // therefore shows 1024 and 512 here, but 256 for both when the context itself is asked
        // below.
        EXPECT_EQ(engine.adjusted.n_ctx, static_cast<uint32_t>(c.nCtx));
        EXPECT_EQ(engine.adjusted.n_batch, static_cast<uint32_t>(c.nBatch));
        EXPECT_EQ(engine.adjusted.n_ubatch, static_cast<uint32_t>(c.nUbatch));
        EXPECT_EQ(engine.adjusted.n_threads, c.wantThreads);
        EXPECT_EQ(engine.adjusted.n_threads_batch, c.wantThreadsBatch);
        EXPECT_EQ(engine.adjusted.offload_kqv, c.offloadKqv);
        EXPECT_EQ(llama_n_ctx(engine.context()), static_cast<uint32_t>(c.nCtx));
        EXPECT_EQ(llama_n_batch(engine.context()), c.wantBatch);
        EXPECT_EQ(llama_n_ubatch(engine.context()), c.wantUbatch);
        EXPECT_EQ(llama_n_threads(engine.context()), c.wantThreads);
        EXPECT_EQ(engine.contextConfig().nCtx, c.nCtx);
    }
}

TEST(LlamaEngine, ContextSizesTheLibraryCannotTakeAreRefused) {
    test::quietLibraries();
    RecordingLlamaEngine engine;
    engine.loadModel(modelConfig("qwen3-random.gguf"));
    // A working context exists before the first refused size, so the loop also shows that a failed
    // initContext does not leave the old one in place.
    engine.initContext(smallContext());
    // Negative sizes would reach the library as huge unsigned numbers; n_batch 0 stops the
    // process inside the library.
    struct Case {
        int32_t nCtx, nBatch, nUbatch;
    };
    // The last pair shows that n_ubatch 0, which means "take n_batch", does not rescue an n_batch
    // of 0. A size of -1 would turn into 4294967295 as a 32-bit unsigned number.
    for (const Case& c : {Case{-1, 64, 64}, Case{256, -1, 64}, Case{256, 64, -1}, Case{256, 0, 64}, Case{256, 0, 0}}) {
        ContextConfig config = smallContext();
        config.nCtx = c.nCtx;
        config.nBatch = c.nBatch;
        config.nUbatch = c.nUbatch;
        std::string message;
        EXPECT_EQ(codeOf([&] { engine.initContext(config); }, &message), 4) << c.nCtx << " " << c.nBatch;
        EXPECT_EQ(message, "failed to initialize context");
        EXPECT_FALSE(engine.hasContext());
        EXPECT_EQ(engine.contextStatus().nCtx, 0);
        // The model survives the failure, so the caller can try again with other sizes without
        // reloading, as the code after the loop does.
        EXPECT_TRUE(engine.hasModel());
        EXPECT_EQ(engine.contextConfig().nBatch, c.nBatch);  // the new configuration stays stored
    }
    // 0 for n_ctx takes the model's trained length; 0 for n_ubatch takes n_batch.
    ContextConfig config = smallContext();
    config.nCtx = 0;
    config.nUbatch = 0;
    engine.initContext(config);
    // The expected length is asked from the model, while the 64 below is the nBatch that
    // smallContext sets.
    EXPECT_EQ(engine.contextStatus().nCtx, llama_model_n_ctx_train(engine.model()));
    EXPECT_EQ(llama_n_ubatch(engine.context()), 64u);
}

TEST(LlamaEngine, ChunkedDecodingStaysWithinTheContext) {
    test::quietLibraries();
    RecordingLlamaEngine engine;
    engine.loadModel(modelConfig("qwen3-random.gguf"));
    ContextConfig config = smallContext(256);
    config.nBatch = 32;
    config.nUbatch = 16;
    engine.initContext(config);
    llama_context* ctx = engine.context();

    // Only the number of tokens matters here, so one valid id is repeated. 200 of them leave 256 -
    // 200 = 56 free cells for the limits tested below.
    std::vector<int32_t> tokens(200, engine.tokenizeText("a", false, false).at(0));
    // A chunk larger than the context's n_batch is cut down to it instead of stopping the process.
    EXPECT_EQ(decodeBatchLimit(ctx, 1024), 32);
    // With the limit of 32 the 200 tokens go in as six chunks of 32 and one of 8, and the counter
    // ends at their sum.
    ASSERT_EQ(decodeInChunks(ctx, tokens.data(), tokens.size(), 1024, engine.past()), 0);
    EXPECT_EQ(engine.nPast(), 200);
    EXPECT_EQ(engine.contextStatus().cellsUsed, 200);

    std::string message;
    // 200 + 57 = 257 is one more than fits. The total is checked before the first chunk is
    // decoded, so the counter stays at 200 instead of stopping part way.
    EXPECT_EQ(codeOf([&] { decodeInChunks(ctx, tokens.data(), 57, 32, engine.past()); }, &message), 2);
    EXPECT_EQ(message, "prompt tokens (200+57) exceed n_ctx (256)");
    EXPECT_EQ(engine.nPast(), 200);
    // A chunk size of 0 could make no progress through the tokens, so it is refused with a code of
    // its own.
    EXPECT_EQ(codeOf([&] { decodeInChunks(ctx, tokens.data(), 1, 0, engine.past()); }, &message), 3);
    EXPECT_EQ(message, "invalid n_batch value (0)");
    EXPECT_EQ(codeOf([&] { decodeInChunks(nullptr, tokens.data(), 1, 8, engine.past()); }), 6);

    // Exactly full is accepted; one more single token is refused without calling the library.
    ASSERT_EQ(decodeInChunks(ctx, tokens.data(), 56, 7, engine.past()), 0);
    // The 56 tokens went in as eight chunks of 7, and 200 + 56 reaches the limit exactly.
    EXPECT_EQ(engine.nPast(), 256);
    // A full context is reported here by the return value 1, whereas decodeInChunks throws code 2
    // for it. Callers have to handle both forms.
    EXPECT_EQ(decodeOneToken(ctx, tokens[0], engine.past()), 1);
    EXPECT_EQ(engine.nPast(), 256);
    EXPECT_EQ(engine.contextStatus().cellsUsed, 256);
}

TEST(LlamaEngine, OutOfRangeTokensFailTheDecodeWithoutStoppingTheProcess) {
    test::quietLibraries();
    RecordingLlamaEngine engine;
    engine.loadModel(modelConfig("qwen3-random.gguf"));
    engine.initContext(smallContext());
    // 1 << 30 is 1073741824, far beyond the vocabulary. Two small ids stand before it, yet all
    // three share one chunk of 64.
    std::vector<int32_t> tokens = {1, 2, 1 << 30};
    EXPECT_NE(decodeInChunks(engine.context(), tokens.data(), tokens.size(), 64, engine.past()), 0);
    // The counter moves only for a chunk that was decoded, so the two good ids before the bad one
    // do not count.
    EXPECT_EQ(engine.nPast(), 0);
}

// The model properties' "files" map and the one plain-component rule for its names.
class ModelFiles : public ::testing::Test {
protected:
    void SetUp() override { test::quietLibraries(); }

    // modelPath deliberately names a file that does not exist. A load that succeeds with this
    // configuration must have taken its file from the "files" map, resolved against modelDir.
    ModelLoadConfig filesConfig(const Json& files) {
        ModelLoadConfig config;
        config.nGpuLayers = 0;
        config.modelDir = test::testModel("qwen3-random.gguf").parent_path().string();
        config.modelPath = "/nonexistent/fallback.gguf";
        config.modelProperties = Json{{"files", files}};
        return config;
    }
};

TEST_F(ModelFiles, ModelEntryReplacesModelPath) {
    RecordingLlamaEngine engine;
    engine.loadModel(filesConfig(Json{{"model", "qwen3-random.gguf"}}));
    EXPECT_TRUE(engine.hasModel());
    // The stored configuration holds the resolved path, not the fallback that was passed in.
    EXPECT_EQ(engine.loadConfig().modelPath, (test::testModel("qwen3-random.gguf")).string());
}

TEST_F(ModelFiles, ShapesThatKeepModelPath) {
    // In turn: "files" is a string, its entry is a number, the map is empty, and the properties
    // are an array or null. None of them names a file, and none may throw.
    for (const Json& properties : {Json{{"files", "qwen3-random.gguf"}}, Json{{"files", {{"model", 5}}}},
                                   Json{{"files", Json::object()}}, Json::array(), Json()}) {
        ModelLoadConfig config = modelConfig("qwen3-random.gguf");
        config.modelDir = "/nonexistent";
        config.modelProperties = properties;
        // An empty result means "no entry", which tells the caller to keep modelPath; a bad name
        // throws instead.
        EXPECT_EQ(NuvikLlamaEngine::resolveModelFile(config, "model"), "") << properties.dump();
        EXPECT_EQ(NuvikLlamaEngine::resolveModelFile(config, "mmproj"), "") << properties.dump();
    }
    // The same rule seen through loadModel: the number is ignored, and the model loads from
    // modelPath although modelDir does not exist.
    ModelLoadConfig config = modelConfig("qwen3-random.gguf");
    config.modelDir = "/nonexistent";
    config.modelProperties = Json{{"files", {{"model", 5}}}};
    RecordingLlamaEngine engine;
    engine.loadModel(config);
    EXPECT_TRUE(engine.hasModel());
    EXPECT_EQ(engine.loadConfig().modelPath, config.modelPath);
}

TEST_F(ModelFiles, NamesThatAreNotOnePlainComponentAreRefused) {
    // Two dots are refused even inside a name, as in "a..b.gguf". The last entry needs its
    // explicit length of 12, because a plain literal would end at the zero byte after
    // "model.gguf".
    const std::string names[] = {"",        "../qwen3-random.gguf", "sub/qwen3-random.gguf", "sub\\model.gguf",
                                 "a..b.gguf", "..",                 ".",                     "c:model.gguf",
                                 "/etc/passwd", std::string("model.gguf\0x", 12)};
    for (const std::string& name : names) {
        for (const char* role : {"model", "mmproj"}) {
            // The model entry is valid unless the role under test overwrites it, so the error can
            // only come from the refused name.
            Json files = {{"model", "qwen3-random.gguf"}};
            files[role] = name;
            std::string message;
            EXPECT_EQ(codeOf([&] { NuvikLlamaEngine::resolveModelFile(filesConfig(files), role); }, &message), 5)
                << role << " " << name;
            // c_str() cuts the name at an embedded zero byte, so the message for the last name
            // ends in "model.gguf".
            EXPECT_EQ(message, std::string("invalid file name in files.") + role + ": " + name.c_str());
        }
    }
    // Single dots, dashes, underscores and digits are allowed, and the result is modelDir joined
    // with the name.
    EXPECT_EQ(NuvikLlamaEngine::resolveModelFile(filesConfig(Json{{"model", "model-1.2_q4.gguf"}}), "model"),
              (test::testModel("qwen3-random.gguf").parent_path() / "model-1.2_q4.gguf").string());

    // Refused names load nothing, whichever role names them.
    for (const char* role : {"model", "mmproj"}) {
        Json files = {{"model", "qwen3-random.gguf"}};
        files[role] = "../qwen3-random.gguf";
        RecordingLlamaEngine engine;
        // A bad projector name also stops the load of a correctly named model, so the engine is
        // not left half configured.
        EXPECT_EQ(codeOf([&] { engine.loadModel(filesConfig(files)); }), 5) << role;
        EXPECT_FALSE(engine.hasModel());
    }
}

TEST_F(ModelFiles, MissingModelFile) {
    RecordingLlamaEngine engine;
    ModelLoadConfig config = modelConfig("qwen3-random.gguf");
    config.modelPath = "/nonexistent/none.gguf";
    std::string message;
    // There is no "files" map here, so modelPath is used as given and appears unchanged in the
    // message.
    EXPECT_EQ(codeOf([&] { engine.loadModel(config); }, &message), 5);
    EXPECT_EQ(message, "failed to load model: /nonexistent/none.gguf");
    EXPECT_FALSE(engine.hasModel());
}

TEST_F(ModelFiles, VisionProjector) {
    const std::string dir = test::testModel("qwen3-random.gguf").parent_path().string();
    // Code 0 with an empty message stands for a load that is expected to succeed.
    struct Case {
        Json nuvikProperties;
        const char* mmproj;
        int32_t code;
        std::string message;
    };
    const Case cases[] = {
        // Switched off: nothing is loaded, not even checked.
        {Json{{"multimodal", false}}, "absent-mmproj.gguf", 0, ""},
        // Only the JSON boolean false switches it off.
        {Json{{"multimodal", "false"}}, "absent-mmproj.gguf", 5,
         "model file not found (files.mmproj): " + dir + "/absent-mmproj.gguf"},
        // A GGUF that is no projector.
        {Json{{"image_max_tokens", 64}}, "qwen3-scripted.gguf", 5,
         "failed to load vision projector (files.mmproj): " + dir + "/qwen3-scripted.gguf"},
    };
    for (const Case& c : cases) {
        // The model entry is good in each case, which leaves the projector as the only possible
        // cause of an error.
        ModelLoadConfig config = filesConfig(Json{{"model", "qwen3-random.gguf"}, {"mmproj", c.mmproj}});
        config.nuvikProperties = c.nuvikProperties;
        RecordingLlamaEngine engine;
        std::string message;
        EXPECT_EQ(codeOf([&] { engine.loadModel(config); }, &message), c.code) << c.nuvikProperties.dump();
        EXPECT_EQ(message, c.message);
        // Model and projector load as a unit: when the projector fails, the model is not kept
        // either.
        EXPECT_EQ(engine.hasModel(), c.code == 0);
        EXPECT_FALSE(engine.supportsImageInput());
    }
}

TEST_F(ModelFiles, ProjectorPathMustBeARegularFile) {
    test::TempDir dir;
    // A directory carries the projector's name, so a test for mere existence would pass. The
    // symlink gives the model entry a real file, leaving the directory as the only obstacle.
    fs::create_directory(dir / "mmproj.gguf");
    fs::create_symlink(test::testModel("qwen3-random.gguf"), dir / "model.gguf");
    ModelLoadConfig config = filesConfig(Json{{"model", "model.gguf"}, {"mmproj", "mmproj.gguf"}});
    // filesConfig points at the folder of the generated models, so the directory has to be
    // replaced after the call.
    config.modelDir = dir.path().string();
    RecordingLlamaEngine engine;
    std::string message;
    EXPECT_EQ(codeOf([&] { engine.loadModel(config); }, &message), 5);
    EXPECT_EQ(message, "model file not found (files.mmproj): " + (dir / "mmproj.gguf").string());
    EXPECT_FALSE(engine.hasModel());
}

}  // namespace
}  // namespace ostrel
