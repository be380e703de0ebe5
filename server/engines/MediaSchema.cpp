/*
 * Settles the default values of media generation and turns them, with the instance's limits, into
 * the inputs and options a request may carry. mergeGenDefaults lays the instance's values over the
 * model's and rejects wrong kinds by means of one table. Its result is what buildMediaInputSchema
 * expects as `genDefaults`; there, built-in values fill the gaps and only the scheduler may stay
 * null. The two functions share no state, so the caller carries the merged object from one to the
 * other.
 */
#include "server/engines/MediaSchema.h"

#include <optional>

#include "server/engines/MediaParams.h"
#include "server/engines/ModelCapabilities.h"
#include "server/engines/NuvikException.h"

namespace ostrel {

namespace {

enum class DefaultKind { kNumber, kText, kBoolean };

struct GenDefault {
    const char* name;
    DefaultKind kind;
    // When false, the instance's value of this name is ignored and only the model can set it.
    bool instanceOverrides;
};

// Drives both passes of mergeGenDefaults. A key of the model's "genDefaults" that is not listed
// here stays in the result unchecked.
constexpr GenDefault kGenDefaults[] = {
    {"width", DefaultKind::kNumber, true},       {"height", DefaultKind::kNumber, true},
    {"steps", DefaultKind::kNumber, true},       {"cfg_scale", DefaultKind::kNumber, true},
    {"sampler", DefaultKind::kText, true},       {"scheduler", DefaultKind::kText, true},
    {"vae_tiling", DefaultKind::kBoolean, true}, {"size_multiple", DefaultKind::kNumber, false},
};

bool hasKind(const Json& value, DefaultKind kind) {
    switch (kind) {
        case DefaultKind::kNumber:
            // Integers and fractions both pass, so a width of 512.7 is accepted here and cut to
            // 512 by jsonInt32 when the schema is built.
            return value.is_number();
        case DefaultKind::kText:
            return value.is_string();
        case DefaultKind::kBoolean:
            return value.is_boolean();
    }
    return false;
}

const char* kindName(DefaultKind kind) {
    switch (kind) {
        case DefaultKind::kNumber:
            return "a number";
        case DefaultKind::kText:
            return "a string";
        case DefaultKind::kBoolean:
            return "a boolean";
    }
    return "?";
}

// The result points into `object`, so it must not outlive it. A member that holds null is found
// and gives a non-null pointer.
const Json* member(const Json& object, const char* name) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(name);
    return it != object.end() ? &*it : nullptr;
}

int32_t defaultInt(const Json& defaults, const char* name, int32_t fallback) {
    const Json* value = member(defaults, name);
    return value != nullptr ? jsonInt32(*value, fallback) : fallback;
}

// An empty `max` leaves the option without an upper bound, and a `multipleOf` of zero or less is
// stored as 0.
OptionSpec intOption(const char* name, double min, std::optional<double> max, int32_t multipleOf, Json value) {
    OptionSpec spec;
    spec.name = name;
    spec.type = "int";
    spec.hasMin = true;
    spec.min = min;
    if (max) {
        spec.hasMax = true;
        spec.max = *max;
    }
    spec.multipleOf = multipleOf > 0 ? multipleOf : 0;
    spec.defaultValue = std::move(value);
    return spec;
}

OptionSpec plainOption(const char* name, const char* type, Json value) {
    OptionSpec spec;
    spec.name = name;
    spec.type = type;
    spec.defaultValue = std::move(value);
    return spec;
}

}  // namespace

Json mergeGenDefaults(const Json& modelProperties, const Json& nuvikProperties) {
    Json defaults = Json::object();
    if (const Json* model = member(modelProperties, "genDefaults"); model != nullptr && model->is_object()) {
        defaults = *model;
    }
    // Overlaying comes before checking, so only the winning value has to be valid: a model's
    // "steps" of "many" does no harm when the instance gives 30.
    for (const GenDefault& entry : kGenDefaults) {
        if (!entry.instanceOverrides) continue;
        // An instance value of null also replaces the model's: "steps" 30 in the model and null
        // here ends as the built-in 20 in the schema.
        if (const Json* value = member(nuvikProperties, entry.name)) defaults[entry.name] = *value;
    }
    for (const GenDefault& entry : kGenDefaults) {
        const Json* value = member(defaults, entry.name);
        if (value != nullptr && !value->is_null() && !hasKind(*value, entry.kind)) {
            throw NuvikException(NuvikException::kModelInvalid, "invalid generation default \"%s\": must be %s",
                                 entry.name, kindName(entry.kind));
        }
    }
    return defaults;
}

InputSchema buildMediaInputSchema(const Json& genDefaults, const Json& nuvikProperties, bool supportsRefImages) {
    auto limit = [&](const char* name, int32_t fallback) { return readLimit(nuvikProperties, name, fallback); };
    InputSchema schema;
    schema.inputs.push_back({"text", "prompt", 1, 1});
    schema.inputs.push_back({"text", "negative", 0, 1});
    if (supportsRefImages) schema.inputs.push_back({"image", "reference", 0, limit("maxRefImages", 4)});

    // One multiple serves both width and height; it is 8 unless the model gives a number.
    const int32_t sizeMultiple = defaultInt(genDefaults, "size_multiple", 8);
    schema.params.push_back(intOption("width", 64, limit("maxWidth", 2048), sizeMultiple,
                                      defaultInt(genDefaults, "width", 1024)));
    schema.params.push_back(intOption("height", 64, limit("maxHeight", 2048), sizeMultiple,
                                      defaultInt(genDefaults, "height", 1024)));
    schema.params.push_back(
        intOption("steps", 1, limit("maxSteps", 100), 0, defaultInt(genDefaults, "steps", 20)));

    // The range 0 to 30 is fixed, unlike the size, step and count bounds, which the instance's
    // "limits" can change.
    OptionSpec cfg = plainOption("cfg_scale", "number", 6.0);
    if (const Json* value = member(genDefaults, "cfg_scale"); value != nullptr && value->is_number()) {
        cfg.defaultValue = value->get<double>();
    }
    cfg.hasMin = true;
    cfg.min = 0;
    cfg.hasMax = true;
    cfg.max = 30;
    schema.params.push_back(std::move(cfg));

    // The minimum is -1 because a negative seed asks for a random one; that is also the default.
    schema.params.push_back(intOption("seed", -1, std::nullopt, 0, -1));

    Json sampler = "euler";
    if (const Json* value = member(genDefaults, "sampler"); value != nullptr && value->is_string()) sampler = *value;
    schema.params.push_back(plainOption("sampler", "string", std::move(sampler)));

    // With no default the option carries null, which keeps "no scheduler chosen" distinct from a
    // named one.
    const Json* scheduler = member(genDefaults, "scheduler");
    schema.params.push_back(plainOption("scheduler", "string", scheduler != nullptr ? *scheduler : Json()));

    schema.params.push_back(intOption("count", 1, limit("maxCount", 4), 0, 1));

    Json tiling = false;
    if (const Json* value = member(genDefaults, "vae_tiling"); value != nullptr && value->is_boolean()) tiling = *value;
    schema.params.push_back(plainOption("vae_tiling", "bool", std::move(tiling)));
    return schema;
}

}  // namespace ostrel
