// The repeat penalty of a sampler chain: llama.cpp's "penalties" sampler with only its repeat
// penalty (no frequency or presence penalty), the same window and the same arithmetic on each
// candidate, so the two give the same candidates bit for bit.
//
// The library's sampler looks every candidate up in its window, one hash lookup per vocabulary
// entry for every sampled token; this one visits the window's tokens alone. It finds a token's
// candidate at the position of the token's id when the candidates are the whole vocabulary in
// id order, as llama_sampler_sample lays them out for the first sampler of a chain, and
// searches the candidates otherwise.
#pragma once

#include <llama.h>

#include <cstdint>

namespace ostrel {

// A new sampler over the last `lastN` accepted tokens (at least 1) with `penalty` (a logit
// above 0 is divided by it, one at or below 0 multiplied). The caller owns it (llama_sampler_free,
// or the chain it is added to).
llama_sampler* newRepeatPenaltySampler(int32_t lastN, float penalty);

}  // namespace ostrel
