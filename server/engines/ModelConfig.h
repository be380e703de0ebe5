// What an engine receives at load time and at context creation, and what it reports about
// its context.
#pragma once

#include <cstdint>
#include <string>

#include "server/foundation/Json.h"

namespace ostrel {

// Message-assembler settings of the model family. The engines read only `assembler`.
struct AssemblerConfig {
    std::string assembler = "default";
    std::string thinkOpen = "<think>";
    std::string thinkClose = "</think>";
    std::string toolOpen = "<tool_call>";
    std::string toolClose = "</tool_call>";
};

// Default parameters of a language-model instance, written once: the members that instance
// creation writes into properties.json, the values read when a member is absent, and the
// engine's own configuration and sampling options all take them from here. The numbers are
// doubles where they are stored as JSON numbers, so a stored 0.8 stays 0.8.
struct ParameterDefaults {
    static constexpr int32_t nGpuLayers = 20;
    static constexpr int32_t nCtx = 4096;
    static constexpr int32_t nPredict = 2048;    // "n_predict" of a new instance, and read outside start-up
    static constexpr int32_t maxTokens = 256;    // the engine's own; also "n_predict" read at start-up when absent
    static constexpr int32_t nBatch = 1024;
    static constexpr int32_t nUbatch = 512;
    static constexpr bool offloadKv = true;
    static constexpr double temperature = 0.8;
    static constexpr int32_t topK = 30;
    static constexpr double topP = 0.95;
    static constexpr double minP = 0.0;
    static constexpr int32_t minKeep = 1;
    static constexpr int32_t seed = 100;
    static constexpr double repeatPenalty = 1.1;
    static constexpr int32_t repeatLastN = 64;
};

struct ModelLoadConfig {
    // Layers on the GPU; not 0 also puts the vision projector there.
    int32_t nGpuLayers = ParameterDefaults::nGpuLayers;
    std::string modelPath;         // the GGUF file; replaced by the properties' files.model entry
    AssemblerConfig assemblerConfig;
    std::string modelDir;          // base folder of every name under the properties' "files"
    Json modelProperties;          // the model's properties.json as read ("files", ...)
    Json nuvikProperties;          // the instance's properties.json as read ("multimodal", ...)
};

struct ContextConfig {
    int32_t nCtx = ParameterDefaults::nCtx;            // context length in tokens
    int32_t nBatch = ParameterDefaults::nBatch;        // logical batch size; also the prompt decoding chunk
    int32_t nUbatch = ParameterDefaults::nUbatch;      // physical batch size
    int32_t maxTokens = ParameterDefaults::maxTokens;  // default tokens to generate (n_predict)
    bool offloadKqv = ParameterDefaults::offloadKv;
    int32_t nThreads = 0;          // 0 or less keeps the library default
    int32_t nThreadsBatch = 0;     // 0 or less keeps the library default
    float temperature = static_cast<float>(ParameterDefaults::temperature);
    int32_t topK = ParameterDefaults::topK;
    float topP = static_cast<float>(ParameterDefaults::topP);
    int32_t minKeep = ParameterDefaults::minKeep;  // min_keep of the top-p sampler
    int32_t seed = ParameterDefaults::seed;        // negative: a random seed
    float repeatPenalty = static_cast<float>(ParameterDefaults::repeatPenalty);
    int32_t repeatLastN = ParameterDefaults::repeatLastN;
};

// All zero while there is no context.
struct ContextStatus {
    int32_t nCtx = 0;              // as the library reports it
    int32_t nPast = 0;             // positions this engine has decoded
    int64_t cellsUsed = 0;         // highest position of sequence 0 plus one
    int64_t stateBytes = 0;        // size of the whole context state
};

}  // namespace ostrel
