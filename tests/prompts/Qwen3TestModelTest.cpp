// A rendered Qwen3 prompt drives the scripted test model, whose pieces the Qwen3 assembler
// splits: the markers of the test vocabulary arrive as whole pieces.
#include <gtest/gtest.h>
#include <llama.h>

#include <memory>
#include <string>
#include <vector>

#include "PromptTestSupport.h"
#include "server/foundation/Json.h"
#include "server/foundation/Utf8.h"
#include "server/prompts/AssemblerFactory.h"
#include "server/prompts/LLMChatPromptRenderer.h"
#include "support/TestEnv.h"

namespace ostrel {
namespace {

// Lets a small scripted model continue a rendered prompt and checks that the assembler splits its
// output into a thought and a message. GreedyPieces loads the model, tokenizes the prompt and
// offers a PieceSource that decodes one token after another; the assembler pulls from it until it
// reports the end. The same prompt string has to reach both GreedyPieces and primeFromRawPrompt,
// as the assembler's starting mode must match what the model has already been given. The deleters
// here tie the llama.cpp handles to unique_ptr.
struct ModelFree { void operator()(llama_model* m) const { llama_model_free(m); } };
struct ContextFree { void operator()(llama_context* c) const { llama_free(c); } };
struct SamplerFree { void operator()(llama_sampler* s) const { llama_sampler_free(s); } };

void quiet(ggml_log_level, const char*, void*) {}

// Greedy generation that hands out whole UTF-8 pieces (special tokens as their text)
// until an end-of-generation token.
class GreedyPieces {
public:
    // Any step that fails leaves a member empty, so the caller has to check ready() before using
    // source().
    GreedyPieces(const std::string& modelFile, const std::string& prompt) {
        llama_log_set(quiet, nullptr);
        llama_backend_init();
        model_.reset(llama_model_load_from_file(test::testModel(modelFile).c_str(), llama_model_default_params()));
        if (!model_) return;
        llama_context_params cp = llama_context_default_params();
        // The first decode sends the whole prompt as one batch, so the prompt has to fit into
        // n_batch, and prompt and answer together into n_ctx.
        cp.n_ctx = 512;
        cp.n_batch = 512;
        context_.reset(llama_init_from_model(model_.get(), cp));
        sampler_.reset(llama_sampler_init_greedy());
        vocab_ = llama_model_get_vocab(model_.get());
        tokens_.resize(prompt.size() + 8);
        // The last two arguments add no special tokens but parse those in the text, so that the
        // markers written by the renderer become single tokens.
        int n = llama_tokenize(vocab_, prompt.data(), static_cast<int32_t>(prompt.size()), tokens_.data(),
                               static_cast<int32_t>(tokens_.size()), false, true);
        // llama_tokenize returns a negative number when the buffer is too small; that becomes an
        // empty list, which ready() reports as not ready.
        tokens_.resize(n > 0 ? static_cast<size_t>(n) : 0);
    }

    bool ready() const { return model_ && context_ && !tokens_.empty(); }

    // The returned function holds a pointer to this object and keeps its place in tokens_ between
    // calls, so the object must outlive it and a second source would continue where the first
    // stopped.
    PieceSource source() {
        return [this](std::string& piece) {
            piece.clear();
            std::string bytes;
            for (int guard = 0; guard < 128; ++guard) {
                // The batch points into tokens_ without copying, so tokens_ may change only after
                // the decode. It holds the whole prompt the first time and one token from then on.
                llama_batch batch = llama_batch_get_one(tokens_.data(), static_cast<int32_t>(tokens_.size()));
                if (llama_decode(context_.get(), batch) != 0) return false;
                llama_token next = llama_sampler_sample(sampler_.get(), context_.get(), -1);
                // The ending token is not handed out as text; the assembler sees the source end
                // and closes the message for that reason.
                if (llama_vocab_is_eog(vocab_, next)) return false;
                char buffer[256];
                // Special tokens are written as their text, without which "<think>" and "</think>"
                // would not reach the assembler.
                int len = llama_token_to_piece(vocab_, next, buffer, sizeof buffer, 0, true);
                if (len > 0) bytes.append(buffer, static_cast<size_t>(len));
                tokens_.assign(1, next);
                // A character may be spread over several tokens. Its bytes are gathered until they
                // form valid UTF-8; the loop's limit of 128 tokens bounds the wait.
                if (isValidUtf8(bytes)) {
                    piece = bytes;
                    return true;
                }
            }
            return false;
        };
    }

private:
    // Members are destroyed in reverse order, so the context goes before the model it was made
    // from. The vocabulary belongs to the model and is not freed here.
    std::unique_ptr<llama_model, ModelFree> model_;
    std::unique_ptr<llama_context, ContextFree> context_;
    std::unique_ptr<llama_sampler, SamplerFree> sampler_;
    const llama_vocab* vocab_ = nullptr;
    std::vector<llama_token> tokens_;
};

TEST(Qwen3TestModel, ThinkingAnswerSplitsIntoThoughtAndMessage) {
    // At level 1 the model has to produce the opening marker itself; at level 2 it stands in the
    // prompt and priming sets the mode. Both ways must lead to the same frames.
    for (int level : {1, 2}) {
        RenderOptions options;
        options.thinkLevel = level;
        const std::vector<Json> messages = {Json::parse(R"({"role":"user","content":"Ready?"})")};
        const std::string prompt = createChatPromptRenderer("qwen3")->renderMessages(messages, options);

        GreedyPieces pieces("qwen3-scripted-think.gguf", prompt);
        ASSERT_TRUE(pieces.ready());
        auto assembler = createAssembler("qwen3", nullptr);
        assembler->primeFromRawPrompt(prompt);
        test::SnapshotLog log;
        auto frames = assembler->assemble(pieces.source(), log.callback());

        ASSERT_EQ(frames.size(), 2u) << "level " << level;
        EXPECT_EQ(frames[0].metaType, "thought");
        EXPECT_EQ(frames[0].content, "Planning the reply.");
        EXPECT_EQ(frames[1].metaType, "message");
        // The line breaks after the closing marker belong to the message and are not trimmed.
        EXPECT_EQ(frames[1].content, "\n\nThe answer is ready!");
        auto streamed = test::streamedOutput(log.snapshots);
        EXPECT_EQ(streamed.thinking, "Planning the reply.");
        EXPECT_EQ(streamed.text, "\n\nThe answer is ready!");
    }
}

}  // namespace
}  // namespace ostrel
