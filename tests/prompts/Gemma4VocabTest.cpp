// The Gemma 4 markers that the renderer writes and the assembler matches as whole pieces
// must be single tokens of the real Gemma 4 vocabulary, whose text is the marker itself.
#include <gtest/gtest.h>
#include <llama.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "server/engines/LlamaBackend.h"
#include "support/TestEnv.h"

namespace ostrel {
namespace {

struct ModelDeleter {
    void operator()(llama_model* model) const { llama_model_free(model); }
};

class Gemma4Vocab : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ensureLlamaBackend();
        const std::filesystem::path path = test::sourceDir() / "third_party/llama.cpp/models/ggml-vocab-gemma-4.gguf";
        llama_model_params params = llama_model_default_params();
        params.vocab_only = true;
        model_.reset(llama_model_load_from_file(path.c_str(), params));
    }
    static void TearDownTestSuite() { model_.reset(); }

    static std::vector<llama_token> tokenize(const std::string& text) {
        const llama_vocab* vocab = llama_model_get_vocab(model_.get());
        std::vector<llama_token> tokens(text.size() + 8);
        const int32_t n = llama_tokenize(vocab, text.data(), static_cast<int32_t>(text.size()), tokens.data(),
                                         static_cast<int32_t>(tokens.size()), false, true);
        tokens.resize(n < 0 ? 0 : n);
        return tokens;
    }

    static std::string piece(llama_token token) {
        const llama_vocab* vocab = llama_model_get_vocab(model_.get());
        char text[128];
        const int32_t n = llama_token_to_piece(vocab, token, text, sizeof text, 0, true);
        return n < 0 ? std::string() : std::string(text, n);
    }

    static std::unique_ptr<llama_model, ModelDeleter> model_;
};

std::unique_ptr<llama_model, ModelDeleter> Gemma4Vocab::model_;

TEST_F(Gemma4Vocab, MarkersAreSingleTokens) {
    ASSERT_NE(model_, nullptr);
    const char* markers[] = {"<|turn>", "<turn|>", "<|channel>", "<channel|>", "<|tool_call>",
                             "<tool_call|>", "<|tool_response>", "<|think|>"};
    for (const char* marker : markers) {
        SCOPED_TRACE(marker);
        const std::vector<llama_token> tokens = tokenize(marker);
        ASSERT_EQ(tokens.size(), 1u);
        EXPECT_EQ(piece(tokens[0]), marker);
    }
}

TEST_F(Gemma4Vocab, ChannelNameAndLineFeedArriveAsSeparatePieces) {
    ASSERT_NE(model_, nullptr);
    // The assembler ends a channel's name at the piece that holds the line feed, so only
    // that piece, not the name, is reported as thought.
    const std::vector<llama_token> tokens = tokenize("<|turn>model\n<|channel>thought\nplan<channel|>Hi<turn|>");
    std::vector<std::string> pieces;
    for (llama_token token : tokens) pieces.push_back(piece(token));
    const std::vector<std::string> expected = {"<|turn>", "model", "\n", "<|channel>", "thought", "\n",
                                               "plan", "<channel|>", "Hi", "<turn|>"};
    EXPECT_EQ(pieces, expected);
}

}  // namespace
}  // namespace ostrel
