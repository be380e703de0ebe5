// Owning handles for llama.cpp and mtmd objects.
#pragma once

#include <ggml-cpu.h>
#include <llama.h>
#include <mtmd.h>

#include <cstdint>
#include <memory>

namespace ostrel {

// A deleter without state keeps the unique_ptr as small as a raw pointer; unique_ptr does not call
// it for null.
struct LlamaModelFree {
    void operator()(llama_model* model) const noexcept { llama_model_free(model); }
};
// A context refers to its model, so it must be freed first: declare the model's handle before the
// context's.
struct LlamaContextFree {
    void operator()(llama_context* context) const noexcept { llama_free(context); }
};
// A sampler added to a chain belongs to the chain; release() it from its handle then, or it is
// freed twice.
struct LlamaSamplerFree {
    void operator()(llama_sampler* sampler) const noexcept { llama_sampler_free(sampler); }
};
struct GgmlThreadpoolFree {
    void operator()(ggml_threadpool* pool) const noexcept { ggml_threadpool_free(pool); }
};
struct MtmdContextFree {
    void operator()(mtmd_context* context) const noexcept { mtmd_free(context); }
};
struct MtmdBitmapFree {
    void operator()(mtmd_bitmap* bitmap) const noexcept { mtmd_bitmap_free(bitmap); }
};
// Frees the chunks in the list too, so pointers obtained from it end here.
struct MtmdChunksFree {
    void operator()(mtmd_input_chunks* chunks) const noexcept { mtmd_input_chunks_free(chunks); }
};

using LlamaModelPtr = std::unique_ptr<llama_model, LlamaModelFree>;
using LlamaContextPtr = std::unique_ptr<llama_context, LlamaContextFree>;
using LlamaSamplerPtr = std::unique_ptr<llama_sampler, LlamaSamplerFree>;
using GgmlThreadpoolPtr = std::unique_ptr<ggml_threadpool, GgmlThreadpoolFree>;
using MtmdContextPtr = std::unique_ptr<mtmd_context, MtmdContextFree>;
using MtmdBitmapPtr = std::unique_ptr<mtmd_bitmap, MtmdBitmapFree>;
using MtmdChunksPtr = std::unique_ptr<mtmd_input_chunks, MtmdChunksFree>;

// A batch from llama_batch_init, freed with llama_batch_free.
class LlamaBatch {
public:
    // With embd 0 the batch has room for token ids, otherwise for embd floats per token.
    LlamaBatch(int32_t capacity, int32_t embd, int32_t seqMax) : batch_(llama_batch_init(capacity, embd, seqMax)) {}
    ~LlamaBatch() { llama_batch_free(batch_); }
    // llama_batch is a plain struct of raw pointers; a copy would free the same arrays twice.
    LlamaBatch(const LlamaBatch&) = delete;
    LlamaBatch& operator=(const LlamaBatch&) = delete;

    llama_batch& get() { return batch_; }

private:
    llama_batch batch_;
};

}  // namespace ostrel
