// The generation defaults of a media model and the input schema built from them.
#pragma once

#include <cstdint>

#include "server/engines/GenerationInput.h"
#include "server/foundation/Json.h"

namespace ostrel {

// The model's "genDefaults" (an empty object when absent or not an object) with the
// instance's top-level "width", "height", "steps", "cfg_scale", "sampler", "scheduler" and
// "vae_tiling" replacing the model's values. Throws NuvikException 5 when a default has the
// wrong kind of value (a number for the sizes, steps, "size_multiple" and "cfg_scale", a text
// for "sampler" and "scheduler", a boolean for "vae_tiling"; null counts as absent).
Json mergeGenDefaults(const Json& modelProperties, const Json& nuvikProperties);

// Inputs: text/prompt (1..1), text/negative (0..1) and, when reference images are supported,
// image/reference (0..maxRefImages). Options: width, height, steps, cfg_scale, seed, sampler,
// scheduler, count, vae_tiling with the bounds of the instance's "limits" (readLimit,
// ModelCapabilities.h) and the defaults of `genDefaults`.
InputSchema buildMediaInputSchema(const Json& genDefaults, const Json& nuvikProperties, bool supportsRefImages);

}  // namespace ostrel
