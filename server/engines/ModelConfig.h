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

struct ModelLoadConfig {
    int32_t nGpuLayers = 20;       // layers on the GPU; not 0 also puts the vision projector there
    std::string modelPath;         // the GGUF file; replaced by the properties' files.model entry
    AssemblerConfig assemblerConfig;
    std::string modelDir;          // base folder of every name under the properties' "files"
    Json modelProperties;          // the model's properties.json as read ("files", ...)
    Json nuvikProperties;          // the instance's properties.json as read ("multimodal", ...)
};

struct ContextConfig {
    int32_t nCtx = 4096;           // context length in tokens
    int32_t nBatch = 1024;         // logical batch size; also the prompt decoding chunk
    int32_t nUbatch = 512;         // physical batch size
    int32_t maxTokens = 256;       // default tokens to generate (n_predict)
    bool offloadKqv = true;
    int32_t nThreads = 0;          // 0 or less keeps the library default
    int32_t nThreadsBatch = 0;     // 0 or less keeps the library default
    float temperature = 0.8f;
    int32_t topK = 30;
    float topP = 0.95f;
    int32_t minKeep = 1;           // min_keep of the top-p sampler
    int32_t seed = 100;            // negative: a random seed
    float repeatPenalty = 1.1f;
    int32_t repeatLastN = 64;
};

// All zero while there is no context.
struct ContextStatus {
    int32_t nCtx = 0;              // as the library reports it
    int32_t nPast = 0;             // positions this engine has decoded
    int64_t cellsUsed = 0;         // highest position of sequence 0 plus one
    int64_t stateBytes = 0;        // size of the whole context state
};

}  // namespace ostrel
