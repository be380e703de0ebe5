/*
 * Turns JSON settings into the parameter structs of the stable-diffusion library. Load options are
 * merged from two property objects, checked and then written over the context parameters; job
 * options are read with fallbacks and then written into the image parameters. The library structs
 * receive borrowed pointers to paths, prompts and reference images, so the owners of those must
 * outlive the use of the structs.
 */
#include "server/engines/MediaParams.h"

#include <climits>
#include <cmath>
#include <random>

#include "server/engines/NuvikException.h"

namespace ostrel {

namespace {

// The role table, in ascending role order, with the context parameter each sets.
struct RoleField {
    const char* role;
    // A pointer to a member, so that one loop can set whichever path field belongs to a role.
    const char* sd_ctx_params_t::*field;
};

constexpr RoleField kRoleFields[] = {
    {"audio_vae", &sd_ctx_params_t::audio_vae_path},
    {"clip_g", &sd_ctx_params_t::clip_g_path},
    {"clip_l", &sd_ctx_params_t::clip_l_path},
    {"clip_vision", &sd_ctx_params_t::clip_vision_path},
    {"diffusion_model", &sd_ctx_params_t::diffusion_model_path},
    {"embeddings_connectors", &sd_ctx_params_t::embeddings_connectors_path},
    {"high_noise_diffusion_model", &sd_ctx_params_t::high_noise_diffusion_model_path},
    {"llm", &sd_ctx_params_t::llm_path},
    {"llm_vision", &sd_ctx_params_t::llm_vision_path},
    {"model", &sd_ctx_params_t::model_path},
    {"t5xxl", &sd_ctx_params_t::t5xxl_path},
    {"taesd", &sd_ctx_params_t::taesd_path},
    {"vae", &sd_ctx_params_t::vae_path},
};

// The options that nuvikProperties may override; other names in it are not looked at. A new load
// option needs its name here as well as a reader in readMediaLoadOptions.
const char* const kLoadOptionNames[] = {"offload_to_cpu", "flash_attn", "max_vram", "n_threads"};

// Returns a pointer into `object`, valid while that object is unchanged, or null when the name is
// absent or `object` is not a JSON object. A member that is present but null gives a non-null
// pointer, which callers test separately.
const Json* member(const Json& object, const char* name) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(name);
    return it != object.end() ? &*it : nullptr;
}

template <typename T>
T optionOr(const Json& options, const char* name, T fallback);

// Types are not converted: the string "true" or the number 1 gives the fallback.
template <>
bool optionOr<bool>(const Json& options, const char* name, bool fallback) {
    const Json* value = member(options, name);
    return value != nullptr && value->is_boolean() ? value->get<bool>() : fallback;
}

template <>
std::string optionOr<std::string>(const Json& options, const char* name, std::string fallback) {
    const Json* value = member(options, name);
    return value != nullptr && value->is_string() ? value->get<std::string>() : fallback;
}

}  // namespace

// Saturates instead of wrapping: 3000000000 gives 2147483647. Fractions are cut towards zero, so
// 2.9 gives 2 and -2.9 gives -2. Anything but a number, the string "7" included, gives the
// fallback.
int32_t jsonInt32(const Json& value, int32_t fallback) {
    if (value.is_number_integer()) {
        // Read as unsigned first, since a value above the signed 64-bit range would turn negative
        // if read as int64_t.
        if (value.is_number_unsigned()) {
            uint64_t number = value.get<uint64_t>();
            return number > static_cast<uint64_t>(INT32_MAX) ? INT32_MAX : static_cast<int32_t>(number);
        }
        int64_t number = value.get<int64_t>();
        if (number > INT32_MAX) return INT32_MAX;
        if (number < INT32_MIN) return INT32_MIN;
        return static_cast<int32_t>(number);
    }
    if (value.is_number_float()) {
        double number = std::trunc(value.get<double>());
        if (std::isnan(number)) return fallback;
        // The bounds, infinities included, are handled before the cast, because converting an
        // out-of-range double to an integer is undefined.
        if (number >= static_cast<double>(INT32_MAX)) return INT32_MAX;
        if (number <= static_cast<double>(INT32_MIN)) return INT32_MIN;
        return static_cast<int32_t>(number);
    }
    return fallback;
}

const std::vector<std::string>& mediaComponentRoles() {
    // Built from the table on the first call, so the role list and roleToParamField cannot drift
    // apart; the reference stays valid afterwards.
    static const std::vector<std::string> roles = [] {
        std::vector<std::string> names;
        for (const RoleField& entry : kRoleFields) names.emplace_back(entry.role);
        return names;
    }();
    return roles;
}

// Stores the pointer, not a copy, so the text behind `path` must stay alive as long as `params` is
// used. An unknown role changes nothing and returns false.
bool roleToParamField(sd_ctx_params_t& params, const std::string& role, const char* path) {
    for (const RoleField& entry : kRoleFields) {
        if (role == entry.role) {
            params.*entry.field = path;
            return true;
        }
    }
    return false;
}

MediaLoadOptions readMediaLoadOptions(const Json& modelProperties, const Json& nuvikProperties) {
    Json options = Json::object();
    // A missing or null "loadDefaults" counts as empty; another type that is not an object is an
    // error.
    if (const Json* defaults = member(modelProperties, "loadDefaults"); defaults != nullptr && !defaults->is_null()) {
        if (!defaults->is_object()) {
            throw NuvikException(NuvikException::kModelInvalid,
                                 "model properties.json: \"loadDefaults\" must be an object");
        }
        options = *defaults;
    }
    // The override wins even when it is null: with a default n_threads of 8 and an override of
    // null, the checks below skip the option and the result keeps its initial value.
    for (const char* name : kLoadOptionNames) {
        if (const Json* value = member(nuvikProperties, name)) options[name] = *value;
    }

    MediaLoadOptions result;
    if (const Json* value = member(options, "offload_to_cpu"); value != nullptr && !value->is_null()) {
        if (!value->is_boolean()) {
            throw NuvikException(NuvikException::kModelInvalid, "invalid load option \"offload_to_cpu\": must be a boolean");
        }
        result.offloadToCpu = value->get<bool>();
    }
    // Stays unset for a value that is not a boolean, which leaves the library's own setting in
    // place later.
    if (const Json* value = member(options, "flash_attn"); value != nullptr && value->is_boolean()) {
        result.flashAttn = value->get<bool>();
    }
    if (const Json* value = member(options, "max_vram"); value != nullptr && !value->is_null()) {
        // The option is kept as text: the string "8" and the number 8 both become 8 without
        // quotes.
        result.maxVram = value->is_string() ? value->get<std::string>() : value->dump();
    }
    if (const Json* value = member(options, "n_threads"); value != nullptr && !value->is_null()) {
        if (!value->is_number()) {
            throw NuvikException(NuvikException::kModelInvalid, "invalid load option \"n_threads\": must be an integer");
        }
        // A fractional number passes the check above and is truncated, so 4.7 gives 4.
        result.nThreads = jsonInt32(*value, 0);
    }
    return result;
}

// Changes just the options that were given, so `params` should already hold the library's
// defaults. options.maxVram decides whether the limit is set, but the pointer stored is that of
// maxVramText, which the caller must keep alive and unchanged.
void applyMediaLoadOptions(sd_ctx_params_t& params, const MediaLoadOptions& options, const std::string& maxVramText) {
    if (options.offloadToCpu) params.params_backend = "*=cpu";  // every weight stays in host memory
    if (options.flashAttn) {
        // An explicit false is written too, which differs from leaving the option out.
        params.flash_attn = *options.flashAttn;
        params.diffusion_flash_attn = *options.flashAttn;
    }
    if (options.maxVram) params.max_vram = maxVramText.c_str();
    // Zero or less keeps the thread count already in `params`.
    if (options.nThreads > 0) params.n_threads = options.nThreads;
}

// Unlike the load options, a job option of the wrong type raises no error here; it falls back to
// its default or stays unset.
MediaJobSettings readMediaJobSettings(const GenerationInput& input) {
    const Json& options = input.options;
    MediaJobSettings settings;
    settings.prompt = input.textFor("prompt");
    settings.negativePrompt = input.textFor("negative");
    // Goes through jsonInt32, so a seed of 5000000000 becomes 2147483647 and a width of 512.7
    // becomes 512.
    auto intOption = [&](const char* name, int32_t fallback) {
        const Json* value = member(options, name);
        return value != nullptr ? jsonInt32(*value, fallback) : fallback;
    };
    settings.width = intOption("width", 1024);
    settings.height = intOption("height", 1024);
    settings.seed = intOption("seed", -1);
    settings.count = intOption("count", 1);
    settings.steps = intOption("steps", 20);
    settings.sampler = optionOr<std::string>(options, "sampler", "euler");
    // Left unset without a string, so that fillImageParams keeps the scheduler already in the
    // parameters.
    if (const Json* value = member(options, "scheduler"); value != nullptr && value->is_string()) {
        settings.scheduler = value->get<std::string>();
    }
    if (const Json* value = member(options, "cfg_scale"); value != nullptr && value->is_number()) {
        settings.cfgScale = static_cast<float>(value->get<double>());
    }
    settings.vaeTiling = optionOr<bool>(options, "vae_tiling", false);
    return settings;
}

int32_t drawRandomSeed() {
    std::random_device device;
    // Clearing the top bit keeps the seed between 0 and 2147483647, so it cannot collide with the
    // default of -1.
    return static_cast<int32_t>(device() & 0x7fffffffu);
}

// `settings` and `refs` are borrowed: neither may be changed or destroyed until the library has
// finished with `params`. The seed used is the argument, not settings.seed, so a caller can pass a
// drawn one.
void fillImageParams(sd_img_gen_params_t& params, const MediaJobSettings& settings, int64_t seed,
                     enum sample_method_t sampleMethod, std::optional<enum scheduler_t> scheduler,
                     std::vector<sd_image_t>& refs) {
    params.prompt = settings.prompt.c_str();
    params.negative_prompt = settings.negativePrompt.c_str();
    params.width = settings.width;
    params.height = settings.height;
    params.seed = seed;
    params.batch_count = settings.count;
    params.sample_params.sample_steps = settings.steps;
    params.sample_params.sample_method = sampleMethod;
    if (scheduler) params.sample_params.scheduler = *scheduler;
    // One scale drives both the text and the image guidance.
    params.sample_params.guidance.txt_cfg = settings.cfgScale;
    params.sample_params.guidance.img_cfg = settings.cfgScale;
    params.vae_tiling_params.enabled = settings.vaeTiling;
    // Without reference images the two fields keep what `params` held before.
    if (!refs.empty()) {
        params.ref_images = refs.data();
        params.ref_images_count = static_cast<int>(refs.size());
    }
}

}  // namespace ostrel
