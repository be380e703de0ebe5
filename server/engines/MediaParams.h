// How the media engine's values reach the stable-diffusion library's parameter records. Every
// field of those records that the engine sets is set here, so that a different layout of
// the library's header changes this file only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "server/engines/GenerationInput.h"
#include "server/engines/StableDiffusionApi.h"
#include "server/foundation/Json.h"

namespace ostrel {

// The component roles of a model's "files" map, in ascending order.
const std::vector<std::string>& mediaComponentRoles();

// Sets the path parameter of `role` to `path` (which must live as long as the context).
// Returns false, changing nothing, for a role that is not one of mediaComponentRoles().
bool roleToParamField(sd_ctx_params_t& params, const std::string& role, const char* path);

// Load options: the model's "loadDefaults" with the instance's top-level overrides.
struct MediaLoadOptions {
    bool offloadToCpu = false;          // "offload_to_cpu"
    std::optional<bool> flashAttn;      // "flash_attn", only a boolean counts
    std::optional<std::string> maxVram; // "max_vram": a text as it is, any other value as compact JSON
    int32_t nThreads = 0;               // "n_threads", applied when above 0
};

// Reads the load options from the model's "loadDefaults" (absent or null: none) overridden by
// the members of the same names at the top level of the instance's properties. Throws
// NuvikException 5 when "loadDefaults" is not an object, "offload_to_cpu" is not a boolean or
// "n_threads" not a number.
MediaLoadOptions readMediaLoadOptions(const Json& modelProperties, const Json& nuvikProperties);

// Applies the options: "*=cpu" as the weight placement (params_backend), both flash-attention
// switches, the memory limit and the thread count. The memory-limit parameter points into
// `maxVramText`, which must live as long as the context.
void applyMediaLoadOptions(sd_ctx_params_t& params, const MediaLoadOptions& options, const std::string& maxVramText);

// The values of one generation job, read from validated options with their fallbacks.
struct MediaJobSettings {
    std::string prompt;
    std::string negativePrompt;
    int32_t width = 1024;
    int32_t height = 1024;
    int32_t seed = -1;                  // as requested; negative asks for a random seed
    int32_t count = 1;
    int32_t steps = 20;
    std::string sampler = "euler";
    std::optional<std::string> scheduler;
    float cfgScale = 6.0f;
    bool vaeTiling = false;
};

MediaJobSettings readMediaJobSettings(const GenerationInput& input);

// A seed between 0 and 2147483647 from the system's random device.
int32_t drawRandomSeed();

// Fills the image-generation record (already initialised by the library) for one job: the
// texts, size, seed, batch count, steps, sampler, scheduler (only when given), both guidance
// scales, VAE tiling and the reference images (only when there are any). The texts of
// `settings` and the `refs` records must outlive the library call; the library only reads them.
void fillImageParams(sd_img_gen_params_t& params, const MediaJobSettings& settings, int64_t seed,
                     enum sample_method_t sampleMethod, std::optional<enum scheduler_t> scheduler,
                     std::vector<sd_image_t>& refs);

// A number cut toward zero and clamped to the 32-bit range; `fallback` for anything else.
int32_t jsonInt32(const Json& value, int32_t fallback);

}  // namespace ostrel
