/*
 * Turns a context size into a byte ceiling for prompt text and rejects longer text by exception.
 */
#include "server/engines/PromptBudget.h"

#include <limits>

#include "server/engines/NuvikException.h"

namespace ostrel {

size_t promptByteLimit(int32_t nCtx) {
    if (nCtx <= 0) return std::numeric_limits<size_t>::max();
    // With 32 bytes per token, a context of 4096 gives 131072 bytes.
    return static_cast<size_t>(nCtx) * kPromptBytesPerContextToken;
}

void requirePromptWithin(size_t bytes, size_t limit) {
    if (bytes <= limit) return;
    throw NuvikException(NuvikException::kInputTooLong, "prompt text (%zu bytes) exceeds what n_ctx can hold (%zu bytes)",
                         bytes, limit);
}

}  // namespace ostrel
