// The engine interface that every instance holds. Each operation is virtual; the base answers
// every operation an engine does not implement with NuvikException 3 whose text begins
// "this engine does not support", and the queries with an empty answer.
//
// Engine kinds:
//   NuvikLlamaEngine   - common base of the llama.cpp engines (NuvikLlamaEngine.h)
//   NuvikLLMEngine     - chat and text generation, label scoring
//   NuvikDecisionEngine- marker scoring of decision models
//   NuvikMediaEngine   - image and video models on stable-diffusion.cpp
//
// An engine is created unloaded (createEngine, EngineFactory.h); its creator sets `fileStore`,
// then calls loadModel and initContext. Destroying the engine unloads it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "server/engines/EngineRecords.h"
#include "server/engines/GenerationInput.h"
#include "server/engines/MessageAssembler.h"
#include "server/engines/ModelConfig.h"
#include "server/engines/ModelSpec.h"
#include "server/engines/NuvikLLMPrompt.h"
#include "server/engines/NuvikException.h"
#include "server/foundation/Json.h"

namespace ostrel {

class FileStore;
struct DecisionModelInfo;

using TokenCallback = std::function<void(int32_t token, const std::string& piece)>;
using MessageCallback = std::function<void(const ModelMessage& message)>;
using ByteBuffer = std::vector<uint8_t>;

class NuvikEngine {
public:
    NuvikEngine() = default;
    virtual ~NuvikEngine();
    NuvikEngine(const NuvikEngine&) = delete;
    NuvikEngine& operator=(const NuvikEngine&) = delete;

    virtual void loadModel(const ModelLoadConfig& config) = 0;
    virtual void unloadModel() = 0;
    virtual void initContext(const ContextConfig& config) = 0;
    // The one operation meant to be called from another thread while a generation runs.
    virtual void abortGeneration() = 0;
    virtual ModelSpec modelSpec() = 0;
    virtual ContextStatus contextStatus() = 0;
    // Safe to call from another thread while a generation runs: the status as the engine's
    // own thread last computed it (contextStatus by default, for engines without that race).
    virtual ContextStatus lastContextStatus() { return contextStatus(); }

    // Tokenizes with special tokens added and parsed; `onToken` (when set) sees each token.
    virtual std::vector<int32_t> tokenizePrompt(const std::string& text, const TokenCallback& onToken);
    // As tokenizePrompt, except that control-token texts inside the prompt's client ranges
    // stay plain text (NuvikLLMPrompt.h).
    virtual std::vector<int32_t> tokenizeRenderedPrompt(const RenderedPrompt& prompt, const TokenCallback& onToken);
    virtual std::vector<int32_t> tokenizeText(const std::string& text, bool addSpecial, bool parseSpecial);
    virtual void resetContext(const ContextConfig& config);
    virtual size_t kvStateSize();
    virtual ByteBuffer saveKVState();
    virtual void restoreKVState(const ByteBuffer& bytes);
    // Media generation from validated inputs. A class that overrides one startGeneration
    // brings the other into scope with `using NuvikEngine::startGeneration;`.
    virtual bool startGeneration(const GenerationInput& input);
    // Text generation after what the context already holds.
    virtual bool startGeneration(const std::vector<int32_t>& promptTokens);
    virtual void setSamplingOptions(const Json& options);
    virtual void resetSamplingOptions();
    virtual Json samplingOptions();
    virtual bool supportsImageInput();
    // Returns the prompt's position count.
    virtual int32_t startGenerationWithImages(const std::string& prompt, const std::vector<ByteBuffer>& images);
    virtual bool fetchNextToken(std::string& piece);
    virtual bool fetchNextRawToken(RawToken& token);
    virtual void runWithAssembler(ModelMessageAssembler& assembler, const SnapshotCallback& onSnapshot,
                                  const MessageCallback& onMessage);
    virtual bool fetchNextEvent(MediaEvent& event);
    virtual InputSchema inputSchema();
    virtual GenerationStats generationStats();
    virtual LabelScores scoreLabels(const std::string& prompt, const std::vector<std::string>& labels);
    // Null unless a decision model is loaded.
    virtual const DecisionModelInfo* decisionInfo();
    virtual LabelScores scoreMarkers(const std::vector<int32_t>& tokens, const std::vector<int32_t>& markers,
                                     int32_t column);
    virtual std::vector<TensorInfo> layerTensors(int32_t layer);

    // The file store of the instance that holds the engine; not owned. Set by the creator
    // before loadModel; only the media engine uses it.
    FileStore* fileStore = nullptr;
};

}  // namespace ostrel
