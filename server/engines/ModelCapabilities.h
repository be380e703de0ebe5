// What an instance can do, as the instance list and status routes describe it, and the small
// property readers that the engines and the content blocks use to decide the same questions.
//
// The inputs are the model's "properties.json" ("files", "supportsRefImages") and the
// instance's "properties.json" ("multimodal", "limits"), as parsed JSON of any shape.
#pragma once

#include <cstdint>
#include <string>

#include "server/foundation/Json.h"

namespace ostrel {

// {"api", "inputs", "outputs"} by family type ("" counts as "LLM"; compared exactly):
//   LLM      messages / ["text"]  / the image input when hasVisionEncoder
//   DECISION choice / ["choice"]  / []
//   IMAGE    imageGenerate / ["image"], VIDEO videoGenerate / ["video"]: the reference input
//            when supportsReferenceImages
//   other    only "inputs": []
Json buildCapabilities(const std::string& familyType, const Json& modelProperties, const Json& nuvikProperties);

// The model properties' "files" object names `name` with a JSON string.
bool hasModelFile(const Json& modelProperties, const std::string& name);
// The integer "limits"[name] (signed or unsigned, cut to 32 bits); `fallback` otherwise,
// also for a floating-point value.
int32_t readLimit(const Json& properties, const std::string& name, int32_t fallback);
// False only when "multimodal" is the JSON boolean false.
bool isMultimodal(const Json& nuvikProperties);
// isMultimodal and a "files"."mmproj" string.
bool hasVisionEncoder(const Json& modelProperties, const Json& nuvikProperties);
// isMultimodal and ("llm_vision" or "clip_vision" among the files, else the model's boolean
// "supportsRefImages", default false).
bool supportsReferenceImages(const Json& modelProperties, const Json& nuvikProperties);

}  // namespace ostrel
