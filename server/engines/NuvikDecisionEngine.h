// The engine of decision models (family "DECISION"): GGUF models with a mask token, a
// separator token and a "systemone" chat template, which answer a choice question by their
// output embeddings at the mask tokens in front of the candidates.
//
// At load time the model's decision metadata is read and checked (readDecisionMetadata); a
// model that fails the checks is unloaded again. scoreMarkers decodes one whole prompt as a
// single batch, which is why the context is created with n_batch lowered to n_ubatch and why
// longer prompts are refused instead of split. The engine keeps no conversation: the context
// is empty before and after every scoring.
//
// Chat generation, label scoring and sampling options are refused with NuvikException 3.
#pragma once

#include <llama.h>

#include <cstdint>
#include <string>
#include <vector>

#include "server/engines/DecisionModelInfo.h"
#include "server/engines/NuvikLlamaEngine.h"

namespace ostrel {

class NuvikDecisionEngine : public NuvikLlamaEngine {
public:
    NuvikDecisionEngine();
    ~NuvikDecisionEngine() override;

    // Loads the model, then its decision metadata checked against the configured assembler
    // name. A metadata failure (NuvikException 5) unloads the model again. An engine that
    // already holds a model only logs a warning.
    void loadModel(const ModelLoadConfig& config) override;
    void unloadModel() override;
    // Null unless a model with valid decision metadata is loaded.
    const DecisionModelInfo* decisionInfo() override;
    void abortGeneration() override;
    // Embeddings on, no pooling, the library's choice of flash attention, and n_batch lowered
    // to n_ubatch so that a whole decision prompt is one physical batch.
    void adjustContextParams(llama_context_params& params) override;

    // Decodes `tokens` as one batch from position 0 and returns, for each marker position in
    // order, the output embedding's value at `column`; promptTokens is the token count.
    // Throws 1 without a model, 6 without a context, 3 without decision metadata, 2 for no
    // tokens or markers or a prompt longer than the context's n_ubatch, n_batch or n_ctx,
    // 3 for a column or marker position out of range, 6 when decoding fails.
    LabelScores scoreMarkers(const std::vector<int32_t>& tokens, const std::vector<int32_t>& markers,
                             int32_t column) override;

    // The decision metadata of the loaded model, checked; `assembler` is the instance's
    // assembler name, which must equal the decision type. Throws NuvikException 5.
    DecisionModelInfo readDecisionMetadata(const std::string& assembler) const;

    // The most tokens scoreMarkers accepts in the current context (its n_ubatch, n_batch and
    // n_ctx, whichever is smallest); 0 without a context.
    int32_t maxPromptTokens() const;

private:
    bool decisionLoaded_ = false;
    DecisionModelInfo info_;
};

}  // namespace ostrel
