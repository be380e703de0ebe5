// Decoding runs of tokens within the limits of a context.
//
// llama.cpp stops the whole process when one decode call carries more tokens than the
// context's n_batch (for a model without causal attention: than its n_ubatch, which is why
// such engines create their context with n_batch lowered to n_ubatch), so every decode of a
// prompt goes through these helpers.
#pragma once

#include <llama.h>

#include <cstddef>
#include <cstdint>

namespace ostrel {

// The largest batch a decode call may carry: `wanted` lowered to the context's n_batch.
// Below 1 when neither allows a batch.
int32_t decodeBatchLimit(llama_context* context, int32_t wanted);

// Decodes `count` tokens on sequence 0 after what the context holds, in consecutive batches of
// at most decodeBatchLimit(context, chunk) tokens; `nPast` grows by each batch that succeeded.
// Returns 0, or the library's non-zero result of the first batch that failed (the batches
// before it stay decoded).
// Throws NuvikException 6 "no context" without a context, 3 "invalid n_batch value (%d)" when
// no batch size is possible, and 2 "prompt tokens (%d+%zu) exceed n_ctx (%d)" when nPast plus
// count exceeds the context's n_ctx (nothing is decoded then).
int32_t decodeInChunks(llama_context* context, const llama_token* tokens, size_t count, int32_t chunk,
                       int32_t& nPast);

// Decodes one token after what the context holds. Returns 0 and adds 1 to `nPast`, or the
// library's non-zero result; a full context gives 1 and a context without a batch size -1,
// both without calling the library.
int32_t decodeOneToken(llama_context* context, llama_token token, int32_t& nPast);

}  // namespace ostrel
