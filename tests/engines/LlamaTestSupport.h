// Shared pieces of the llama.cpp engine tests: a concrete engine that records its hooks, and
// small configurations for the generated test models.
#pragma once

#include <llama.h>
#include <mtmd-helper.h>

#include <string>

#include "server/engines/NuvikLlamaEngine.h"
#include "support/TestEnv.h"

namespace ostrel::test {

inline void quietLibraries() {
    auto quiet = [](ggml_log_level, const char*, void*) {};
    llama_log_set(quiet, nullptr);
    mtmd_helper_log_set(quiet, nullptr);
}

// NuvikLlamaEngine is abstract only in abortGeneration; this one also records its hooks.
class RecordingLlamaEngine : public NuvikLlamaEngine {
public:
    void abortGeneration() override {}
    void adjustContextParams(llama_context_params& params) override {
        adjusted = params;
        ++adjustCalls;
    }
    void onContextReady() override { ++readyCalls; }
    void freeContext() override {
        ++freeCalls;
        NuvikLlamaEngine::freeContext();
    }

    llama_context* context() const { return context_.get(); }
    const llama_model* model() const { return model_.get(); }
    int32_t& past() { return nPast_; }

    llama_context_params adjusted{};
    int adjustCalls = 0;
    int readyCalls = 0;
    int freeCalls = 0;
};

inline ModelLoadConfig modelConfig(const std::string& file) {
    ModelLoadConfig config;
    config.modelPath = testModel(file).string();
    config.nGpuLayers = 0;
    return config;
}

inline ContextConfig smallContext(int32_t nCtx = 256) {
    ContextConfig config;
    config.nCtx = nCtx;
    config.nBatch = 64;
    config.nUbatch = 64;
    config.nThreads = 2;
    config.nThreadsBatch = 2;
    return config;
}

}  // namespace ostrel::test
