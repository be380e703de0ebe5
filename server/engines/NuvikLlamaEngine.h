// Common base of the engines that run GGUF models through llama.cpp: loads the model and an
// optional vision projector (mtmd), creates and frees the context, tokenizes and reports the
// context's status and the model's ModelSpec.
//
// Each context computes on thread pools of its own (one for single tokens, one for batches
// when their thread counts differ), which live as long as the context: the threads persist
// from one decode to the next, whichever thread calls the library.
//
// Subclasses (chat and decision engines) hook into context creation with
// adjustContextParams, onContextReady and freeContext, and decode through LlamaDecode.h so
// that no decode call exceeds the context's n_batch.
#pragma once

#include <llama.h>
#include <mtmd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/Mutex.h"
#include "server/engines/LlamaHandles.h"
#include "server/engines/NuvikEngine.h"
#include "server/engines/NuvikLLMTokenizer.h"

namespace ostrel {

class NuvikLlamaEngine : public NuvikEngine {
public:
    // Starts the llama.cpp backends once per process.
    NuvikLlamaEngine();
    // Frees the context, the projector and the model, without logging.
    ~NuvikLlamaEngine() override;

    // Loads the model file (the properties' files.model entry, else modelPath) and the
    // projector named by files.mmproj. A loaded engine only logs a warning. Throws
    // NuvikException 5; a failure leaves no model loaded.
    void loadModel(const ModelLoadConfig& config) override;
    void unloadModel() override;
    // Replaces the context by one made from `config`, warmed by one decode that leaves it
    // empty. Throws 1 without a model, 4 when the library cannot create it (the configuration
    // stays stored).
    void initContext(const ContextConfig& config) override;
    ModelSpec modelSpec() override;
    // Reads the library's context; call only from the thread that may be generating.
    ContextStatus contextStatus() override;
    // The result of the last contextStatus call (empty after the context is freed); never
    // touches the library, so other threads may call it during a generation.
    ContextStatus lastContextStatus() override;
    std::vector<int32_t> tokenizePrompt(const std::string& text, const TokenCallback& onToken) override;
    std::vector<int32_t> tokenizeRenderedPrompt(const RenderedPrompt& prompt, const TokenCallback& onToken) override;
    std::vector<int32_t> tokenizeText(const std::string& text, bool addSpecial, bool parseSpecial) override;
    // True when a vision projector is loaded.
    bool supportsImageInput() override;
    std::vector<TensorInfo> layerTensors(int32_t layer) override;

    // Hooks of context creation.
    virtual void adjustContextParams(llama_context_params& params);
    virtual void onContextReady();
    // Frees the context and sets nPast to 0.
    virtual void freeContext();

    // Full path of the file the model properties name for `role` ("model", "mmproj"), or empty.
    // Throws NuvikException 5 "invalid file name in files.%s: %s" for a name that is not one
    // plain path component.
    static std::string resolveModelFile(const ModelLoadConfig& config, const std::string& role);
    // The text of one token; empty without a model or for an id outside the vocabulary.
    std::string tokenToPiece(int32_t token) const;
    // The value of one GGUF metadata key; empty when absent.
    std::string metaString(const std::string& key) const;

    bool hasModel() const { return model_ != nullptr; }
    bool hasContext() const { return context_ != nullptr; }
    const ModelLoadConfig& loadConfig() const { return loadConfig_; }
    const ContextConfig& contextConfig() const { return contextConfig_; }
    int32_t nPast() const { return nPast_; }

protected:
    void loadVisionProjector();
    // The vocabulary of the loaded model, or null.
    const llama_vocab* vocab() const;
    // Tokenizes with the library; throws 1 without a model and 2 with `failFormat` (one %d for
    // the library's result) when the library refuses.
    std::vector<int32_t> tokenize(const std::string& text, bool addSpecial, bool parseSpecial,
                                  const char* failFormat) const;

    LlamaModelPtr model_;
    // Declared before the context, which uses them, so that they outlive it.
    GgmlThreadpoolPtr threadpool_;
    GgmlThreadpoolPtr batchThreadpool_;
    LlamaContextPtr context_;
    MtmdContextPtr vision_;
    ModelLoadConfig loadConfig_;
    ContextConfig contextConfig_;
    int32_t nPast_ = 0;  // positions decoded into the context

private:
    Mutex lastStatusMutex_;
    ContextStatus lastStatus_ OSTREL_GUARDED_BY(lastStatusMutex_);
    VocabMarkers vocabMarkers_;  // of the loaded model's vocabulary; empty without a model
};

}  // namespace ostrel
