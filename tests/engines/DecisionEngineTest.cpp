// The decision engine on the generated decision model: metadata checks, context parameters
// and marker scoring.
#include <gguf.h>
#include <gtest/gtest.h>
#include <llama.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "LlamaTestSupport.h"
#include "foundation/LogCapture.h"
#include "server/engines/EngineFactory.h"
#include "server/engines/NuvikDecisionEngine.h"
#include "support/NuvikExceptionCode.h"

namespace ostrel {
namespace {

using test::TempDir;
namespace fs = std::filesystem;

constexpr const char* kDecisionModel = "qwen3-decision.gguf";
// Compared in full with the template read from the model, so an edit here has to go together with
// one in the generated model. The text before the question line, "[CLS]", is what the engine
// reports as clsPrefix.
constexpr const char* kTemplate =
    "[CLS]{{ type }} question: {{ query }}[SEP]{% for o in options %}[MASK] {{ o }}{% endfor %}[SEP]{{ context }}[SEP]";
constexpr int32_t kSep = 151647;
constexpr int32_t kMask = 151648;

using test::codeOf;

// The default assembler equals the decision type stored in the model, since a load with two
// different names is refused. No layers go to a GPU, so the tests run on the CPU.
ModelLoadConfig decisionConfig(const std::string& path, const std::string& assembler = "zelto") {
    ModelLoadConfig config;
    config.modelPath = path;
    config.nGpuLayers = 0;
    config.assemblerConfig.assembler = assembler;
    return config;
}

// Exposes the library handles for checks against the library itself.
class OpenDecisionEngine : public NuvikDecisionEngine {
public:
    // Both pointers are borrowed and the engine keeps ownership. Read the context again after each
    // initContext instead of keeping an old pointer.
    llama_context* context() const { return context_.get(); }
    llama_model* model() const { return model_.get(); }
};

struct GgufFree {
    void operator()(gguf_context* c) const { gguf_free(c); }
};
struct GgmlFree {
    void operator()(ggml_context* c) const { ggml_free(c); }
};

// Copies of the decision model with edited metadata, written into a temporary folder.
class DecisionVariants {
public:
    // With no_alloc false and a place for the ggml context, the library reads the tensor data too
    // and not just the metadata. That lets write() produce complete models without opening the
    // source again. The data pointer is set during the call, so data_ can take it over only
    // afterwards.
    DecisionVariants() {
        ggml_context* data = nullptr;
        gguf_init_params params{false, &data};
        source_.reset(gguf_init_from_file(test::testModel(kDecisionModel).c_str(), params));
        data_.reset(data);
    }

    // Builds a new file from all of the source's keys and tensors, then applies `edit` to it. The
    // source itself is never changed, so every variant starts from the same metadata and differs
    // only by its own edit.
    fs::path write(const std::string& name, const std::function<void(gguf_context*)>& edit) {
        std::unique_ptr<gguf_context, GgufFree> out(gguf_init_empty());
        gguf_set_kv(out.get(), source_.get());
        for (int64_t i = 0; i < gguf_get_n_tensors(source_.get()); ++i) {
            // The new file refers to the tensors held in data_ and does not own them, so data_ has
            // to stay alive until the file is written.
            gguf_add_tensor(out.get(), ggml_get_tensor(data_.get(), gguf_get_tensor_name(source_.get(), i)));
        }
        // The edit runs after the copy, because a key set or removed earlier would be brought back
        // by it.
        edit(out.get());
        fs::path path = dir_ / name;
        // The false asks for the tensor data as well as the metadata, which makes the result a
        // model that can really be loaded.
        EXPECT_TRUE(gguf_write_to_file(out.get(), path.c_str(), false));
        return path;
    }

private:
    TempDir dir_;
    std::unique_ptr<gguf_context, GgufFree> source_;
    std::unique_ptr<ggml_context, GgmlFree> data_;
};

std::function<void(gguf_context*)> setText(const std::string& key, const std::string& value) {
    // Captures by value, because the returned function runs long after the arguments of this call
    // are gone. Setting a key that exists replaces its value, and its type too: a number can
    // become text.
    return [=](gguf_context* g) { gguf_set_val_str(g, key.c_str(), value.c_str()); };
}

std::function<void(gguf_context*)> removeKey(const std::string& key) {
    // Removing a key that is absent changes nothing and reports no error here, so a mistyped key
    // shows up only as a model that loads when it should be refused.
    return [=](gguf_context* g) { gguf_remove_key(g, key.c_str()); };
}

class DecisionMetadata : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        test::quietLibraries();
        // The source model is read once for the suite and shared by its tests, which only write
        // edited copies of it. The teardown frees it before the process ends.
        variants_ = std::make_unique<DecisionVariants>();
    }
    static void TearDownTestSuite() { variants_.reset(); }

    static std::unique_ptr<DecisionVariants> variants_;
};

std::unique_ptr<DecisionVariants> DecisionMetadata::variants_;

TEST_F(DecisionMetadata, RefusalsUnloadTheModel) {
    struct Case {
        const char* name;
        std::function<void(gguf_context*)> edit;
        const char* assembler;
        const char* message;
    };
    const std::string temperature = "qwen3.decision.temperature.choice.2";
    // Each case breaks one rule and leaves the earlier checks satisfied. "other-type" therefore
    // names vento in both the file and the assembler: with zelto as assembler, the mismatch
    // message would come first. "huge-head" is 2^64, one more than an unsigned 64-bit number can
    // hold, and "suffixed-head" starts with a valid 12, so reading only the leading digits would
    // wrongly pass. "question-line-first" has the question line but nothing before it, so there is
    // no prefix to take.
    const std::vector<Case> cases = {
        {"no-type", removeKey("qwen3.decision.type"), "zelto",
         "not a decision model (missing qwen3.decision.type metadata)"},
        {"other-assembler", [](gguf_context*) {}, "default", "decision type mismatch: GGUF=zelto, assembler=default"},
        {"other-type", setText("qwen3.decision.type", "vento"), "vento",
         "unsupported decision type: vento (only zelto is supported)"},
        {"no-head", removeKey("qwen3.decision.max_head_tokens"), "zelto", "decision model has no valid max_head_tokens"},
        {"zero-head", setText("qwen3.decision.max_head_tokens", "0"), "zelto",
         "decision model has no valid max_head_tokens"},
        {"negative-head", setText("qwen3.decision.max_head_tokens", "-5"), "zelto",
         "decision model has no valid max_head_tokens"},
        {"word-head", setText("qwen3.decision.max_head_tokens", "many"), "zelto",
         "decision model has no valid max_head_tokens"},
        {"suffixed-head", setText("qwen3.decision.max_head_tokens", "12abc"), "zelto",
         "decision model has no valid max_head_tokens"},
        {"huge-head", setText("qwen3.decision.max_head_tokens", "18446744073709551616"), "zelto",
         "decision model has no valid max_head_tokens"},
        {"signed-int-head", [](gguf_context* g) { gguf_set_val_i32(g, "qwen3.decision.max_head_tokens", -64); }, "zelto",
         "decision model has no valid max_head_tokens"},
        {"zero-temperature", setText(temperature, "0"), "zelto",
         "invalid decision temperature: qwen3.decision.temperature.choice.2 = 0"},
        {"negative-temperature", setText(temperature, "-0.5"), "zelto",
         "invalid decision temperature: qwen3.decision.temperature.choice.2 = -0.5"},
        {"word-temperature", setText(temperature, "warm"), "zelto",
         "invalid decision temperature: qwen3.decision.temperature.choice.2 = warm"},
        {"nan-temperature", setText(temperature, "nan"), "zelto",
         "invalid decision temperature: qwen3.decision.temperature.choice.2 = nan"},
        {"no-mask", removeKey("tokenizer.ggml.mask_token_id"), "zelto", "decision model has no mask or sep token"},
        {"no-sep", removeKey("tokenizer.ggml.seperator_token_id"), "zelto", "decision model has no mask or sep token"},
        {"no-template", removeKey("tokenizer.chat_template.systemone"), "zelto",
         "decision model has no \"systemone\" template"},
        {"no-question-line", setText("tokenizer.chat_template.systemone", "[CLS]{{ query }}[SEP]"), "zelto",
         "CLS prefix not found in systemone template"},
        {"question-line-first", setText("tokenizer.chat_template.systemone", "{{ type }} question: {{ query }}[SEP]"),
         "zelto", "CLS prefix not found in systemone template"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::path path = variants_->write(std::string(c.name) + ".gguf", c.edit);
        // A fresh engine for each case, so that the empty state checked below comes from this
        // refusal and not from an earlier one.
        NuvikDecisionEngine engine;
        std::string message;
        // All metadata refusals share code 5, so the exact message is what tells which check
        // stopped the load.
        EXPECT_EQ(codeOf([&] { engine.loadModel(decisionConfig(path.string(), c.assembler)); }, &message), 5);
        EXPECT_EQ(message, c.message);
        EXPECT_FALSE(engine.hasModel());
        EXPECT_EQ(engine.decisionInfo(), nullptr);
        // Each variant carries a full copy of the tensors, so it is deleted at once to keep the
        // folder from growing with the number of cases.
        fs::remove(path);
    }
}

TEST_F(DecisionMetadata, TemperaturesOfEveryStoredTypeAndTheTemplateWarning) {
    // Stores a float and an unsigned integer where the refusal cases mostly store text, to show
    // that the engine reads numbers in either form. The template has its question line but differs
    // in its options and its end, which earns a warning and not a refusal.
    fs::path path = variants_->write("variant.gguf", [](gguf_context* g) {
        gguf_set_val_f32(g, "qwen3.decision.temperature.choice.6_10", 0.25f);
        gguf_set_val_u32(g, "qwen3.decision.max_head_tokens", 96);
        gguf_set_val_str(g, "tokenizer.chat_template.systemone",
                         "<s>{{ type }} question: {{ query }}[SEP]{% for o in options %}[MASK]{{ o }}{% endfor %}");
    });
    // Capturing starts before the load, because the warning is logged while the model loads.
    test::LogCapture log(2);
    NuvikDecisionEngine engine;
    engine.loadModel(decisionConfig(path.string()));
    const DecisionModelInfo* info = engine.decisionInfo();
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->maxHeadTokens, 96u);
    EXPECT_EQ(info->clsPrefix, "<s>");
    // The two temperatures of the source model plus the one added above.
    EXPECT_EQ(info->temperatures.size(), 3u);
    EXPECT_FLOAT_EQ(info->temperatures.at("choice.6_10"), 0.25f);
    EXPECT_NE(log.text().find("[NuvikEngine] systemone 템플릿 형식이 예상과 다릅니다"), std::string::npos);
}

class DecisionEngine : public ::testing::Test {
protected:
    static void SetUpTestSuite() { test::quietLibraries(); }

    // Loads the model for each test but makes no context. Tests choose their own batch sizes
    // through initContext, and one of them needs the state without a context.
    void SetUp() override { engine_.loadModel(decisionConfig(test::testModel(kDecisionModel).string())); }

    void initContext(int32_t nBatch, int32_t nUbatch, int32_t nCtx = 256) {
        ContextConfig config = test::smallContext(nCtx);
        config.nBatch = nBatch;
        config.nUbatch = nUbatch;
        engine_.initContext(config);
    }

    // A prompt of `count` ordinary tokens.
    std::vector<int32_t> tokens(size_t count) const {
        std::vector<int32_t> out(count);
        // Gives distinct ids in steps of 37: 1000, 1037, 1074 and so on. Even the longest prompt
        // used here, 33 tokens, ends at 2184, far below the separator and mask ids.
        for (size_t i = 0; i < count; ++i) out[i] = static_cast<int32_t>(1000 + 37 * i);
        return out;
    }

    OpenDecisionEngine engine_;
};

TEST_F(DecisionEngine, ReadsTheModelsDecisionMetadata) {
    const DecisionModelInfo* info = engine_.decisionInfo();
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->type, "zelto");
    EXPECT_EQ(info->maxHeadTokens, 64u);
    EXPECT_EQ(info->maxChoiceTokens, 48u);
    ASSERT_EQ(info->temperatures.size(), 2u);
    // Temperatures are keyed by what follows "qwen3.decision.temperature." in the metadata, so
    // "qwen3.decision.temperature.choice.2" is found as "choice.2".
    EXPECT_FLOAT_EQ(info->temperatures.at("choice"), 0.8f);
    EXPECT_FLOAT_EQ(info->temperatures.at("choice.2"), 0.5f);
    EXPECT_EQ(info->sepId, kSep);
    EXPECT_EQ(info->maskId, kMask);
    EXPECT_EQ(info->sepText, "[SEP]");
    EXPECT_EQ(info->maskText, "[MASK]");
    EXPECT_EQ(info->clsPrefix, "[CLS]");
    EXPECT_EQ(info->systemoneTemplate, kTemplate);

    // Chat operations are not this engine's.
    EXPECT_EQ(codeOf([&] { engine_.scoreLabels("x", {"A"}); }), 3);
    EXPECT_TRUE(engine_.samplingOptions().is_null());

    engine_.unloadModel();
    EXPECT_EQ(engine_.decisionInfo(), nullptr);
}

TEST_F(DecisionEngine, FactoryCreatesItForTheDecisionFamily) {
    std::unique_ptr<NuvikEngine> engine = createEngine("DECISION");
    EXPECT_NE(dynamic_cast<NuvikDecisionEngine*>(engine.get()), nullptr);
}

TEST_F(DecisionEngine, ContextHasEmbeddingsWithoutPoolingAndOnePhysicalBatch) {
    test::LogCapture log(2);
    // Asks for a logical batch of 1024 over a physical one of 512. The engine lowers the first to
    // 512, and as the context of 2048 is larger, 512 is also the longest prompt.
    initContext(1024, 512, 2048);
    EXPECT_EQ(llama_n_batch(engine_.context()), 512u);
    EXPECT_EQ(llama_n_ubatch(engine_.context()), 512u);
    EXPECT_EQ(llama_pooling_type(engine_.context()), LLAMA_POOLING_TYPE_NONE);
    EXPECT_NE(log.text().find("[NuvikEngine] 판정 모델: n_batch(1024) > n_ubatch(512) → n_batch = n_ubatch"),
              std::string::npos);
    EXPECT_EQ(engine_.maxPromptTokens(), 512);

    // n_ubatch 0 stands for n_batch in the library: nothing to lower.
    initContext(48, 0);
    EXPECT_EQ(llama_n_batch(engine_.context()), 48u);
    EXPECT_EQ(llama_n_ubatch(engine_.context()), 48u);
}

TEST_F(DecisionEngine, ScoringChecksComeInOrder) {
    NuvikDecisionEngine unloaded;
    std::string message;
    // The checks run in a fixed order: model, context, empty input, prompt length, column, then
    // marker positions. Several calls below break more than one rule, so their codes and messages
    // also prove which check comes first.
    EXPECT_EQ(codeOf([&] { unloaded.scoreMarkers({1}, {0}, 0); }, &message), 1);
    EXPECT_EQ(message, "model is not loaded");
    EXPECT_EQ(codeOf([&] { engine_.scoreMarkers({1}, {0}, 0); }, &message), 6);
    EXPECT_EQ(message, "context is not initialized");

    initContext(32, 32);
    EXPECT_EQ(codeOf([&] { engine_.scoreMarkers({}, {0}, 0); }, &message), 2);
    EXPECT_EQ(message, "decision tokens or markers are empty");
    EXPECT_EQ(codeOf([&] { engine_.scoreMarkers(tokens(4), {}, 0); }, &message), 2);
    EXPECT_EQ(codeOf([&] { engine_.scoreMarkers(tokens(33), {0}, 99); }, &message), 2);
    EXPECT_EQ(message, "decision prompt token count (33) exceeds n_ubatch (32)");

    // Valid columns run from 0 to width - 1, so width itself is the first one refused. The width
    // is read from the model, which keeps the test independent of its size.
    const int32_t width = llama_model_n_embd_out(engine_.model());
    // Marker 9 is also outside the four tokens, yet the column is what gets reported.
    EXPECT_EQ(codeOf([&] { engine_.scoreMarkers(tokens(4), {9}, width); }, &message), 3);
    EXPECT_EQ(message, "decision column (" + std::to_string(width) + ") is out of output size (" +
                           std::to_string(width) + ")");
    EXPECT_EQ(codeOf([&] { engine_.scoreMarkers(tokens(4), {9}, -1); }), 3);
    // Four tokens have positions 0 to 3. Marker 1 is fine and 4 is just past the end, so every
    // marker is checked and not only the first.
    EXPECT_EQ(codeOf([&] { engine_.scoreMarkers(tokens(4), {1, 4}, 0); }, &message), 3);
    EXPECT_EQ(message, "marker position (4) is out of token range");
    EXPECT_EQ(codeOf([&] { engine_.scoreMarkers(tokens(4), {-1}, 0); }), 3);
}

TEST_F(DecisionEngine, ContextShorterThanTheBatchBoundsThePrompt) {
    // A causal model's n_batch follows n_ctx; the prompt has to fit all three.
    initContext(64, 64, 32);
    EXPECT_LE(engine_.maxPromptTokens(), 32);
    std::string message;
    EXPECT_EQ(codeOf([&] { engine_.scoreMarkers(tokens(33), {0}, 0); }, &message), 2);
    // Exactly 32 tokens with a marker on the last one, position 31: both limits are inclusive.
    EXPECT_NO_THROW(engine_.scoreMarkers(tokens(32), {31}, 0));
}

TEST_F(DecisionEngine, ScoresAreTheOutputEmbeddingsAtTheMarkers) {
    initContext(32, 32);
    const std::vector<int32_t> prompt = tokens(32);
    // Position 3 comes twice and 31 is the last token. Scores follow the order of the markers, and
    // a repeated marker gets a score of its own, so four markers give four scores.
    const std::vector<int32_t> markers = {3, 17, 31, 3};
    const int32_t column = 5;
    LabelScores scores = engine_.scoreMarkers(prompt, markers, column);
    ASSERT_EQ(scores.scores.size(), markers.size());
    EXPECT_EQ(scores.promptTokens, 32);
    // Guards against an output that is the same everywhere, which would let the equality below
    // pass without proving anything.
    EXPECT_NE(scores.scores[0], scores.scores[1]);
    EXPECT_EQ(scores.scores[0], scores.scores[3]);

    // Nothing stays behind: the same call gives the same values.
    EXPECT_EQ(engine_.contextStatus().nPast, 0);
    EXPECT_EQ(engine_.contextStatus().cellsUsed, 0);
    LabelScores again = engine_.scoreMarkers(prompt, markers, column);
    EXPECT_EQ(again.scores, scores.scores);

    // The same decode in a context of the library's own.
    llama_context_params params = llama_context_default_params();
    params.n_ctx = 256;
    params.n_batch = 32;
    params.n_ubatch = 32;
    params.n_threads = 2;
    params.n_threads_batch = 2;
    params.embeddings = true;
    params.pooling_type = LLAMA_POOLING_TYPE_NONE;
    // Shares the engine's model, so it has to be freed before that model. As a local it goes at
    // the end of the test, while the engine is still alive in the fixture.
    std::unique_ptr<llama_context, LlamaContextFree> reference(llama_init_from_model(engine_.model(), params));
    ASSERT_NE(reference, nullptr);
    LlamaBatch batch(32, 0, 1);
    for (int32_t i = 0; i < 32; ++i) {
        batch.get().token[i] = prompt[static_cast<size_t>(i)];
        batch.get().pos[i] = i;
        batch.get().n_seq_id[i] = 1;
        batch.get().seq_id[i][0] = 0;
        // Asks for an output at every token. Output rows can then be looked up by token position,
        // which is what the markers are.
        batch.get().logits[i] = 1;
    }
    batch.get().n_tokens = 32;
    ASSERT_EQ(llama_decode(reference.get(), batch.get()), 0);
    for (size_t k = 0; k < markers.size(); ++k) {
        const float* row = llama_get_embeddings_ith(reference.get(), markers[k]);
        ASSERT_NE(row, nullptr);
        // Column 5 of the row at the marker is the score itself, with no temperature applied. A
        // small tolerance is allowed between the two contexts, whereas the repeated call above has
        // to match exactly.
        EXPECT_NEAR(scores.scores[k], row[column], 1e-4f) << k;
    }
}

TEST_F(DecisionEngine, AFailedDecodeLeavesTheContextEmpty) {
    initContext(32, 32);
    std::vector<int32_t> prompt = tokens(8);
    prompt[5] = 99999999;  // not in the vocabulary: the library refuses the batch
    std::string message;
    EXPECT_EQ(codeOf([&] { engine_.scoreMarkers(prompt, {1}, 0); }, &message), 6);
    // Searching backwards from position 0 can match only at the start, so this tests the prefix
    // and leaves the library's return value open.
    EXPECT_EQ(message.rfind("llama_decode failed (decision): ret=", 0), 0u) << message;
    EXPECT_EQ(engine_.contextStatus().cellsUsed, 0);
    EXPECT_EQ(engine_.contextStatus().nPast, 0);
    // The same context takes a good prompt right after the failure, without another initContext.
    EXPECT_NO_THROW(engine_.scoreMarkers(tokens(8), {1}, 0));
}

}  // namespace
}  // namespace ostrel
