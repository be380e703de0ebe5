/*
 * Derives what an instance can do from the model's and the instance's properties.
 * buildCapabilities picks the API and outputs by family, then asks the vision and reference-image
 * checks whether an image input belongs in the list. Those checks and readLimit go through one
 * lookup that treats a non-object as having no members, so properties of an unexpected shape read
 * as absent instead of raising an error. No state is kept between calls.
 */
#include "server/engines/ModelCapabilities.h"

namespace ostrel {
namespace {

// Points into `object`, which must outlive the result; a null value counts as found, so callers
// test the type as well.
const Json* member(const Json& object, const std::string& name) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(name);
    return it != object.end() ? &*it : nullptr;
}

Json chatImageInput(const Json& nuvikProperties) {
    return Json{{"max", readLimit(nuvikProperties, "maxImages", 4)},
                {"mime", Json::array({"image/png", "image/jpeg"})},
                {"type", "image"}};
}

Json referenceImageInput(const Json& nuvikProperties) {
    return Json{{"max", readLimit(nuvikProperties, "maxRefImages", 4)},
                {"mime", Json::array({"image/png", "image/jpeg", "image/webp"})},
                {"role", "reference"},
                {"type", "image"}};
}

}  // namespace

bool hasModelFile(const Json& modelProperties, const std::string& name) {
    const Json* files = member(modelProperties, "files");
    const Json* file = files ? member(*files, name) : nullptr;
    // Only the entry in the properties is tested, not whether the file exists on disk.
    return file && file->is_string();
}

int32_t readLimit(const Json& properties, const std::string& name, int32_t fallback) {
    const Json* limits = member(properties, "limits");
    const Json* value = limits ? member(*limits, name) : nullptr;
    if (!value) return fallback;
    // The unsigned test comes first because is_number_integer is also true for unsigned values.
    if (value->is_number_unsigned()) return static_cast<int32_t>(value->get<uint64_t>());
    if (value->is_number_integer()) return static_cast<int32_t>(value->get<int64_t>());
    return fallback;
}

bool isMultimodal(const Json& nuvikProperties) {
    const Json* value = member(nuvikProperties, "multimodal");
    // An absent member, the text "false" or the number 0 all leave the instance multimodal.
    return !(value && value->is_boolean() && !value->get<bool>());
}

bool hasVisionEncoder(const Json& modelProperties, const Json& nuvikProperties) {
    return isMultimodal(nuvikProperties) && hasModelFile(modelProperties, "mmproj");
}

bool supportsReferenceImages(const Json& modelProperties, const Json& nuvikProperties) {
    if (!isMultimodal(nuvikProperties)) return false;
    // Either vision file settles the answer, so a "supportsRefImages" of false cannot switch the
    // input off for a model that has one.
    if (hasModelFile(modelProperties, "llm_vision") || hasModelFile(modelProperties, "clip_vision")) return true;
    const Json* flag = member(modelProperties, "supportsRefImages");
    return flag && flag->is_boolean() && flag->get<bool>();
}

Json buildCapabilities(const std::string& familyType, const Json& modelProperties, const Json& nuvikProperties) {
    Json capabilities = Json::object();
    Json inputs = Json::array();
    // Only the empty text is mapped; "llm" in lower case matches no branch and yields just an
    // empty "inputs".
    const std::string family = familyType.empty() ? "LLM" : familyType;
    if (family == "LLM") {
        capabilities["api"] = "messages";
        capabilities["outputs"] = Json::array({"text"});
        if (hasVisionEncoder(modelProperties, nuvikProperties)) inputs.push_back(chatImageInput(nuvikProperties));
    } else if (family == "DECISION") {
        capabilities["api"] = "choice";
        capabilities["outputs"] = Json::array({"choice"});
    } else if (family == "IMAGE" || family == "VIDEO") {
        const bool video = family == "VIDEO";
        capabilities["api"] = video ? "videoGenerate" : "imageGenerate";
        capabilities["outputs"] = Json::array({video ? "video" : "image"});
        if (supportsReferenceImages(modelProperties, nuvikProperties)) {
            inputs.push_back(referenceImageInput(nuvikProperties));
        }
    }
    // Set for every family, so readers find an array even when nothing is accepted.
    capabilities["inputs"] = std::move(inputs);
    return capabilities;
}

}  // namespace ostrel
