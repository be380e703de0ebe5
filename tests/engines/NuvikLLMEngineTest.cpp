// The chat engine on the generated models: sampling options, prompt limits, the stop rules of
// both fetch operations, abort, and context state save and restore.
#include <gtest/gtest.h>
#include <llama.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "LlamaTestSupport.h"
#include "server/engines/NuvikLLMEngine.h"
#include "server/engines/SamplerChain.h"
#include "support/NuvikExceptionCode.h"

namespace ostrel {
namespace {

using test::modelConfig;
using test::smallContext;

// Reaches the protected state that a test needs to arrange or inspect.
class InspectableEngine : public NuvikLLMEngine {
public:
    // The engine keeps ownership. The pointer is only borrowed, so a test must not free it or use
    // it after initContext has made a new context.
    llama_context* context() const { return context_.get(); }
    // A reference, because a test also writes it: after a restored state the position is set by
    // hand to match the cells.
    int32_t& past() { return nPast_; }
    // Writable as well, so that a test can move the count close to the hard cap without generating
    // that many tokens.
    int32_t& generated() { return generatedCount_; }
};

using test::codeOf;

// Order matters: the properties go into the load configuration before loadModel reads it, and the
// context is created last because it belongs to a loaded model.
std::unique_ptr<InspectableEngine> loadedEngine(const std::string& file, const ContextConfig& context,
                                                const Json& nuvikProperties = Json()) {
    test::quietLibraries();
    auto engine = std::make_unique<InspectableEngine>();
    ModelLoadConfig config = modelConfig(file);
    config.nuvikProperties = nuvikProperties;
    engine->loadModel(config);
    engine->initContext(context);
    return engine;
}

// A prompt of `count` ordinary tokens.
std::vector<int32_t> plainTokens(size_t count, int32_t first = 1000) {
    std::vector<int32_t> tokens(count);
    // The ids repeat after 500 tokens, so with the default start they stay between 1000 and 1499.
    // That is well below the control tokens around 151644 and the vocabulary size of 151936,
    // whatever the count.
    for (size_t i = 0; i < count; ++i) tokens[i] = first + static_cast<int32_t>(i % 500);
    return tokens;
}

// Drains a running generation through the piece operation and returns once fetchNextToken reports
// the end, so the caller can check the final statistics right afterwards.
std::vector<std::string> allPieces(NuvikLLMEngine& engine) {
    std::vector<std::string> pieces;
    std::string piece;
    while (engine.fetchNextToken(piece)) pieces.push_back(piece);
    // The call that returns false has to clear its output too, or a caller could take the previous
    // piece for a new one.
    EXPECT_TRUE(piece.empty());
    return pieces;
}

// The markers are parsed as control tokens here, and the text stops inside an open assistant
// block, which is where the scripted models begin their answer.
std::vector<int32_t> chatPrompt(NuvikLLMEngine& engine) {
    return engine.tokenizePrompt("<|im_start|>user\nhi<|im_end|>\n<|im_start|>assistant\n", {});
}

// All cases run on one engine, so a refused call that left something behind would also show up in
// the comparisons of the cases after it.
TEST(SamplingOptions, ChecksEveryMemberBeforeApplyingAny) {
    auto engine = loadedEngine("qwen3-random.gguf", smallContext());
    // Read from the engine, not from the requested configuration, because the upper bound of
    // max_tokens and its message use the actual context length.
    const int32_t nCtx = engine->contextStatus().nCtx;
    const Json defaults = engine->samplingOptions();
    const std::string ctxText = std::to_string(nCtx);
    struct Case {
        Json options;
        int32_t code;
        std::string message;
    };
    // Some values fail by type and not by size: 5.0 is a whole number but a floating-point JSON
    // value, so top_k refuses it. The seed 4294967295 is just one above the largest accepted
    // value.
    const std::vector<Case> cases = {
        {{{"temperature", 3}}, 3, "\"temperature\" must be a number between 0 and 2"},
        {{{"temperature", "hot"}}, 3, "\"temperature\" must be a number between 0 and 2"},
        {{{"top_p", 1.5}}, 3, "\"top_p\" must be a number between 0 and 1"},
        {{{"top_k", 5.0}}, 3, "\"top_k\" must be an integer between 0 and 1000000"},
        {{{"top_k", 1000001}}, 3, "\"top_k\" must be an integer between 0 and 1000000"},
        {{{"min_p", -0.01}}, 3, "\"min_p\" must be a number between 0 and 1"},
        {{{"seed", 4294967295LL}}, 3, "\"seed\" must be an integer between -1 and 4294967294"},
        {{{"seed", -2}}, 3, "\"seed\" must be an integer between -1 and 4294967294"},
        {{{"repeat_penalty", 0.9}}, 3, "\"repeat_penalty\" must be a number between 1 and 2"},
        {{{"max_tokens", 0}}, 3, "\"max_tokens\" must be an integer between 1 and " + ctxText},
        {{{"max_tokens", nCtx + 1}}, 3, "\"max_tokens\" must be an integer between 1 and " + ctxText},
        // A valid member next to an invalid one is not applied either.
        {{{"temperature", 0.5}, {"max_tokens", 2.5}}, 3, "\"max_tokens\" must be an integer between 1 and " + ctxText},
        {Json::array(), 3, "options must be an object"},
        {Json("temperature"), 3, "options must be an object"},
    };
    for (const Case& c : cases) {
        std::string message;
        EXPECT_EQ(codeOf([&] { engine->setSamplingOptions(c.options); }, &message), c.code) << c.options.dump();
        EXPECT_EQ(message, c.message) << c.options.dump();
        // The whole object is compared, so in the mixed case a temperature of 0.5 that had been
        // stored before max_tokens was refused would be noticed.
        EXPECT_EQ(engine->samplingOptions(), defaults) << c.options.dump();
    }

    // Both ends of each range pass; unknown members and nulls are ignored.
    for (const Json& ok : {Json{{"seed", -1}}, Json{{"seed", 4294967294LL}}, Json{{"temperature", 0}},
                           Json{{"temperature", 2}}, Json{{"max_tokens", 1}}, Json{{"max_tokens", nCtx}},
                           Json{{"repeat_penalty", 2}}, Json{{"top_k", 0}}, Json{{"unknown", "x"}, {"top_p", nullptr}}}) {
        // The accepted options add up from one round to the next, since nothing resets them in
        // between. The two checks after the loop depend on that.
        EXPECT_EQ(codeOf([&] { engine->setSamplingOptions(ok); }), 0) << ok.dump();
    }
    // The null for top_p in the last round left the default alone, and the seed of the second
    // round survived the later rounds because none of them names it.
    EXPECT_EQ(engine->samplingOptions()["top_p"], 0.95);
    EXPECT_EQ(engine->samplingOptions()["seed"], 4294967294LL);
}

TEST(SamplingOptions, MaxTokensIsLimitedByTheInstanceLimit) {
    // The limit of 100 is lower than the context length, so it takes the place of n_ctx as the
    // upper bound, in the check and in the message.
    auto engine = loadedEngine("qwen3-random.gguf", smallContext(), Json{{"limits", {{"maxPredict", 100}}}});
    std::string message;
    EXPECT_EQ(codeOf([&] { engine->setSamplingOptions({{"max_tokens", 101}}); }, &message), 3);
    EXPECT_EQ(message, "\"max_tokens\" must be an integer between 1 and 100");
    EXPECT_EQ(codeOf([&] { engine->setSamplingOptions({{"max_tokens", 100}}); }), 0);

    // A limit that is not an integer leaves the context length as the only bound.
    auto loose = loadedEngine("qwen3-random.gguf", smallContext(), Json{{"limits", {{"maxPredict", 100.5}}}});
    // 200 is above both 100 and 100.5, so it only passes if the limit is dropped altogether and
    // not cut down to 100.
    EXPECT_EQ(codeOf([&] { loose->setSamplingOptions({{"max_tokens", 200}}); }), 0);
}

TEST(SamplingOptions, JsonFormRoundsFloatsAndResetRestoresDefaults) {
    // The min_p given in the model's properties becomes the default of this engine, which is why
    // 0.05 appears in the text below.
    auto engine = loadedEngine("qwen3-random.gguf", smallContext(), Json{{"min_p", 0.05}});
    // Comparing the text and not the numbers catches missing rounding: a float 0.8 widened to
    // double would print as 0.800000011920929.
    EXPECT_EQ(engine->samplingOptions().dump(),
              "{\"max_tokens\":256,\"min_p\":0.05,\"repeat_penalty\":1.1,\"seed\":100,\"temperature\":0.8,"
              "\"top_k\":30,\"top_p\":0.95}");
    engine->setSamplingOptions({{"temperature", 0.333333}, {"max_tokens", 12}, {"seed", -1}});
    // Four decimals are kept, so 0.333333 reads back as 0.3333.
    EXPECT_EQ(engine->samplingOptions()["temperature"], 0.3333);
    EXPECT_EQ(engine->samplingOptions()["max_tokens"], 12);
    EXPECT_EQ(engine->samplingOptions()["seed"], -1);
    // Goes back to the defaults of the loaded engine, 0.8 and 256, and not to the values that were
    // set just before.
    engine->resetSamplingOptions();
    EXPECT_EQ(engine->samplingOptions()["temperature"], 0.8);
    EXPECT_EQ(engine->samplingOptions()["max_tokens"], 256);

    std::string message;
    NuvikLLMEngine bare;
    // An empty object has no member that could be refused, so code 6 can only come from the absent
    // context.
    EXPECT_EQ(codeOf([&] { bare.setSamplingOptions(Json::object()); }, &message), 6);
    EXPECT_EQ(message, "context is not initialized");
}

// Lists the samplers in the order in which the chain applies them, which is the order the tests
// compare.
std::vector<std::string> chainNames(const SamplingOptions& options) {
    LlamaSamplerPtr chain = buildSamplerChain(options, 1);
    std::vector<std::string> names;
    for (int i = 0; i < llama_sampler_chain_n(chain.get()); ++i) {
        // The samplers stay owned by the chain and must not be freed here. Each name is copied
        // into a string, so the list outlives the chain.
        names.emplace_back(llama_sampler_name(llama_sampler_chain_get(chain.get(), i)));
    }
    return names;
}

// One thread writes and another only reads. The test relies on samplingOptions returning a
// consistent snapshot while setSamplingOptions and resetSamplingOptions run.
TEST(SamplingOptions, StatusReadsThemWhileTheDrivingThreadChangesThem) {
    auto engine = loadedEngine("qwen3-random.gguf", smallContext());
    const Json defaults = engine->samplingOptions();
    // Takes both members from one returned object. Two separate calls to samplingOptions could
    // straddle a change and give a mixed pair without any fault in the engine.
    const auto pairOf = [](const Json& o) { return std::make_pair(o["temperature"].get<double>(), o["top_k"].get<int>()); };
    // Each change sets both members; a reader never sees one without the other.
    const std::vector<std::pair<double, int>> seen = {pairOf(defaults), {0.5, 3}, {1.25, 7}};
    std::atomic<bool> done{false};
    std::thread status([&] {
        while (!done.load()) {
            const auto pair = pairOf(engine->samplingOptions());
            // Only the defaults, 0.5 with 3 and 1.25 with 7 are ever written. A pair such as 0.5
            // with 7 would show a change that was only half applied.
            EXPECT_NE(std::find(seen.begin(), seen.end(), pair), seen.end()) << pair.first << " " << pair.second;
        }
    });
    // Odd rounds write one pair and even rounds the other, with a reset after each, so the reader
    // meets all the transitions between the three states many times.
    for (int i = 0; i < 500; ++i) {
        engine->setSamplingOptions(i % 2 ? Json{{"temperature", 0.5}, {"top_k", 3}} : Json{{"temperature", 1.25}, {"top_k", 7}});
        engine->resetSamplingOptions();
    }
    // Has to come before the join, because the reader loops until it sees the flag.
    done.store(true);
    status.join();
}

TEST(SamplingOptions, ChainHoldsOnlyTheSamplersThatChangeAnything) {
    SamplingOptions all;
    // The other members keep their defaults, which already call for a sampler each; only min-p has
    // to be switched on to get the full chain.
    all.minP = 0.05f;
    EXPECT_EQ(chainNames(all), (std::vector<std::string>{"penalties", "top-k", "top-p", "min-p", "temp", "dist"}));

    SamplingOptions neutral;
    neutral.repeatPenalty = 1.0f;
    neutral.topP = 1.0f;
    neutral.topK = 0;
    neutral.minP = 0.0f;
    // Temperature and the final draw stay even when all the filters are neutral, since a token
    // still has to be chosen.
    EXPECT_EQ(chainNames(neutral), (std::vector<std::string>{"temp", "dist"}));

    SamplingOptions noWindow;
    // The default penalty is not neutral, as the first case shows, but with a window of zero
    // tokens there is nothing to penalise, so that sampler is left out and top-k comes first.
    noWindow.repeatLastN = 0;
    EXPECT_EQ(chainNames(noWindow).front(), "top-k");
}

TEST(ChatEngine, SwitchesFlashAttentionOn) {
    NuvikLLMEngine engine;
    llama_context_params params = llama_context_default_params();
    // Set to disabled explicitly, so that the check cannot pass merely because of the library's
    // default. Neither a model nor a context is needed for this call.
    params.flash_attn_type = LLAMA_FLASH_ATTN_TYPE_DISABLED;
    engine.adjustContextParams(params);
    EXPECT_EQ(params.flash_attn_type, LLAMA_FLASH_ATTN_TYPE_ENABLED);
}

// A rendered prompt is weighed against the context before it is tokenized, and tokenizing
// stops once the count has passed n_ctx.
TEST(ChatEngine, RenderedPromptStopsAtTheContext) {
    auto engine = loadedEngine("qwen3-random.gguf", smallContext(256));
    const auto nCtx = static_cast<size_t>(engine->contextStatus().nCtx);
    RenderedPrompt many;
    for (int i = 0; i < 100; ++i) {
        many.text += "<|im_start|>";
        // Taken after the marker and before the client text is appended, so the offset is where
        // that text starts. The 16 bytes are eight letters, seven spaces and the line feed.
        many.clientSpans.push_back({many.text.size(), 16});
        many.text += "a b c d e f g h\n";
    }
    // The text is 100 times 12 + 16 bytes, 2800 in all. It has to stay below 32 bytes per
    // position, 8192 for 256 positions, or the size check would refuse it before any tokenizing.
    ASSERT_LT(many.text.size(), nCtx * 32);
    const std::vector<int32_t> tokens = engine->tokenizeRenderedPrompt(many, {});
    EXPECT_GT(tokens.size(), nCtx);
    // The slack covers the block that is being worked on when the count passes n_ctx: one marker
    // and 16 bytes of client text.
    EXPECT_LT(tokens.size(), nCtx + 20) << "tokenizing went on past the context";

    std::string message;
    // One byte over the limit, for 256 positions 8193 against 8192, in a single client range that
    // covers the whole text.
    const RenderedPrompt huge{std::string(nCtx * 32 + 1, ' '), {{0, nCtx * 32 + 1}}};
    EXPECT_EQ(codeOf([&] { engine->tokenizeRenderedPrompt(huge, {}); }, &message), 2);
    EXPECT_EQ(message, "prompt text (" + std::to_string(nCtx * 32 + 1) + " bytes) exceeds what n_ctx can hold (" +
                           std::to_string(nCtx * 32) + " bytes)");
}

TEST(ChatEngine, PromptMustFitTheContext) {
    auto engine = loadedEngine("qwen3-random.gguf", smallContext(256));
    const int32_t nCtx = engine->contextStatus().nCtx;
    // The reported length may be larger than the requested one, so the prompts below are sized
    // from nCtx and not from 256.
    ASSERT_GE(nCtx, 256);
    std::string message;

    EXPECT_EQ(codeOf([&] { engine->startGeneration(plainTokens(static_cast<size_t>(nCtx) + 1)); }, &message), 2);
    EXPECT_EQ(message, "prompt tokens (0+" + std::to_string(nCtx + 1) + ") exceed n_ctx (" + std::to_string(nCtx) + ")");
    // The prompt is refused as a whole: no part of it has reached the context and no generation is
    // running.
    EXPECT_EQ(engine->contextStatus().nPast, 0);
    EXPECT_FALSE(engine->isGenerating());

    // A first turn, then a second that fills the rest exactly, then one token more.
    EXPECT_TRUE(engine->startGeneration(plainTokens(100)));
    // 100 + (nCtx - 99) is one more than fits; with 256 positions that is 100 + 157 = 257.
    EXPECT_EQ(codeOf([&] { engine->startGeneration(plainTokens(static_cast<size_t>(nCtx) - 99)); }, &message), 2);
    EXPECT_EQ(message, "prompt tokens (100+" + std::to_string(nCtx - 99) + ") exceed n_ctx (" + std::to_string(nCtx) + ")");
    // The refused second turn leaves the first one in place, so the conversation can go on with a
    // shorter prompt.
    EXPECT_EQ(engine->contextStatus().nPast, 100);
    // Exactly filling the context is allowed: with 256 positions, 100 + 156. The limit only
    // refuses what goes beyond it.
    EXPECT_TRUE(engine->startGeneration(plainTokens(static_cast<size_t>(nCtx) - 100)));
    EXPECT_EQ(engine->contextStatus().nPast, nCtx);
    EXPECT_EQ(engine->contextStatus().cellsUsed, nCtx);
}

TEST(ChatEngine, StartRefusesBadInput) {
    auto engine = loadedEngine("qwen3-random.gguf", smallContext());
    std::string message;
    EXPECT_EQ(codeOf([&] { engine->startGeneration(std::vector<int32_t>{}); }, &message), 3);
    EXPECT_EQ(message, "prompt tokens are empty");
    // Valid ids run from 0 to 151935, so the vocabulary size itself is the first id out of range.
    // The message gives the index of the offending token, here the middle one.
    EXPECT_EQ(codeOf([&] { engine->startGeneration(std::vector<int32_t>{5, 151936, 7}); }, &message), 3);
    EXPECT_EQ(message, "prompt has an out-of-range token (index=1 token=151936 n_vocab=151936)");
    EXPECT_EQ(codeOf([&] { engine->startGeneration(std::vector<int32_t>{-1}); }, &message), 3);
    EXPECT_EQ(message, "prompt has an out-of-range token (index=0 token=-1 n_vocab=151936)");
    // None of the refused prompts moved the position, not even the one whose first token was
    // valid.
    EXPECT_EQ(engine->contextStatus().nPast, 0);

    // A reset stores a configuration without creating the context again.
    ContextConfig zeroBatch = smallContext();
    zeroBatch.nBatch = 0;
    // The reset takes the zero without complaint; the value is only checked when the next prompt
    // starts.
    engine->resetContext(zeroBatch);
    EXPECT_EQ(codeOf([&] { engine->startGeneration(plainTokens(4)); }, &message), 3);
    EXPECT_EQ(message, "invalid n_batch value (0)");

    NuvikLLMEngine bare;
    EXPECT_EQ(codeOf([&] { bare.startGeneration(plainTokens(4)); }, &message), 6);
    EXPECT_EQ(message, "context is not initialized");
    // Filled beforehand, so that the check below proves that the call clears it. Unlike
    // startGeneration, fetching without a context returns false and does not throw.
    std::string piece = "left over";
    EXPECT_FALSE(bare.fetchNextToken(piece));
    EXPECT_TRUE(piece.empty());
}

TEST(ChatEngine, ImageInputNeedsAVisionProjector) {
    auto engine = loadedEngine("qwen3-random.gguf", smallContext());
    std::string message;
    EXPECT_FALSE(engine->supportsImageInput());
    // A single byte is enough as an image, because the absent projector is reported before the
    // contents could matter.
    EXPECT_EQ(codeOf([&] { engine->startGenerationWithImages("<__media__>", {ByteBuffer{1}}); }, &message), 3);
    EXPECT_EQ(message, "this model does not support image input (no files.mmproj)");
    NuvikLLMEngine bare;
    // This engine has no projector either, yet the answer is code 6: the context is checked first.
    EXPECT_EQ(codeOf([&] { bare.startGenerationWithImages("<__media__>", {ByteBuffer{1}}); }, &message), 6);
    EXPECT_EQ(message, "context is not initialized");
}

// Makes every graph computation fail once the context holds more than `threshold` positions.
struct AbortBeyond {
    // Both this pointer and the object itself are only borrowed by the callback, so the object
    // must stay alive for as long as it is registered.
    llama_context* context;
    llama_pos threshold;
    // Static, so that it fits the library's plain function pointer; the object arrives through the
    // data argument.
    static bool check(void* data) {
        auto* self = static_cast<AbortBeyond*>(data);
        // Returning true stops the computation. Positions count from 0, so a highest position
        // equal to the threshold already means one more than that many. An empty sequence gives -1
        // and lets the computation run.
        return llama_memory_seq_pos_max(llama_get_memory(self->context), 0) >= self->threshold;
    }
};

TEST(ChatEngine, FailedPromptDecodeLeavesTheConversationAsItWas) {
    ContextConfig config = smallContext(512);
    // With batches of 16, the 40-token prompt is decoded in chunks of 16, 16 and 8, which makes a
    // failure in the middle possible.
    config.nBatch = 16;
    config.nUbatch = 16;
    auto engine = loadedEngine("qwen3-random.gguf", config);
    ASSERT_TRUE(engine->startGeneration(plainTokens(8)));

    // The second prompt's first chunk decodes, its second fails.
    AbortBeyond abort{engine->context(), 8 + 16};
    // Registered only after the first prompt, which holds positions 0 to 7. The first chunk then
    // reaches position 23, below the threshold of 24, and the second chunk crosses it.
    llama_set_abort_callback(engine->context(), &AbortBeyond::check, &abort);
    std::string message;
    EXPECT_EQ(codeOf([&] { engine->startGeneration(plainTokens(40)); }, &message), 6);
    // Only the start is compared, because the return code of the library follows it.
    EXPECT_EQ(message.rfind("llama_decode failed (prompt): ret=", 0), 0u) << message;
    // The 16 tokens of the chunk that did decode are taken out again. Left in place, they would
    // occupy the positions that the next prompt needs.
    EXPECT_EQ(engine->contextStatus().nPast, 8);
    EXPECT_EQ(engine->contextStatus().cellsUsed, 8);
    EXPECT_FALSE(engine->isGenerating());

    // Unregistered before the same prompt is tried again, and before the object it points to goes
    // out of scope.
    llama_set_abort_callback(engine->context(), nullptr, nullptr);
    EXPECT_TRUE(engine->startGeneration(plainTokens(40)));
    // 8 + 40: the repeated prompt follows the first turn directly, with nothing left from the
    // failed attempt.
    EXPECT_EQ(engine->contextStatus().nPast, 48);
    EXPECT_EQ(engine->contextStatus().cellsUsed, 48);
}

TEST(ChatEngine, StopsAtMaxTokensAndCountsEveryToken) {
    auto engine = loadedEngine("qwen3-random.gguf", smallContext());
    engine->setSamplingOptions({{"max_tokens", 5}});
    ASSERT_TRUE(engine->startGeneration(plainTokens(10)));
    std::string text;
    for (const std::string& piece : allPieces(*engine)) text += piece;
    GenerationStats stats = engine->generationStats();
    EXPECT_EQ(stats.stopReason, "n_predict");
    EXPECT_EQ(stats.generatedTokens, 5);
    // 10 prompt tokens and all 5 generated ones. The last token is decoded too, although the
    // generation ends with it, so the next turn finds the complete answer in the context.
    EXPECT_EQ(engine->contextStatus().nPast, 15);
    EXPECT_FALSE(engine->isGenerating());
    std::string piece;
    // Fetching after the end is harmless: it returns false again and keeps the stop reason.
    EXPECT_FALSE(engine->fetchNextToken(piece));
    EXPECT_EQ(engine->generationStats().stopReason, "n_predict");
}

TEST(ChatEngine, EachTokenIsHandedOutBeforeItIsDecoded) {
    ContextConfig config = smallContext();
    // Zero means no token limit, so here only the context can end the generation.
    config.maxTokens = 0;
    auto engine = loadedEngine("qwen3-random.gguf", config);
    const int32_t nCtx = engine->contextStatus().nCtx;
    // Leaves six free positions, few enough to run the context full quickly.
    const int32_t prompt = nCtx - 6;
    // Both fetch operations, until the context has no room for the last token handed out.
    for (bool raw : {false, true}) {
        ASSERT_TRUE(engine->startGeneration(plainTokens(static_cast<size_t>(prompt))));
        RawToken token;
        std::string piece;
        while (raw ? engine->fetchNextRawToken(token) : engine->fetchNextToken(piece)) {
            // Every token before the one just handed out is in the context.
            EXPECT_EQ(engine->past(), prompt + engine->generated() - 1) << raw;
        }
        GenerationStats stats = engine->generationStats();
        EXPECT_EQ(stats.stopReason, "decode_error") << raw;
        // Seven tokens for six free positions. The seventh is handed out and counted, but its
        // decode in the following call finds no room.
        EXPECT_EQ(stats.generatedTokens, nCtx - prompt + 1) << raw;
        EXPECT_EQ(engine->contextStatus().nPast, nCtx) << raw;
        EXPECT_EQ(engine->contextStatus().cellsUsed, nCtx) << raw;
        EXPECT_FALSE(engine->isGenerating());
        // Empties the context for the second operation, whose prompt would otherwise not fit.
        engine->resetContext(config);
    }
}

TEST(ChatEngine, NewContextStartsWithoutTheTokenHandedOutInTheOldOne) {
    const ContextConfig config = smallContext();
    auto engine = loadedEngine("qwen3-random.gguf", config);
    ASSERT_TRUE(engine->startGeneration(plainTokens(10)));
    std::string piece;
    // The first token is now handed out but not yet decoded, so the engine still has it pending
    // when the context is replaced.
    ASSERT_TRUE(engine->fetchNextToken(piece));
    engine->initContext(config);
    EXPECT_EQ(engine->contextStatus().nPast, 0);
    // Zero cells show that the pending token was dropped and not carried over into the new
    // context.
    EXPECT_EQ(engine->contextStatus().cellsUsed, 0);
}

TEST(ChatEngine, HardCapEndsAnUnlimitedGeneration) {
    ContextConfig config = smallContext();
    config.maxTokens = 0;
    auto engine = loadedEngine("qwen3-random.gguf", config);
    // Both fetch operations, two tokens short of the cap.
    for (bool raw : {false, true}) {
        ASSERT_TRUE(engine->startGeneration(plainTokens(4)));
        // Has to follow startGeneration, which begins the count anew. Real generation up to the
        // cap would take far too long and would fill the context first.
        engine->generated() = NuvikLLMEngine::kHardCap - 2;
        int fetched = 0;
        RawToken token;
        std::string piece;
        while (raw ? engine->fetchNextRawToken(token) : engine->fetchNextToken(piece)) ++fetched;
        GenerationStats stats = engine->generationStats();
        EXPECT_EQ(stats.stopReason, "hardcap") << raw;
        // The count ends exactly on the cap, so the token that reaches it is still counted.
        EXPECT_EQ(stats.generatedTokens, NuvikLLMEngine::kHardCap) << raw;
        // Raw tokens come one per call; pieces may join tokens.
        if (raw) {
            EXPECT_EQ(fetched, 2);
        } else {
            // Bytes of an unfinished character are held back, so two tokens can give fewer than
            // two pieces.
            EXPECT_LE(fetched, 2);
        }
        engine->resetContext(config);
    }
}

TEST(ChatEngine, AbortFromAnotherThreadEndsTheGeneration) {
    // Without an abort the generation would run until the context is full.
    ContextConfig config = smallContext(1024);
    config.maxTokens = 0;
    auto engine = loadedEngine("qwen3-random.gguf", config);

    // An abort without a generation only logs and keeps the last stop reason.
    engine->setSamplingOptions({{"max_tokens", 1}});
    ASSERT_TRUE(engine->startGeneration(plainTokens(4)));
    allPieces(*engine);
    engine->abortGeneration();
    EXPECT_EQ(engine->generationStats().stopReason, "n_predict");

    // Brings back the unlimited setting of the configuration. With max_tokens still at 1 the next
    // generation would end before the other thread could abort it.
    engine->resetSamplingOptions();
    ASSERT_TRUE(engine->startGeneration(plainTokens(4)));
    // Starting a generation clears the reason of the previous one.
    EXPECT_EQ(engine->generationStats().stopReason, "");
    std::atomic<bool> running{false};
    std::thread stopper([&] {
        while (!running.load()) std::this_thread::yield();
        engine->abortGeneration();
    });
    RawToken token;
    int fetched = 0;
    while (engine->fetchNextRawToken(token)) {
        // The other thread waits until three tokens have arrived, so the abort meets a generation
        // that is really running.
        if (++fetched == 3) running.store(true);
    }
    // Set again in case the loop ended before the third token; without it the waiting thread would
    // never finish and the join would hang.
    running.store(true);
    stopper.join();
    EXPECT_EQ(engine->generationStats().stopReason, "abort");
    // Free positions remain, so the generation was ended by the abort and not by a full context.
    EXPECT_LT(engine->contextStatus().nPast, engine->contextStatus().nCtx);
    EXPECT_FALSE(engine->isGenerating());
}

TEST(ChatEngine, EndOfTurnClosesTheTurnInTheContext) {
    auto engine = loadedEngine("qwen3-scripted.gguf", smallContext());
    std::vector<int32_t> prompt = chatPrompt(*engine);
    ASSERT_TRUE(engine->startGeneration(prompt));
    std::string text;
    for (const std::string& piece : allPieces(*engine)) text += piece;
    EXPECT_EQ(text, "Hello from the scripted model.");
    GenerationStats stats = engine->generationStats();
    EXPECT_EQ(stats.stopReason, "eot");
    // The end-of-turn token is not counted as generated, although it does take a position in the
    // context.
    EXPECT_EQ(stats.generatedTokens, 6);
    // The six answer tokens and the end-of-turn token.
    const auto past = static_cast<int32_t>(prompt.size()) + 7;
    // The end token must be in the context as well, or the next turn would follow an answer that
    // was never closed.
    EXPECT_EQ(engine->contextStatus().nPast, past);
    EXPECT_EQ(engine->contextStatus().cellsUsed, past);

    // The next turn follows, and answers again.
    ASSERT_TRUE(engine->startGeneration(chatPrompt(*engine)));
    text.clear();
    for (const std::string& piece : allPieces(*engine)) text += piece;
    EXPECT_EQ(text, "Hello from the scripted model.");
}

TEST(ChatEngine, EndOfTurnInAFullContextIsNotDecoded) {
    auto engine = loadedEngine("qwen3-scripted.gguf", smallContext(256));
    const int32_t nCtx = engine->contextStatus().nCtx;
    std::vector<int32_t> prompt = chatPrompt(*engine);
    // Filler first, so that the prompt and the six answer tokens fill the context exactly.
    std::vector<int32_t> filler = plainTokens(static_cast<size_t>(nCtx) - prompt.size() - 6);
    // This turn is started but never fetched from. The next startGeneration simply appends its
    // prompt, so the filler only takes up space.
    ASSERT_TRUE(engine->startGeneration(filler));
    ASSERT_TRUE(engine->startGeneration(prompt));
    std::string text;
    for (const std::string& piece : allPieces(*engine)) text += piece;
    EXPECT_EQ(text, "Hello from the scripted model.");
    EXPECT_EQ(engine->generationStats().stopReason, "eot");
    // The end-of-turn token would need position nCtx + 1. It is left out, and the reason is still
    // the end of the turn and not a decode error.
    EXPECT_EQ(engine->contextStatus().nPast, nCtx);
}

TEST(ChatEngine, EndOfGenerationThatIsNotEndOfTurnIsSkipped) {
    auto engine = loadedEngine("qwen3-scripted-eog.gguf", smallContext());
    std::vector<int32_t> prompt = chatPrompt(*engine);
    ASSERT_TRUE(engine->startGeneration(prompt));
    // Between the two pieces the model produces an end-of-generation token of another kind, which
    // gives no piece and does not stop the loop.
    EXPECT_EQ(allPieces(*engine), (std::vector<std::string>{"Hi", " there"}));
    GenerationStats stats = engine->generationStats();
    EXPECT_EQ(stats.stopReason, "eot");
    EXPECT_EQ(stats.generatedTokens, 2);
    // "Hi", the skipped token, " there" and the end of turn are all in the context.
    EXPECT_EQ(engine->contextStatus().nPast, static_cast<int32_t>(prompt.size()) + 4);
}

TEST(ChatEngine, CharacterSplitOverTokensIsOnePiece) {
    auto engine = loadedEngine("qwen3-scripted-utf8.gguf", smallContext());
    ASSERT_TRUE(engine->startGeneration(chatPrompt(*engine)));
    // The four bytes are one UTF-8 character spread over three tokens, so six tokens arrive as
    // four pieces. The bytes are held back until the character is complete.
    EXPECT_EQ(allPieces(*engine), (std::vector<std::string>{"C", "lef", " \xF0\x9D\x84\x9E", " ok"}));
    EXPECT_EQ(engine->generationStats().generatedTokens, 6);
}

TEST(ChatEngine, NPredictStopsInsideAnIncompleteCharacter) {
    auto engine = loadedEngine("qwen3-scripted-utf8.gguf", smallContext());
    engine->setSamplingOptions({{"max_tokens", 4}});
    ASSERT_TRUE(engine->startGeneration(chatPrompt(*engine)));
    // The fourth token leaves the character unfinished; its bytes are dropped.
    EXPECT_EQ(allPieces(*engine), (std::vector<std::string>{"C", "lef"}));
    // All four tokens count towards the limit, including the two whose bytes never became a piece.
    EXPECT_EQ(engine->generationStats().stopReason, "n_predict");
    EXPECT_EQ(engine->generationStats().generatedTokens, 4);
}

TEST(ChatEngine, RawTokensDeliverTheEndTokenOnce) {
    auto engine = loadedEngine("qwen3-scripted.gguf", smallContext());
    std::vector<int32_t> prompt = chatPrompt(*engine);
    ASSERT_TRUE(engine->startGeneration(prompt));
    std::vector<RawToken> tokens;
    RawToken token;
    while (engine->fetchNextRawToken(token)) tokens.push_back(token);
    // Six answer tokens and the end token. The piece operation hides that last one, while the raw
    // operation hands it out.
    ASSERT_EQ(tokens.size(), 7u);
    std::string text;
    for (size_t i = 0; i < 6; ++i) {
        EXPECT_FALSE(tokens[i].isEog);
        EXPECT_FALSE(tokens[i].isControl);
        text += tokens[i].piece;
    }
    EXPECT_EQ(text, "Hello from the scripted model.");
    EXPECT_EQ(tokens[6].id, 151645);
    EXPECT_EQ(tokens[6].piece, "<|im_end|>");
    EXPECT_TRUE(tokens[6].isEog);
    EXPECT_TRUE(tokens[6].isControl);
    // The call that ended the loop returned false and reset the token, so the end token does not
    // linger in the output.
    EXPECT_EQ(token.id, 0);
    EXPECT_EQ(token.piece, "");
    EXPECT_FALSE(engine->fetchNextRawToken(token));
    GenerationStats stats = engine->generationStats();
    EXPECT_EQ(stats.stopReason, "eot");
    // Delivered, yet not counted: both operations report the same number for the same answer.
    EXPECT_EQ(stats.generatedTokens, 6);
    EXPECT_EQ(engine->contextStatus().nPast, static_cast<int32_t>(prompt.size()) + 7);
}

std::vector<int32_t> nextRawIds(NuvikLLMEngine& engine, int count) {
    std::vector<int32_t> ids;
    RawToken token;
    // The count is tested first, so no token beyond it is fetched. The generation may stop sooner
    // and the list be shorter, which is why callers check the size of their reference run.
    for (int i = 0; i < count && engine.fetchNextRawToken(token); ++i) ids.push_back(token.id);
    return ids;
}

TEST(ChatEngine, SavedStateRestoresTheSameContinuation) {
    const ContextConfig config = smallContext();
    auto engine = loadedEngine("qwen3-random.gguf", config);
    // An empty buffer means that there is nothing to restore and is accepted, unlike the three
    // stray bytes at the end of the test.
    EXPECT_EQ(codeOf([&] { engine->restoreKVState({}); }), 0);
    ASSERT_TRUE(engine->startGeneration(plainTokens(20)));
    const int32_t past = engine->contextStatus().nPast;
    EXPECT_GT(engine->kvStateSize(), 0u);
    // Saved right after the prompt, before any token is fetched, so the state holds exactly the 20
    // prompt positions.
    ByteBuffer saved = engine->saveKVState();
    ASSERT_FALSE(saved.empty());

    ASSERT_TRUE(engine->startGeneration(std::vector<int32_t>{4242}));
    // Sampling starts from the defaults here, as it does after the context reset below; otherwise
    // the two runs could differ for reasons unrelated to the saved state.
    engine->resetSamplingOptions();
    std::vector<int32_t> first = nextRawIds(*engine, 8);
    ASSERT_EQ(first.size(), 8u);

    engine->resetContext(config);
    EXPECT_EQ(engine->contextStatus().nPast, 0);
    EXPECT_EQ(engine->contextStatus().cellsUsed, 0);
    engine->restoreKVState(saved);
    EXPECT_EQ(engine->contextStatus().cellsUsed, past);
    // Matches the position to the restored cells, so the one-token prompt lands at position 20,
    // just as in the first run.
    engine->past() = past;
    ASSERT_TRUE(engine->startGeneration(std::vector<int32_t>{4242}));
    // The same context, seed and prompt have to give the same eight ids; a state that was restored
    // only in part could change them.
    EXPECT_EQ(nextRawIds(*engine, 8), first);

    std::string message;
    NuvikLLMEngine bare;
    EXPECT_EQ(bare.kvStateSize(), 0u);
    EXPECT_EQ(codeOf([&] { bare.saveKVState(); }, &message), 6);
    EXPECT_EQ(message, "no context");
    EXPECT_EQ(codeOf([&] { bare.restoreKVState(saved); }, &message), 6);
    EXPECT_EQ(message, "no context");
    // Three bytes are no valid state. The library reads nothing from them, and the engine turns
    // that into code 8.
    EXPECT_EQ(codeOf([&] { engine->restoreKVState(ByteBuffer{1, 2, 3}); }, &message), 8);
    EXPECT_EQ(message, "failed to restore KV cache (read=0)");
}

TEST(ChatEngine, TurnAfterAResetMatchesATurnInAFreshContext) {
    const ContextConfig config = smallContext();
    // Random text: every sampler option changes which tokens come.
    auto engine = loadedEngine("qwen3-random-text.gguf", config);
    ASSERT_TRUE(engine->startGeneration(plainTokens(20)));
    // The reference run, taken in a context that has never been reset. Each later run is compared
    // with it.
    const std::vector<int32_t> fresh = nextRawIds(*engine, 8);
    ASSERT_EQ(fresh.size(), 8u);
    // Options set after a reset, and whether their turn samples as the default chain does.
    const struct {
        Json options;
        bool likeDefaults;
    } cases[] = {
        {Json(), true},
        {Json{{"temperature", config.temperature}, {"seed", config.seed}}, true},
        {Json{{"temperature", 1.5}}, false},
        {Json{{"seed", 7}, {"top_k", 3}}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.options.dump());
        engine->resetContext(config);
        // Null stands for a turn without any option call, which differs from setting options equal
        // to the defaults.
        if (!c.options.is_null()) engine->setSamplingOptions(c.options);
        ASSERT_TRUE(engine->startGeneration(plainTokens(20)));
        // Checked in both directions: default values must reproduce the reference, and other
        // values must change it, or options set after a reset would have had no effect.
        EXPECT_EQ(nextRawIds(*engine, 8) == fresh, c.likeDefaults);
        // A longer conversation, so that the reset leaves cells the next turn reuses.
        ASSERT_TRUE(engine->startGeneration(plainTokens(60, 3000)));
        nextRawIds(*engine, 8);
        engine->resetContext(config);
        ASSERT_TRUE(engine->startGeneration(plainTokens(20)));
        // This reset also has to discard the options of the case, since the reference was sampled
        // with the defaults.
        EXPECT_EQ(nextRawIds(*engine, 8), fresh);
    }
}

TEST(ChatEngine, ResetContextEmptiesTheContextAndRestoresDefaults) {
    // The engine is built by hand, because loadedEngine would already have created the context
    // that the reset is meant to create.
    test::quietLibraries();
    NuvikLLMEngine engine;
    engine.loadModel(modelConfig("qwen3-random.gguf"));
    // Without a context it creates one.
    engine.resetContext(smallContext());
    ASSERT_TRUE(engine.hasContext());
    engine.setSamplingOptions({{"temperature", 1.5}, {"max_tokens", 2}});
    ASSERT_TRUE(engine.startGeneration(plainTokens(10)));
    allPieces(engine);
    ASSERT_EQ(engine.generationStats().stopReason, "n_predict");

    ContextConfig other = smallContext();
    // 0.25 is exact in binary, so the float and the JSON number compare equal.
    other.temperature = 0.25f;
    engine.resetContext(other);
    EXPECT_EQ(engine.contextStatus().nPast, 0);
    EXPECT_EQ(engine.contextStatus().cellsUsed, 0);
    // The defaults come from the configuration passed to the reset, so neither the 1.5 set earlier
    // nor the previous configuration remains.
    EXPECT_EQ(engine.samplingOptions()["temperature"], 0.25);
    // The statistics of the last generation survive the reset, so they can still be read
    // afterwards.
    EXPECT_EQ(engine.generationStats().stopReason, "n_predict");
    EXPECT_EQ(engine.generationStats().generatedTokens, 2);
}

}  // namespace
}  // namespace ostrel
