// Label scoring on the chat engine with the random test model: candidates, scores, size
// checks, and a conversation that goes on as if no scoring had happened.
#include <gtest/gtest.h>
#include <llama.h>

#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "LlamaTestSupport.h"
#include "server/engines/LabelScoring.h"
#include "server/engines/NuvikLLMEngine.h"
#include "support/NuvikExceptionCode.h"

namespace ostrel {
namespace {

// The weights are random, so generated text has no meaning of its own. The tests compare two
// engines, or the engine with the library, and do not expect fixed wording.
constexpr const char* kModel = "qwen3-random.gguf";
// The text stops right after the assistant header, so the logits at its last position rate the
// first token of the answer.
constexpr const char* kQuestion =
    "<|im_start|>user\nWhich letter comes first?\nA. one\nB. two<|im_end|>\n<|im_start|>assistant\n";

using test::codeOf;

// Exposes the library handles; can make the next state restore fail.
class OpenLLMEngine : public NuvikLLMEngine {
public:
    // Both handles stay owned by the engine and must not be freed or used after it is gone.
    llama_context* context() const { return context_.get(); }
    llama_model* model() const { return model_.get(); }

    void restoreKVState(const ByteBuffer& bytes) override {
        // Thrown before the base method runs, so the saved bytes are not applied at all.
        if (failRestore) throw NuvikException(NuvikException::kStateRestoreFailed, "failed to restore KV cache (read=0)");
        NuvikLLMEngine::restoreKVState(bytes);
    }

    // Throwing does not clear the flag: restores keep failing until the test sets it back to
    // false.
    bool failRestore = false;
};

std::unique_ptr<OpenLLMEngine> loadedEngine(int32_t nCtx = 256) {
    auto engine = std::make_unique<OpenLLMEngine>();
    // The model has to be loaded before initContext, which creates the context on top of it.
    engine->loadModel(test::modelConfig(kModel));
    ContextConfig config = test::smallContext(nCtx);
    // A small limit keeps each generated turn short, so two turns fit into the small context.
    config.maxTokens = 6;
    engine->initContext(config);
    return engine;
}

// One turn: the prompt decoded, then every piece until the turn ends.
std::string runTurn(NuvikLLMEngine& engine, const std::string& prompt) {
    // Starting a turn does not clear the context: the prompt is added after what earlier turns
    // left there, which is what makes two calls one conversation.
    engine.startGeneration(engine.tokenizePrompt(prompt, {}));
    std::string text;
    std::string piece;
    while (engine.fetchNextToken(piece)) text += piece;
    return text;
}

class LabelScoring : public ::testing::Test {
protected:
    // Runs once, before the first test of the suite.
    static void SetUpTestSuite() { test::quietLibraries(); }
};

TEST_F(LabelScoring, CandidatesAreTheSingleTokensOfBothForms) {
    auto engine = loadedEngine();
    const llama_vocab* vocab = llama_model_get_vocab(engine->model());
    std::vector<std::vector<int32_t>> candidates = labelCandidateTokens(vocab, {"A", "B"});
    ASSERT_EQ(candidates.size(), 2u);
    // The order is part of the result: first the token of the bare label, then that of the label
    // with a space in front.
    EXPECT_EQ(candidates[0], (std::vector<int32_t>{engine->tokenizeText("A", false, false)[0],
                                                   engine->tokenizeText(" A", false, false)[0]}));
    EXPECT_EQ(candidates[1].size(), 2u);
    // Different ids show that the two forms are separate candidates and not one token counted
    // twice.
    EXPECT_NE(candidates[0][0], candidates[0][1]);
}

TEST_F(LabelScoring, LabelsThatShareATokenOrSpellNoSingleTokenAreRefused) {
    auto engine = loadedEngine();
    const int32_t a = engine->tokenizeText(" A", false, false)[0];
    const int32_t plainA = engine->tokenizeText("A", false, false)[0];
    struct Case {
        std::vector<std::string> labels;
        std::string message;
    };
    // Label "A" brings the tokens of "A" and " A", and label " A" brings that of " A" again, so
    // the first message carries the spaced id. A repeated "A" already clashes on its bare form, so
    // the second carries the plain id, and the unrelated "B" before it does no harm.
    const std::vector<Case> cases = {
        {{"A", " A"}, "labels 'A' and ' A' tokenize to the same token (" + std::to_string(a) + ")"},
        {{"B", "A", "A"}, "labels 'A' and 'A' tokenize to the same token (" + std::to_string(plainA) + ")"},
        {{"A", "Supercalifragilistic expialidocious"},
         "label 'Supercalifragilistic expialidocious' does not tokenize to a single token"},
    };
    for (const Case& c : cases) {
        std::string message;
        // The empty prompt would fail later with code 2: the labels are checked first.
        EXPECT_EQ(codeOf([&] { engine->scoreLabels("", c.labels); }, &message), 3);
        EXPECT_EQ(message, c.message);
    }
}

TEST_F(LabelScoring, ChecksComeBeforeAnyWork) {
    // The checks run in a fixed order with a code for each stage: 1 without a model, 6 without a
    // context, then 2 for an empty label list or an unusable prompt.
    NuvikLLMEngine unloaded;
    std::string message;
    EXPECT_EQ(codeOf([&] { unloaded.scoreLabels("x", {"A"}); }, &message), 1);
    EXPECT_EQ(message, "model is not loaded");
    NuvikLLMEngine noContext;
    noContext.loadModel(test::modelConfig(kModel));
    EXPECT_EQ(codeOf([&] { noContext.scoreLabels("x", {"A"}); }, &message), 6);
    EXPECT_EQ(message, "context is not initialized");

    auto engine = loadedEngine();
    EXPECT_EQ(codeOf([&] { engine->scoreLabels("x", {}); }, &message), 2);
    EXPECT_EQ(message, "labels are empty");
    // An empty prompt shares its message with one that is too long; the count of 0 tells them
    // apart.
    EXPECT_EQ(codeOf([&] { engine->scoreLabels("", {"A"}); }, &message), 2);
    EXPECT_EQ(message, "decision prompt token count (0) exceeds n_ctx (256) or is empty");
}

TEST_F(LabelScoring, ScoresAreTheLogSumExpOfTheCandidatesLogits) {
    auto engine = loadedEngine();
    LabelScores scores = engine->scoreLabels(kQuestion, {"A", "B", "C"});
    ASSERT_EQ(scores.scores.size(), 3u);
    // Tokenized by the engine itself, so that the reference context below decodes exactly the same
    // ids.
    const std::vector<int32_t> prompt = engine->tokenizePrompt(kQuestion, {});
    EXPECT_EQ(scores.promptTokens, static_cast<int32_t>(prompt.size()));

    // The same prompt in a context of the library's own.
    llama_context_params params = llama_context_default_params();
    params.n_ctx = 256;
    // The whole prompt goes through one llama_decode call, which takes at most n_batch tokens, so
    // kQuestion must not grow beyond 64 tokens without raising this.
    params.n_batch = 64;
    params.n_ubatch = 64;
    params.n_threads = 2;
    params.n_threads_batch = 2;
    params.flash_attn_type = LLAMA_FLASH_ATTN_TYPE_ENABLED;
    // Declared after the engine and therefore destroyed before it, as a context must not outlive
    // its model.
    std::unique_ptr<llama_context, LlamaContextFree> reference(llama_init_from_model(engine->model(), params));
    ASSERT_NE(reference, nullptr);
    // A writable copy, because llama_batch_get_one takes a non-const pointer. The batch only
    // points at these ids, so the vector has to live through the decode.
    std::vector<int32_t> tokens = prompt;
    ASSERT_EQ(llama_decode(reference.get(), llama_batch_get_one(tokens.data(), static_cast<int32_t>(tokens.size()))), 0);
    // -1 picks the last output, which is the position after the full prompt.
    const float* logits = llama_get_logits_ith(reference.get(), -1);
    ASSERT_NE(logits, nullptr);
    const std::vector<std::string> labels = {"A", "B", "C"};
    for (size_t i = 0; i < labels.size(); ++i) {
        const int32_t plain = engine->tokenizeText(labels[i], false, false)[0];
        const int32_t spaced = engine->tokenizeText(" " + labels[i], false, false)[0];
        // Adds the weights of both spellings before taking the logarithm. With both logits at 2,
        // the score would be 2 + ln 2, about 2.693.
        const double expected = std::log(std::exp(static_cast<double>(logits[plain])) +
                                         std::exp(static_cast<double>(logits[spaced])));
        // The two contexts may round differently, so the scores are compared with a tolerance.
        EXPECT_NEAR(scores.scores[i], expected, 1e-3) << labels[i];
    }
    // With a single candidate the sum has one term and log(exp(x)) gives back x.
    EXPECT_FLOAT_EQ(logSumExp(logits, {12}), logits[12]);
}

TEST_F(LabelScoring, PromptsUpToTheContextLengthAreScored) {
    auto engine = loadedEngine(256);
    const std::string history = "<|im_start|>user\nhello<|im_end|>\n<|im_start|>assistant\n";
    // Leaves a conversation in the context, so that a prompt as long as the whole context fits
    // only if those cells are cleared for the scoring.
    runTurn(*engine, history);
    const ContextStatus before = engine->contextStatus();
    // Read back from the engine, so the prompt below follows the size really in use and not the
    // one requested.
    const int32_t nCtx = before.nCtx;

    // "<|im_start|>" is one token: a prompt of exactly n_ctx tokens, then one more.
    std::string full;
    for (int32_t i = 0; i < nCtx; ++i) full += "<|im_start|>";
    ASSERT_EQ(engine->tokenizePrompt(full, {}).size(), static_cast<size_t>(nCtx));
    // The limit is inclusive: with 256 cells, 256 tokens are scored and 257 are refused.
    EXPECT_EQ(engine->scoreLabels(full, {"A"}).promptTokens, nCtx);
    std::string message;
    EXPECT_EQ(codeOf([&] { engine->scoreLabels(full + "<|im_start|>", {"A"}); }, &message), 2);
    EXPECT_EQ(message, "decision prompt token count (" + std::to_string(nCtx + 1) + ") exceeds n_ctx (" +
                           std::to_string(nCtx) + ") or is empty");

    const ContextStatus after = engine->contextStatus();
    EXPECT_EQ(after.nPast, before.nPast);
    EXPECT_EQ(after.cellsUsed, before.cellsUsed);
}

TEST_F(LabelScoring, TheConversationGoesOnAsIfNothingHappened) {
    const std::string first = "<|im_start|>user\nTell me a story.<|im_end|>\n<|im_start|>assistant\n";
    const std::string second = "<|im_start|>user\nAnd then?<|im_end|>\n<|im_start|>assistant\n";
    // Two engines with the same model and settings run the same turns, and only one of them scores
    // in between. A difference in their text then comes from the scoring.
    auto plain = loadedEngine();
    auto scored = loadedEngine();

    EXPECT_EQ(runTurn(*scored, first), runTurn(*plain, first));
    const ContextStatus held = scored->contextStatus();
    // With nothing held, the comparisons below would pass without proving that a conversation was
    // brought back.
    ASSERT_GT(held.nPast, 0);
    const GenerationStats stats = scored->generationStats();

    LabelScores scores = scored->scoreLabels(kQuestion, {"A", "B"});
    EXPECT_EQ(scores.scores.size(), 2u);
    const ContextStatus after = scored->contextStatus();
    EXPECT_EQ(after.nPast, held.nPast);
    EXPECT_EQ(after.cellsUsed, held.cellsUsed);
    EXPECT_EQ(scored->generationStats().generatedTokens, stats.generatedTokens);
    EXPECT_EQ(scored->generationStats().stopReason, stats.stopReason);

    // Matching counters alone would not show damaged contents or a sampler that had moved on; the
    // text of a further turn depends on both.
    EXPECT_EQ(runTurn(*scored, second), runTurn(*plain, second));
    EXPECT_EQ(scored->contextStatus().nPast, plain->contextStatus().nPast);
}

TEST_F(LabelScoring, WithoutAConversationTheContextStaysEmpty) {
    auto engine = loadedEngine();
    engine->scoreLabels(kQuestion, {"A", "B"});
    // With no conversation to bring back, the cells of the scoring prompt itself still have to be
    // removed.
    EXPECT_EQ(engine->contextStatus().nPast, 0);
    EXPECT_EQ(engine->contextStatus().cellsUsed, 0);
}

TEST_F(LabelScoring, AFailedDecodePutsTheConversationBack) {
    const std::string first = "<|im_start|>user\nTell me a story.<|im_end|>\n<|im_start|>assistant\n";
    const std::string second = "<|im_start|>user\nAnd then?<|im_end|>\n<|im_start|>assistant\n";
    auto plain = loadedEngine();
    auto scored = loadedEngine();
    runTurn(*plain, first);
    runTurn(*scored, first);
    const ContextStatus held = scored->contextStatus();

    // A callback that returns true makes the library abort a running decode. It is set after the
    // first turns, so that only the scoring decode fails.
    llama_set_abort_callback(scored->context(), [](void*) { return true; }, nullptr);
    std::string message;
    EXPECT_EQ(codeOf([&] { scored->scoreLabels(kQuestion, {"A", "B"}); }, &message), 6);
    // rfind with position 0 tests for a prefix, which leaves the library's return value open.
    EXPECT_EQ(message.rfind("llama_decode failed (decision): ret=", 0), 0u) << message;
    // Has to be removed before the next turn, whose own decode would otherwise be aborted too.
    llama_set_abort_callback(scored->context(), nullptr, nullptr);

    EXPECT_EQ(scored->contextStatus().nPast, held.nPast);
    EXPECT_EQ(scored->contextStatus().cellsUsed, held.cellsUsed);
    EXPECT_EQ(runTurn(*scored, second), runTurn(*plain, second));
}

TEST_F(LabelScoring, AFailedRestoreLeavesAnEmptyContextThatSaysSo) {
    auto engine = loadedEngine();
    runTurn(*engine, "<|im_start|>user\nhello<|im_end|>\n<|im_start|>assistant\n");
    ASSERT_GT(engine->contextStatus().nPast, 0);

    // Set only after the turn has filled the context, so the scoring has a saved state that it
    // then cannot put back.
    engine->failRestore = true;
    std::string message;
    EXPECT_EQ(codeOf([&] { engine->scoreLabels(kQuestion, {"A", "B"}); }, &message), 8);
    EXPECT_EQ(message, "failed to restore KV cache (read=0)");
    // The position and the cell count must fall to zero together; a position left above 0 would
    // claim a history that the context no longer holds.
    EXPECT_EQ(engine->contextStatus().nPast, 0);
    EXPECT_EQ(engine->contextStatus().cellsUsed, 0);

    // The next turn is decoded from position 0.
    engine->failRestore = false;
    const std::vector<int32_t> next = engine->tokenizePrompt("<|im_start|>user\nAgain.<|im_end|>\n", {});
    engine->startGeneration(next);
    // No token is fetched after the start, so the count is exactly the prompt's length, with
    // nothing left from the lost turn or the scoring prompt.
    EXPECT_EQ(engine->contextStatus().nPast, static_cast<int32_t>(next.size()));
    EXPECT_EQ(engine->contextStatus().cellsUsed, static_cast<int64_t>(next.size()));
}

}  // namespace
}  // namespace ostrel
