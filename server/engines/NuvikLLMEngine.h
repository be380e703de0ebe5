// The engine of the chat and text family: a sampler chain from the instance's sampling
// options, prompts decoded after what the context already holds (the conversation stays in the
// KV cache from turn to turn), and tokens produced one call at a time until a stop rule fires.
//
// One turn: setSamplingOptions (optional); tokenizePrompt or tokenizeRenderedPrompt, then
// startGeneration, or startGenerationWithImages; then runWithAssembler or fetchNextToken /
// fetchNextRawToken until they return false; then generationStats.
//
// Stop reasons: "n_predict", "hardcap" (8192 tokens), "eot", "decode_error", "abort".
// A turn that ends on the end-of-turn token leaves that token decoded in the context, so the
// next turn's prompt follows a closed turn. Generation never clears the context by itself.
//
// A fetch hands out its token before decoding it: the next fetch (or any other call that reads
// the context) decodes it first, so the caller can send a piece while the library has not yet
// computed what follows. A decode that fails there ends the generation with "decode_error" and
// leaves the context without that token.
//
// Threads: a generation runs on the thread that started it; abortGeneration may come from any
// thread. Nothing else may run concurrently with a generation. While it runs, it publishes the
// context's status for lastContextStatus after the prompt and after every few decoded tokens,
// so other threads see the context fill.
#pragma once

#include <llama.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/Mutex.h"
#include "server/engines/LlamaHandles.h"
#include "server/engines/NuvikLlamaEngine.h"
#include "server/engines/SamplerChain.h"

namespace ostrel {

class NuvikLLMEngine : public NuvikLlamaEngine {
public:
    // The hard cap of tokens per generation, whatever the options say.
    static constexpr int32_t kHardCap = 8192;
    // A running generation publishes the context's status after this many decoded tokens.
    static constexpr int32_t kStatusEveryTokens = 4;

    NuvikLLMEngine();
    ~NuvikLLMEngine() override;

    // Switches flash attention on.
    void adjustContextParams(llama_context_params& params) override;
    // Default options from the stored configuration, then a new sampler chain.
    void onContextReady() override;
    void freeContext() override;

    // Any thread: a running generation ends with "abort" before its next token. Without one,
    // only logs; the last stop reason is kept.
    void abortGeneration() override;
    // Empties the context (or creates it when there is none) and restores the default options.
    void resetContext(const ContextConfig& config) override;
    size_t kvStateSize() override;
    ContextStatus contextStatus() override;
    // Throws 6 "no context", 7 when the library writes nothing.
    ByteBuffer saveKVState() override;
    // An empty buffer does nothing. nPast is left to the caller. Throws 6, 8.
    void restoreKVState(const ByteBuffer& bytes) override;

    using NuvikEngine::startGeneration;
    // Decodes the prompt after nPast in chunks of n_batch. Throws 6, 1, 3 (empty, bad n_batch,
    // out-of-range token), 2 (over n_ctx), 6 (decode failed; the context and nPast are then as
    // before the call).
    bool startGeneration(const std::vector<int32_t>& promptTokens) override;
    // Checks every member first; throws 6 without a context, 3 on a bad member (nothing applied).
    void setSamplingOptions(const Json& options) override;
    void resetSamplingOptions() override;
    // Callable from any thread, also while another drives the engine.
    Json samplingOptions() override;
    // Tokenizes the prompt with its image markers through mtmd and evaluates it after nPast.
    // Returns the prompt's position count. A failed evaluation leaves the context as before.
    int32_t startGenerationWithImages(const std::string& prompt, const std::vector<ByteBuffer>& images) override;
    // One piece of whole UTF-8 text, or false once generation has ended.
    bool fetchNextToken(std::string& piece) override;
    // One token with its flags; the end token is handed out once, then false.
    bool fetchNextRawToken(RawToken& token) override;
    // Feeds the assembler from fetchNextToken, then hands over its finished messages. When the
    // assembler stops on one of its stop tokens, the generation ends there with "eot".
    void runWithAssembler(ModelMessageAssembler& assembler, const SnapshotCallback& onSnapshot,
                          const MessageCallback& onMessage) override;
    GenerationStats generationStats() override;
    // Label scoring; see LabelScoring.h.
    LabelScores scoreLabels(const std::string& prompt, const std::vector<std::string>& labels) override;

    bool isGenerating() const { return generating_.load(); }

protected:
    void buildSampler();
    // A chain for options_ in the state of a new one. The chain in use starts over when it was
    // built for the same chain options and minKeep: its penalty history empties and its random
    // generator is seeded again, and it keeps its candidate buffer (one entry per vocabulary
    // token), which a new chain allocates and fills page by page on its first sample.
    void renewSampler();
    // Clears the previous generation's count, stop reason, prefill time and last token before
    // a new prompt is decoded.
    void beginTurn();
    // Ends the generation with `reason` unless an abort has already ended it.
    void stopWith(const char* reason);
    // Decodes the end-of-turn token after the answer (when the context has room for it).
    void closeTurn(llama_token endToken);
    // The assembler stopped on a stop token: the generation ends with "eot", and the stop
    // token in the context is replaced by the end-of-turn token.
    void endOnStopToken();
    bool endsTurn(llama_token token) const;
    // Decodes the token the last fetch handed out, if any. False when that decode failed (the
    // generation has then ended with "decode_error").
    bool decodeHandedOut();
    // Publishes the context's status now (after a prompt), or after every kStatusEveryTokens
    // calls of publishAfterToken.
    void publishStatus();
    void publishAfterToken();

    // Replaces options_ and its published copy.
    void setOptions(SamplingOptions options);

    LlamaSamplerPtr sampler_;
    // Read and written only by the thread that drives the engine, through setOptions.
    SamplingOptions options_;
    // The copy of options_ that other threads (status routes) read through samplingOptions().
    Mutex optionsMutex_;
    SamplingOptions publishedOptions_ OSTREL_GUARDED_BY(optionsMutex_);
    SamplingOptions samplerOptions_;  // what sampler_ was built for
    int32_t samplerMinKeep_ = 0;
    std::atomic<bool> generating_{false};
    int32_t generatedCount_ = 0;
    int64_t prefillMs_ = 0;
    Mutex stopMutex_;  // also pairs stopReason_ with generating_
    std::string stopReason_ OSTREL_GUARDED_BY(stopMutex_);
    llama_token lastToken_ = -1; // the last token that fetchNextToken decoded
    llama_token handedOut_ = -1; // handed out by a fetch and not decoded yet
    int32_t tokensSincePublish_ = 0;
};

}  // namespace ostrel
