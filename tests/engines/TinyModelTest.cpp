// The generated test models load and generate through llama.cpp.
#include <gtest/gtest.h>
#include <llama.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "support/TestEnv.h"

namespace {

// Deleters that let unique_ptr release the library's handles on every return path.
struct ModelFree { void operator()(llama_model* m) const { llama_model_free(m); } };
struct ContextFree { void operator()(llama_context* c) const { llama_free(c); } };
struct SamplerFree { void operator()(llama_sampler* s) const { llama_sampler_free(s); } };

void quiet(ggml_log_level, const char*, void*) {}

// Greedy generation, so a given model and prompt give the same text each time. Failures come back
// as text ending in "failed>", which a caller can search for or see in a failed comparison.
std::string generate(const std::string& file, const std::string& prompt, int maxTokens) {
    llama_log_set(quiet, nullptr);
    llama_backend_init();
    llama_model_params mp = llama_model_default_params();
    std::unique_ptr<llama_model, ModelFree> model(
        llama_model_load_from_file(ostrel::test::testModel(file).c_str(), mp));
    if (!model) return "<load failed>";
    llama_context_params cp = llama_context_default_params();
    cp.n_ctx = 512;
    cp.n_batch = 512;
    // Declared after the model, so it is destroyed before it; the context uses the model for as
    // long as it lives.
    std::unique_ptr<llama_context, ContextFree> ctx(llama_init_from_model(model.get(), cp));
    if (!ctx) return "<context failed>";
    const llama_vocab* vocab = llama_model_get_vocab(model.get());
    std::vector<llama_token> tokens(prompt.size() + 8);
    // The last two arguments add no automatic special tokens but do parse markers such as
    // <|im_start|> in the prompt as single tokens.
    int n = llama_tokenize(vocab, prompt.data(), static_cast<int32_t>(prompt.size()), tokens.data(),
                           static_cast<int32_t>(tokens.size()), false, true);
    tokens.resize(static_cast<size_t>(n));
    std::unique_ptr<llama_sampler, SamplerFree> sampler(llama_sampler_init_greedy());
    // The batch points into `tokens` rather than copying it, so the vector must stay unchanged
    // until the decode is done.
    llama_batch batch = llama_batch_get_one(tokens.data(), n);
    std::string out;
    for (int i = 0; i < maxTokens; ++i) {
        if (llama_decode(ctx.get(), batch) != 0) return out + "<decode failed>";
        llama_token next = llama_sampler_sample(sampler.get(), ctx.get(), -1);
        // The end token is tested before its text is added, so the output holds the script alone.
        if (llama_vocab_is_eog(vocab, next)) break;
        char piece[256];
        // The final true renders special tokens as text; without it the <think> markers would be
        // missing from the output.
        int len = llama_token_to_piece(vocab, next, piece, sizeof piece, 0, true);
        if (len > 0) out.append(piece, static_cast<size_t>(len));
        // The context already holds everything decoded so far, so just the new token is fed next.
        // The batch is rebuilt because the vector it points into has changed.
        tokens.assign(1, next);
        batch = llama_batch_get_one(tokens.data(), 1);
    }
    return out;
}

TEST(TinyModels, RandomModelLoadsAndGenerates) {
    std::string out = generate("qwen3-random.gguf", "Hello", 16);
    // Matches each of the three failure texts, including a decode failure that comes after some
    // valid output.
    EXPECT_EQ(out.find("failed>"), std::string::npos) << out;
    EXPECT_FALSE(out.empty());
}

TEST(TinyModels, ScriptedModelGeneratesItsScriptForAnyPrompt) {
    // The limit of 64 leaves room beyond the script, so an exact match also shows that the model
    // ended by itself.
    EXPECT_EQ(generate("qwen3-scripted.gguf", "<|im_start|>user\nhi<|im_end|>\n<|im_start|>assistant\n", 64),
              "Hello from the scripted model.");
    EXPECT_EQ(generate("qwen3-scripted.gguf", "Something else entirely?", 64), "Hello from the scripted model.");
}

}  // namespace

namespace {

TEST(TinyModels, QwenMarkersAreSingleControlTokens) {
    llama_log_set(quiet, nullptr);
    llama_backend_init();
    llama_model_params mp = llama_model_default_params();
    // Loads the vocabulary without the weights, which is enough for tokenizing.
    mp.vocab_only = true;
    std::unique_ptr<llama_model, ModelFree> model(
        llama_model_load_from_file(ostrel::test::testModel("qwen3-random.gguf").c_str(), mp));
    ASSERT_TRUE(model);
    const llama_vocab* vocab = llama_model_get_vocab(model.get());
    for (const char* marker : {"<think>", "</think>", "<tool_call>", "</tool_call>"}) {
        llama_token tok[8];
        // Eight slots leave room for a marker that splits into several tokens, so that case shows
        // up as a count other than 1.
        int n = llama_tokenize(vocab, marker, static_cast<int32_t>(std::strlen(marker)), tok, 8, false, true);
        ASSERT_EQ(n, 1) << marker;
        EXPECT_TRUE(llama_vocab_get_attr(vocab, tok[0]) & LLAMA_TOKEN_ATTR_CONTROL) << marker;
    }
}

TEST(TinyModels, ScriptedThinkModelEmitsMarkers) {
    EXPECT_EQ(generate("qwen3-scripted-think.gguf", "<|im_start|>assistant\n", 64),
              "<think>Planning the reply.</think>\n\nThe answer is ready!");
}

}  // namespace
