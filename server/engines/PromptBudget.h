// The bound on prompt text before any tokenizing: no token of a vocabulary spans more than a
// few dozen bytes in practice, so a text longer than the context times that many bytes can
// never fit the context, and rendering or tokenizing it would only cost time and memory.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ostrel {

constexpr size_t kPromptBytesPerContextToken = 32;

// The longest prompt text, in bytes, a context of `nCtx` tokens could hold; unbounded (SIZE_MAX)
// when `nCtx` is not positive (no context to compare with).
size_t promptByteLimit(int32_t nCtx);

// Throws NuvikException 2 "prompt text (<bytes> bytes) exceeds what n_ctx can hold (<limit>
// bytes)" when `bytes` is above `limit`.
void requirePromptWithin(size_t bytes, size_t limit);

}  // namespace ostrel
