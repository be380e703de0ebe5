/*
 * Carries sampling settings from configuration and client requests to a ready llama.cpp sampler
 * chain. Defaults come from the context configuration, a request is then merged over them with
 * range checks, and the result is either reported as JSON or turned into a chain. The chain
 * builder does not check ranges again, so values from a request must pass through the merge first.
 * The comparison at the end tells whether two sets of options would need different chains.
 */
#include "server/engines/SamplerChain.h"

#include <cmath>

#include "server/engines/NuvikException.h"
#include "server/engines/RepeatPenaltySampler.h"

namespace ostrel {
namespace {

// Widening a float exposes its binary error: 0.7f becomes about 0.69999999 as a double, and
// rounding brings back 0.7 for the JSON.
double rounded4(float value) {
    return std::round(static_cast<double>(value) * 10000.0) / 10000.0;
}

// The member when it is present and not null, else null.
const Json* member(const Json& object, const char* name) {
    auto it = object.find(name);
    if (it == object.end() || it->is_null()) return nullptr;
    return &*it;
}

double numberIn(const Json& value, const char* name, double low, double high) {
    if (value.is_number()) {
        double number = value.get<double>();
        // Written as a positive test so that a NaN, which fails both comparisons, ends in the
        // exception.
        if (number >= low && number <= high) return number;
    }
    throw NuvikException(NuvikException::kInvalidArgument, "\"%s\" must be a number between %g and %g", name, low,
                         high);
}

int64_t integerIn(const Json& value, const char* name, int64_t low, int64_t high) {
    // Unsigned values come first because is_number_integer also holds for them. Read as int64_t,
    // 18446744073709551615 would wrap to -1 and pass as a valid seed; compared unsigned against
    // high, it is refused. A number such as 5.0 is a float in JSON and matches neither branch.
    if (value.is_number_unsigned()) {
        uint64_t number = value.get<uint64_t>();
        if (high >= 0 && number <= static_cast<uint64_t>(high) && (low <= 0 || number >= static_cast<uint64_t>(low))) {
            return static_cast<int64_t>(number);
        }
    } else if (value.is_number_integer()) {
        int64_t number = value.get<int64_t>();
        if (number >= low && number <= high) return number;
    }
    throw NuvikException(NuvikException::kInvalidArgument, "\"%s\" must be an integer between %lld and %lld", name,
                         static_cast<long long>(low), static_cast<long long>(high));
}

}  // namespace

SamplingOptions defaultSamplingOptions(const ContextConfig& config, const Json& nuvikProperties) {
    SamplingOptions options;
    options.temperature = config.temperature;
    options.topK = config.topK;
    options.topP = config.topP;
    options.seed = config.seed;
    options.repeatPenalty = config.repeatPenalty;
    options.repeatLastN = config.repeatLastN;
    options.maxTokens = config.maxTokens;
    options.minP = static_cast<float>(ParameterDefaults::minP);
    if (nuvikProperties.is_object()) {
        auto it = nuvikProperties.find("min_p");
        if (it != nuvikProperties.end() && it->is_number()) options.minP = it->get<float>();
    }
    return options;
}

Json samplingOptionsJson(const SamplingOptions& options) {
    Json json = Json::object();
    json["temperature"] = rounded4(options.temperature);
    json["top_p"] = rounded4(options.topP);
    json["top_k"] = options.topK;
    json["min_p"] = rounded4(options.minP);
    json["seed"] = options.seed;
    json["repeat_penalty"] = rounded4(options.repeatPenalty);
    json["max_tokens"] = options.maxTokens;
    return json;
}

SamplingOptions mergeSamplingOptions(const SamplingOptions& current, const Json& request, int64_t maxTokensLimit) {
    if (!request.is_object()) throw NuvikException(NuvikException::kInvalidArgument, "options must be an object");
    // All changes go into this copy, so an exception halfway leaves the caller's options as they
    // were.
    SamplingOptions next = current;
    if (const Json* v = member(request, "temperature")) {
        next.temperature = static_cast<float>(numberIn(*v, "temperature", 0.0, 2.0));
    }
    if (const Json* v = member(request, "top_p")) next.topP = static_cast<float>(numberIn(*v, "top_p", 0.0, 1.0));
    if (const Json* v = member(request, "top_k")) next.topK = static_cast<int32_t>(integerIn(*v, "top_k", 0, 1000000));
    if (const Json* v = member(request, "min_p")) next.minP = static_cast<float>(numberIn(*v, "min_p", 0.0, 1.0));
    // The upper bound is 2^32 - 2, because 2^32 - 1 is LLAMA_DEFAULT_SEED, which llama.cpp takes
    // as a request for a random seed.
    if (const Json* v = member(request, "seed")) next.seed = integerIn(*v, "seed", -1, 4294967294LL);
    if (const Json* v = member(request, "repeat_penalty")) {
        next.repeatPenalty = static_cast<float>(numberIn(*v, "repeat_penalty", 1.0, 2.0));
    }
    if (const Json* v = member(request, "max_tokens")) {
        // The narrowing relies on maxTokensLimit fitting in int32_t; a limit below 1 refuses every
        // value.
        next.maxTokens = static_cast<int32_t>(integerIn(*v, "max_tokens", 1, maxTokensLimit));
    }
    return next;
}

LlamaSamplerPtr buildSamplerChain(const SamplingOptions& options, int32_t minKeep) {
    LlamaSamplerPtr chain(llama_sampler_chain_init(llama_sampler_chain_default_params()));
    if (options.repeatLastN > 0 && options.repeatPenalty > 1.0f) {
        // Must stay first: here the candidates are still the whole vocabulary in id order, so each
        // penalised token is found by index. After top-k it would need a search, and tokens would
        // be cut by their unpenalised logits.
        llama_sampler_chain_add(chain.get(), newRepeatPenaltySampler(options.repeatLastN, options.repeatPenalty));
    }
    if (options.topK > 0) llama_sampler_chain_add(chain.get(), llama_sampler_init_top_k(options.topK));
    if (options.topP < 1.0f) {
        size_t keep = minKeep > 0 ? static_cast<size_t>(minKeep) : 0;
        llama_sampler_chain_add(chain.get(), llama_sampler_init_top_p(options.topP, keep));
    }
    if (options.minP > 0.0f) llama_sampler_chain_add(chain.get(), llama_sampler_init_min_p(options.minP, 1));
    // At temperature 0 llama.cpp keeps only the highest logit finite, so the random draw that
    // follows has one possible outcome.
    llama_sampler_chain_add(chain.get(), llama_sampler_init_temp(options.temperature));
    const uint32_t seed = options.seed >= 0 ? static_cast<uint32_t>(options.seed) : LLAMA_DEFAULT_SEED;
    llama_sampler_chain_add(chain.get(), llama_sampler_init_dist(seed));
    return chain;
}

// Floats are compared exactly, so any small change counts as a different chain. An option that
// buildSamplerChain starts to read must be added here too.
bool sameSamplerChain(const SamplingOptions& a, const SamplingOptions& b) {
    return a.temperature == b.temperature && a.topK == b.topK && a.topP == b.topP && a.minP == b.minP &&
           a.seed == b.seed && a.repeatPenalty == b.repeatPenalty && a.repeatLastN == b.repeatLastN;
}

}  // namespace ostrel
