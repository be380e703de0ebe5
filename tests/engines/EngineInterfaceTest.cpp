// The engine interface's base answers, the engine exception and the factory.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "server/engines/EngineFactory.h"
#include "server/engines/NuvikEngine.h"
#include "support/NuvikExceptionCode.h"

namespace ostrel {
namespace {

// Implements only what the interface leaves pure.
class BareEngine : public NuvikEngine {
public:
    // The default argument lets the base-class tests build an engine without a name, while the
    // factory tests pass the requested family so that they can tell which request produced the
    // object.
    explicit BareEngine(std::string familyName = {}) : family(std::move(familyName)) {}
    // Empty bodies are enough here: the tests call only members that this class leaves to the
    // base, so no model or context ever exists behind it.
    void loadModel(const ModelLoadConfig&) override {}
    void unloadModel() override {}
    void initContext(const ContextConfig&) override {}
    void abortGeneration() override {}
    ModelSpec modelSpec() override { return {}; }
    ContextStatus contextStatus() override { return {}; }

    // Public so that a factory test can read it after a dynamic_cast from the base pointer.
    std::string family;
};

TEST(NuvikException, FormatsItsMessage) {
    // The formatting follows printf rules, where %zu needs an argument of type size_t; that is why
    // 5 is spelled size_t{5} and not left as an int.
    NuvikException e(NuvikException::kInputTooLong, "prompt tokens (%d+%zu) exceed n_ctx (%d)", 10, size_t{5}, 12);
    EXPECT_EQ(e.code, 2);
    EXPECT_EQ(e.message, "prompt tokens (10+5) exceed n_ctx (12)");
    EXPECT_STREQ(e.what(), "prompt tokens (10+5) exceed n_ctx (12)");

    // The result has 5001 characters, so a formatter that cut its output at a smaller fixed buffer
    // would fail here.
    std::string longText(5000, 'x');
    EXPECT_EQ(NuvikException(6, "%s!", longText.c_str()).message, longText + "!");

    // C++ may copy an exception object while it is thrown or caught by value, so a copy has to
    // keep both the code and the text.
    NuvikException copy = e;
    EXPECT_EQ(copy.code, 2);
    EXPECT_EQ(copy.message, e.message);
}

TEST(NuvikException, NullFormatKeepsTheCode) {
    // Held in a typed variable so that the argument is a const char* and not a nullptr_t. With no
    // format there is nothing to expand: the message is empty, but the code still reaches the
    // catcher.
    const char* noFormat = nullptr;
    NuvikException e(7, noFormat, 0);
    EXPECT_EQ(e.code, 7);
    EXPECT_EQ(e.message, "");
    EXPECT_EQ(formatString(noFormat, 0), "");
}

// The numbers themselves are fixed here because other tests compare against bare values, such as 3
// for a refused call. Renumbering an enumerator would break them.
TEST(NuvikException, CodesInTableOrder) {
    EXPECT_EQ(NuvikException::kModelNotLoaded, 1);
    EXPECT_EQ(NuvikException::kInputTooLong, 2);
    EXPECT_EQ(NuvikException::kInvalidArgument, 3);
    EXPECT_EQ(NuvikException::kContextFailed, 4);
    EXPECT_EQ(NuvikException::kModelInvalid, 5);
    EXPECT_EQ(NuvikException::kRuntimeFailure, 6);
    EXPECT_EQ(NuvikException::kStateSaveFailed, 7);
    EXPECT_EQ(NuvikException::kStateRestoreFailed, 8);
}

TEST(NuvikEngineBase, RefusesWhatAnEngineDoesNotImplement) {
    BareEngine engine;
    // BareEngine overrides none of the members called below, so each call through this reference
    // runs the base's own answer.
    NuvikEngine& base = engine;
    std::string piece;
    RawToken raw;
    MediaEvent event;
    alignas(16) unsigned char opaque[64] = {};  // never touched by the base
    // std::function<void()> drops the return values, which lets calls with different signatures
    // share one table.
    struct Case {
        const char* text;
        std::function<void()> call;
    };
    // The lambdas capture the locals above by reference, so those must live until the loop ends.
    // Two texts appear for startGeneration because its two overloads, one for GenerationInput and
    // one for token ids, refuse separately.
    const Case cases[] = {
        {"this engine does not support tokenizePrompt", [&] { base.tokenizePrompt("x", {}); }},
        {"this engine does not support tokenizeText", [&] { base.tokenizeText("x", true, true); }},
        {"this engine does not support resetContext", [&] { base.resetContext(ContextConfig{}); }},
        {"this engine does not support saving KV state", [&] { base.kvStateSize(); }},
        {"this engine does not support saving KV state", [&] { base.saveKVState(); }},
        {"this engine does not support restoring KV state", [&] { base.restoreKVState({1, 2}); }},
        {"this engine does not support GenerationInput generation", [&] { base.startGeneration(GenerationInput{}); }},
        {"this engine does not support text generation (startGeneration)",
         [&] { base.startGeneration(std::vector<int32_t>{1}); }},
        {"this engine does not support sampling options", [&] { base.setSamplingOptions(Json::object()); }},
        {"this engine does not support image input", [&] { base.startGenerationWithImages("x", {}); }},
        {"this engine does not support text generation (fetchNextToken)", [&] { base.fetchNextToken(piece); }},
        {"this engine does not support text generation (fetchNextRawToken)", [&] { base.fetchNextRawToken(raw); }},
        {"this engine does not support assembler generation (runWithAssembler)",
         [&] { base.runWithAssembler(reinterpret_cast<ModelMessageAssembler&>(opaque), {}, {}); }},
        {"this engine does not support fetchNextEvent", [&] { base.fetchNextEvent(event); }},
        {"this engine does not provide an input schema", [&] { base.inputSchema(); }},
        {"this engine does not support label scoring (scoreLabels)", [&] { base.scoreLabels("p", {"a"}); }},
        {"this engine does not support marker scoring (scoreMarkers)", [&] { base.scoreMarkers({1}, {0}, 0); }},
    };
    for (const Case& c : cases) {
        try {
            c.call();
            // ADD_FAILURE records the fault without leaving the test, so one call that does not
            // throw cannot hide the rows after it.
            ADD_FAILURE() << "no exception for: " << c.text;
        } catch (const NuvikException& e) {
            // 3 is kInvalidArgument.
            EXPECT_EQ(e.code, 3) << c.text;
            EXPECT_EQ(e.message, c.text);
        }
    }
}

// In contrast to the refused operations, these members answer with an empty value, so a caller can
// put the question to an engine without a catch block.
TEST(NuvikEngineBase, QueriesAnswerEmpty) {
    BareEngine engine;
    NuvikEngine& base = engine;
    EXPECT_TRUE(base.samplingOptions().is_null());
    // Resetting is accepted even though setSamplingOptions is refused, because there is nothing to
    // undo.
    EXPECT_NO_THROW(base.resetSamplingOptions());
    EXPECT_FALSE(base.supportsImageInput());
    EXPECT_EQ(base.decisionInfo(), nullptr);
    EXPECT_TRUE(base.layerTensors(0).empty());
    GenerationStats stats = base.generationStats();
    EXPECT_EQ(stats.prefillMs, 0);
    EXPECT_EQ(stats.generatedTokens, 0);
    EXPECT_EQ(stats.stopReason, "");
    EXPECT_EQ(base.fileStore, nullptr);
}

TEST(EngineConfigs, Defaults) {
    ModelLoadConfig load;
    EXPECT_EQ(load.nGpuLayers, 20);
    EXPECT_EQ(load.modelPath, "");
    EXPECT_EQ(load.assemblerConfig.assembler, "default");
    EXPECT_EQ(load.assemblerConfig.thinkOpen, "<think>");
    EXPECT_EQ(load.assemblerConfig.thinkClose, "</think>");
    EXPECT_EQ(load.assemblerConfig.toolOpen, "<tool_call>");
    EXPECT_EQ(load.assemblerConfig.toolClose, "</tool_call>");
    // An untouched Json is null, which is not the same as an empty object: is_null() would be
    // false for {}.
    EXPECT_TRUE(load.modelProperties.is_null());
    EXPECT_TRUE(load.nuvikProperties.is_null());

    ContextConfig context;
    EXPECT_EQ(context.nCtx, 4096);
    EXPECT_EQ(context.nBatch, 1024);
    EXPECT_EQ(context.nUbatch, 512);
    EXPECT_EQ(context.maxTokens, 256);
    EXPECT_TRUE(context.offloadKqv);
    EXPECT_EQ(context.nThreads, 0);
    EXPECT_EQ(context.nThreadsBatch, 0);
    EXPECT_FLOAT_EQ(context.temperature, 0.8f);
    EXPECT_EQ(context.topK, 30);
    EXPECT_FLOAT_EQ(context.topP, 0.95f);
    EXPECT_EQ(context.minKeep, 1);
    EXPECT_EQ(context.seed, 100);
    EXPECT_FLOAT_EQ(context.repeatPenalty, 1.1f);
    EXPECT_EQ(context.repeatLastN, 64);
}

using test::codeOf;

TEST(EngineFactory, UnknownFamiliesAreRefused) {
    // The match is exact in case and spacing: "LLM" is a known family, but "llm" and " LLM" are
    // refused.
    for (const char* family : {"llm", "Image", "TEXT", " LLM", "decision"}) {
        std::string message;
        EXPECT_EQ(codeOf([&] { createEngine(family); }, &message), 3) << family;
        EXPECT_EQ(message, std::string("unsupported model familyType: ") + family);
    }
}

TEST(EngineFactory, KnownFamiliesAreNotReportedUnsupported) {
    for (const char* family : {"", "LLM", "DECISION", "IMAGE", "VIDEO"}) {
        std::string message;
        // Either outcome passes: an engine that is not null, or a refusal with code 3 whose text
        // does not call the family unsupported.
        try {
            std::unique_ptr<NuvikEngine> engine = createEngine(family);
            EXPECT_NE(engine, nullptr) << family;
        } catch (const NuvikException& e) {
            EXPECT_EQ(e.code, 3) << family;
            EXPECT_EQ(e.message.find("unsupported model familyType"), std::string::npos) << e.message;
        }
    }
}

TEST(EngineFactory, InstalledCreatorComesFirstAndCanDecline) {
    // Declared outside the inner scope because it is read after the creator has been removed; the
    // lambda writes to it by reference.
    std::vector<std::string> asked;
    {
        ScopedEngineCreator scripted([&](const std::string& family) -> std::unique_ptr<NuvikEngine> {
            asked.push_back(family);
            if (family == "LLM" || family == "custom") return std::make_unique<BareEngine>(family);
            // Null means "not mine" and sends the request on to the built-in table.
            return nullptr;
        });
        std::unique_ptr<NuvikEngine> llm = createEngine("LLM");
        // ASSERT, since the next line dereferences the same cast.
        ASSERT_NE(dynamic_cast<BareEngine*>(llm.get()), nullptr);
        EXPECT_EQ(dynamic_cast<BareEngine*>(llm.get())->family, "LLM");
        EXPECT_NE(createEngine("custom"), nullptr);
        // Declined: the built-in table answers.
        EXPECT_EQ(codeOf([] { createEngine("nope"); }), 3);
    }
    // One entry for each request inside the scope, in call order: the creator is asked once per
    // call, even for a built-in family such as "LLM".
    EXPECT_EQ(asked, (std::vector<std::string>{"LLM", "custom", "nope"}));
    // Removed again at the end of the scope.
    EXPECT_EQ(codeOf([] { createEngine("custom"); }), 3);
}

TEST(EngineFactory, CreatorExceptionsPassUnchanged) {
    // A throw is not a way to decline. "LLM" is also a built-in family, so falling back to the
    // table would lose this code and text.
    ScopedEngineCreator failing([](const std::string&) -> std::unique_ptr<NuvikEngine> {
        throw NuvikException(5, "failed to load model: %s", "x.gguf");
    });
    std::string message;
    EXPECT_EQ(codeOf([] { createEngine("LLM"); }, &message), 5);
    EXPECT_EQ(message, "failed to load model: x.gguf");
}

}  // namespace
}  // namespace ostrel
