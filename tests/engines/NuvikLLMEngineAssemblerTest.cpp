// A chat turn end to end on the scripted models: the Qwen3 renderer's prompt, the chat engine
// and the Qwen3 assembler, as the streamed chat route drives them.
#include <gtest/gtest.h>
#include <llama.h>

#include <memory>
#include <string>
#include <vector>

#include "LlamaTestSupport.h"
#include "server/engines/NuvikLLMEngine.h"
#include "server/prompts/AssemblerFactory.h"
#include "server/prompts/LLMChatPromptRenderer.h"

namespace ostrel {
namespace {

// What the streamed chat route makes of one turn.
struct Turn {
    std::vector<AssemblingSnapshot> snapshots;
    std::vector<ModelMessage> frames;
    std::string thinking;  // streamed as thinking text
    std::string text;      // streamed as message text
    GenerationStats stats;
    int32_t promptTokens = 0;
};

class ChatEngine : public NuvikLLMEngine {
public:
    // The scripted models' next token depends on the last one only: the most likely successor
    // of what the context holds last tells which token that is.
    int32_t successorOfLastToken() const {
        const float* logits = llama_get_logits_ith(context_.get(), -1);
        const int32_t n = llama_vocab_n_tokens(vocab());
        int32_t best = 0;
        for (int32_t i = 1; i < n; ++i) {
            if (logits[i] > logits[best]) best = i;
        }
        return best;
    }
};

constexpr int32_t kEndOfTurn = 151645;  // <|im_end|>

std::unique_ptr<ChatEngine> chatEngine(const std::string& file) {
    test::quietLibraries();
    auto engine = std::make_unique<ChatEngine>();
    engine->loadModel(test::modelConfig(file));
    engine->initContext(test::smallContext(512));
    return engine;
}

Turn runTurn(NuvikLLMEngine& engine, const std::string& userText, int32_t thinkLevel = 1) {
    RenderOptions options;
    options.thinkLevel = thinkLevel;
    RenderedPrompt prompt =
        createChatPromptRenderer("qwen3")->renderPrompt({Json{{"role", "user"}, {"content", userText}}}, options);
    std::vector<int32_t> tokens = engine.tokenizeRenderedPrompt(prompt, {});
    Turn turn;
    turn.promptTokens = static_cast<int32_t>(tokens.size());
    EXPECT_TRUE(engine.startGeneration(tokens));
    AssemblerConfig config;
    std::unique_ptr<ModelMessageAssembler> assembler = createAssembler("qwen3", &config);
    assembler->primeFromRawPrompt(prompt.text);
    engine.runWithAssembler(
        *assembler,
        [&](const AssemblingSnapshot& s) {
            turn.snapshots.push_back(s);
            if (s.metaType == "thought" && !s.lastPiece.empty()) {
                turn.thinking += s.lastPiece;
            } else {
                turn.text += s.delta;
            }
        },
        [&](const ModelMessage& frame) { turn.frames.push_back(frame); });
    turn.stats = engine.generationStats();
    return turn;
}

struct FrameView {
    std::string channel;
    std::string metaType;
    std::string content;
    bool operator==(const FrameView&) const = default;
};

std::vector<FrameView> viewOf(const std::vector<ModelMessage>& frames) {
    std::vector<FrameView> views;
    for (const ModelMessage& frame : frames) views.push_back({frame.channel, frame.metaType, frame.content});
    return views;
}

std::ostream& operator<<(std::ostream& out, const FrameView& view) {
    return out << "{" << view.channel << ", " << view.metaType << ", \"" << view.content << "\"}";
}

TEST(ChatTurn, ThoughtAndMessageFlowIntoFramesAndTheTurnIsClosed) {
    auto engine = chatEngine("qwen3-scripted-think.gguf");
    Turn turn = runTurn(*engine, "What now?");

    const std::vector<FrameView> expected = {
        {"thought", "thought", "Planning the reply."},
        {"message", "message", "\n\nThe answer is ready!"},
    };
    EXPECT_EQ(viewOf(turn.frames), expected);
    EXPECT_EQ(turn.thinking, "Planning the reply.");
    EXPECT_EQ(turn.text, "\n\nThe answer is ready!");
    EXPECT_EQ(turn.stats.stopReason, "eot");
    EXPECT_FALSE(engine->isGenerating());

    // Every pull is counted: the thought closes with its marker, the message at the final pull.
    const auto thoughtTokens =
        static_cast<int32_t>(engine->tokenizeText("<think>Planning the reply.</think>", false, true).size());
    ASSERT_EQ(turn.frames.size(), 2u);
    EXPECT_EQ(turn.frames[0].tokens, thoughtTokens);
    EXPECT_EQ(turn.frames[1].tokens, turn.stats.generatedTokens + 1);
    EXPECT_EQ(turn.snapshots.size(), static_cast<size_t>(turn.stats.generatedTokens) + 1);

    // The answer and its end-of-turn token stay in the context.
    const int32_t afterFirst = turn.promptTokens + turn.stats.generatedTokens + 1;
    EXPECT_EQ(engine->contextStatus().nPast, afterFirst);
    EXPECT_EQ(engine->contextStatus().cellsUsed, afterFirst);
    // The end-of-turn token is outside the script: its successor opens the script again.
    EXPECT_EQ(engine->successorOfLastToken(), engine->tokenizeText("<think>", false, true).front());

    // The next turn follows the closed one and gives the same frames.
    Turn second = runTurn(*engine, "And then?");
    EXPECT_EQ(viewOf(second.frames), expected);
    EXPECT_EQ(engine->contextStatus().nPast, afterFirst + second.promptTokens + second.stats.generatedTokens + 1);

    // A fresh engine repeats the first turn exactly.
    auto again = chatEngine("qwen3-scripted-think.gguf");
    Turn repeat = runTurn(*again, "What now?");
    EXPECT_EQ(viewOf(repeat.frames), expected);
    EXPECT_EQ(repeat.stats.generatedTokens, turn.stats.generatedTokens);
}

TEST(ChatTurn, PromptThatOpensTheThoughtStartsInThoughtMode) {
    auto engine = chatEngine("qwen3-scripted.gguf");
    Turn turn = runTurn(*engine, "Think first.", 2);
    // The prompt opened the thought and the model never closes it: the text stays thought.
    EXPECT_EQ(viewOf(turn.frames), (std::vector<FrameView>{{"message", "thought", "Hello from the scripted model."}}));
    EXPECT_EQ(turn.thinking, "Hello from the scripted model.");
    EXPECT_EQ(turn.text, "");
    EXPECT_EQ(turn.stats.stopReason, "eot");
}

TEST(ChatTurn, AssemblerStopTokenEndsTheGenerationAsEndOfTurn) {
    auto engine = chatEngine("qwen3-scripted-stop.gguf");
    Turn turn = runTurn(*engine, "Greet me.");
    EXPECT_EQ(viewOf(turn.frames), (std::vector<FrameView>{{"message", "message", "Hi there"}}));
    EXPECT_EQ(turn.text, "Hi there");
    EXPECT_EQ(turn.stats.stopReason, "eot");
    EXPECT_EQ(turn.stats.generatedTokens, 3);
    EXPECT_FALSE(engine->isGenerating());
    std::string piece;
    EXPECT_FALSE(engine->fetchNextToken(piece));

    // "Hi", " there" and the end-of-turn token in place of the start marker.
    const int32_t past = turn.promptTokens + 3;
    EXPECT_EQ(engine->contextStatus().nPast, past);
    EXPECT_EQ(engine->contextStatus().cellsUsed, past);
    // Had the start marker stayed, the end-of-turn token would come next.
    EXPECT_NE(engine->successorOfLastToken(), kEndOfTurn);
    EXPECT_EQ(engine->successorOfLastToken(), engine->tokenizeText("Hi", false, false).front());

    Turn second = runTurn(*engine, "Again.");
    EXPECT_EQ(viewOf(second.frames), (std::vector<FrameView>{{"message", "message", "Hi there"}}));
    EXPECT_EQ(engine->contextStatus().cellsUsed, past + second.promptTokens + 3);
}

TEST(ChatTurn, StopTokenInsideAThoughtIsNotStreamedAsThinking) {
    auto engine = chatEngine("qwen3-scripted-think-stop.gguf");
    Turn turn = runTurn(*engine, "Plan something.");
    EXPECT_TRUE(turn.frames.empty());
    EXPECT_EQ(turn.thinking, "Plan");
    EXPECT_EQ(turn.text, "");
    ASSERT_FALSE(turn.snapshots.empty());
    EXPECT_EQ(turn.snapshots.back().lastPiece, "<|im_start|>");
    EXPECT_NE(turn.snapshots.back().metaType, "thought");
    EXPECT_EQ(turn.stats.stopReason, "eot");
    EXPECT_EQ(engine->contextStatus().nPast, turn.promptTokens + turn.stats.generatedTokens);
    EXPECT_NE(engine->successorOfLastToken(), kEndOfTurn);
}

TEST(ChatTurn, AbortBeforeTheFirstPieceGivesAbort) {
    auto engine = chatEngine("qwen3-scripted.gguf");
    RenderedPrompt prompt = createChatPromptRenderer("qwen3")->renderPrompt({Json{{"content", "hi"}}}, RenderOptions());
    ASSERT_TRUE(engine->startGeneration(engine->tokenizeRenderedPrompt(prompt, {})));
    engine->abortGeneration();
    std::unique_ptr<ModelMessageAssembler> assembler = createAssembler("qwen3", nullptr);
    std::vector<ModelMessage> frames;
    engine->runWithAssembler(
        *assembler, [](const AssemblingSnapshot&) {}, [&](const ModelMessage& frame) { frames.push_back(frame); });
    EXPECT_TRUE(frames.empty());
    EXPECT_EQ(engine->generationStats().stopReason, "abort");
    EXPECT_EQ(engine->generationStats().generatedTokens, 0);
}

}  // namespace
}  // namespace ostrel
