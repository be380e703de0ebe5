/*
 * Feeds tokens to llama.cpp in batches its context accepts, and keeps the caller's position count
 * in step. Both decoders check the batch limit and the free room before the library sees a token,
 * then advance nPast after a successful decode.
 */
#include "server/engines/LlamaDecode.h"

#include <algorithm>

#include "server/engines/NuvikException.h"

namespace ostrel {

int32_t decodeBatchLimit(llama_context* context, int32_t wanted) {
    if (context == nullptr) return 0;
    // Compared in 64 bits because n_batch is unsigned: wanted 512 with n_batch 2048 gives 512,
    // wanted -1 gives 0.
    int64_t limit = std::min<int64_t>(wanted, static_cast<int64_t>(llama_n_batch(context)));
    return static_cast<int32_t>(std::max<int64_t>(limit, 0));
}

int32_t decodeInChunks(llama_context* context, const llama_token* tokens, size_t count, int32_t chunk,
                       int32_t& nPast) {
    if (context == nullptr) throw NuvikException(NuvikException::kRuntimeFailure, "no context");
    int32_t limit = decodeBatchLimit(context, chunk);
    if (limit < 1) throw NuvikException(NuvikException::kInvalidArgument, "invalid n_batch value (%d)", chunk);
    const auto nCtx = static_cast<int64_t>(llama_n_ctx(context));
    // With nPast 4000, 200 more tokens do not fit an n_ctx of 4096; the 64-bit sum cannot wrap.
    if (nPast < 0 || static_cast<int64_t>(nPast) + static_cast<int64_t>(count) > nCtx) {
        throw NuvikException(NuvikException::kInputTooLong, "prompt tokens (%d+%zu) exceed n_ctx (%d)", nPast, count,
                             static_cast<int32_t>(nCtx));
    }
    size_t done = 0;
    while (done < count) {
        // 1200 tokens with a limit of 512 go out as 512, 512 and 176.
        auto n = static_cast<int32_t>(std::min<size_t>(count - done, static_cast<size_t>(limit)));
        // The library only reads the tokens of a batch.
        llama_batch batch = llama_batch_get_one(const_cast<llama_token*>(tokens + done), n);
        // The batch carries no positions: the library continues from its own state, so nPast must
        // agree with it.
        int32_t ret = llama_decode(context, batch);
        if (ret != 0) return ret;
        nPast += n;
        done += static_cast<size_t>(n);
    }
    return 0;
}

int32_t decodeOneToken(llama_context* context, llama_token token, int32_t& nPast) {
    if (context == nullptr) throw NuvikException(NuvikException::kRuntimeFailure, "no context");
    if (decodeBatchLimit(context, 1) < 1) return -1;
    // The same code llama_decode gives when it finds no room for a batch, so callers handle both
    // alike.
    if (nPast < 0 || static_cast<int64_t>(nPast) + 1 > static_cast<int64_t>(llama_n_ctx(context))) return 1;
    llama_batch batch = llama_batch_get_one(&token, 1);
    int32_t ret = llama_decode(context, batch);
    if (ret == 0) ++nPast;
    return ret;
}

}  // namespace ostrel
