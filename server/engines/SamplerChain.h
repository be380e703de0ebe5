// Sampling options of the chat engine: their defaults, their JSON form, the checks of
// setSamplingOptions and the llama.cpp sampler chain built from them.
#pragma once

#include <llama.h>

#include <cstdint>

#include "server/engines/LlamaHandles.h"
#include "server/engines/ModelConfig.h"
#include "server/foundation/Json.h"

namespace ostrel {

struct SamplingOptions {
    float temperature = static_cast<float>(ParameterDefaults::temperature);
    int32_t topK = ParameterDefaults::topK;
    float topP = static_cast<float>(ParameterDefaults::topP);
    float minP = static_cast<float>(ParameterDefaults::minP);
    int64_t seed = ParameterDefaults::seed;  // negative: a random seed
    float repeatPenalty = static_cast<float>(ParameterDefaults::repeatPenalty);
    int32_t repeatLastN = ParameterDefaults::repeatLastN;
    int32_t maxTokens = ParameterDefaults::maxTokens;  // less than 1: no limit of its own
};

// The options of a context configuration; min_p from the instance properties' "min_p" when
// that is a JSON number, else 0.
SamplingOptions defaultSamplingOptions(const ContextConfig& config, const Json& nuvikProperties);

// {"max_tokens","min_p","repeat_penalty","seed","temperature","top_k","top_p"}; the four
// floats rounded to 4 decimal places.
Json samplingOptionsJson(const SamplingOptions& options);

// `current` with the members of `request` taken in, after checking each present, non-null
// member against its range ("max_tokens": 1 to `maxTokensLimit`). Unknown members are ignored.
// Throws NuvikException 3 "options must be an object", or 3 with the member's range text; the
// first failure applies nothing.
SamplingOptions mergeSamplingOptions(const SamplingOptions& current, const Json& request, int64_t maxTokensLimit);

// The chain: the repeat penalty of RepeatPenaltySampler.h (when repeatLastN > 0 and
// repeatPenalty > 1), top-k (topK > 0), top-p (topP < 1, with `minKeep`), min-p (minP > 0),
// temperature and distribution, in that order.
LlamaSamplerPtr buildSamplerChain(const SamplingOptions& options, int32_t minKeep);

// Whether the two give the same chain: every member but maxTokens, which the chain never reads.
bool sameSamplerChain(const SamplingOptions& a, const SamplingOptions& b);

}  // namespace ostrel
