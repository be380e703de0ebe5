// The configuration of one instance and the rule that derives it from the instance's
// properties, the model registry entry and the model's own properties.
#pragma once

#include <string>

#include "server/engines/ModelConfig.h"
#include "server/foundation/Json.h"
#include "server/models/ModelLibrary.h"

namespace ostrel {

struct NuvikConfig {
    NuvikConfig();
    NuvikConfig(NuvikConfig&&) = default;
    NuvikConfig& operator=(NuvikConfig&&) = default;
    NuvikConfig(const NuvikConfig&) = default;
    NuvikConfig& operator=(const NuvikConfig&) = default;

    std::string nuvikId;
    std::string name;
    std::string description;
    std::string modelPath;         // model folder + "/" + the entry's "filename"
    std::string modelName;         // the entry's "name"
    std::string type = "fake";     // "local" for every instance the server creates
    std::string familyType = "LLM";
    ModelLoadConfig modelLoadConfig;
    ContextConfig contextConfig;
};

// Where a configuration is built; the modes differ as noted on buildNuvikConfig.
enum class NuvikConfigMode { Creation, Reload, Startup };

// What a model registry entry and the model's properties give an instance.
struct ModelBinding {
    std::string modelPath;          // empty when the folder or "filename" is unusable
    std::string modelName;
    std::string modelDir;           // the folder; set only when the properties were read
    std::string familyType = "LLM";
    AssemblerConfig assemblerConfig;
    Json modelProperties = Json::object();
    bool propertiesRead = false;    // false: the fields above the folder keep their defaults
    std::string propertiesError;    // why the model properties could not be read
};

// Binds a registry entry: folder by resolveModelDir, model path and name, then the model's
// "properties.json" (assembler, family, think and tool-call tags, folder, properties). Type
// errors of the entry's own members throw; a properties file that cannot be read or holds a
// member of the wrong type leaves the defaults and sets propertiesError.
ModelBinding bindModelEntry(const ModelEntry& entry);

// Derives an instance's configuration from its properties P (a JSON object).
// - Creation: `type` is always "local"; a missing "n_predict" gives 2048. The model fields come
//   from `model` when given (instance creation has already bound the model).
// - Reload: starts from the model fields of `current`, which stay when the registry or the
//   model properties cannot be read; a missing "n_predict" gives 2048.
// - Startup: a missing "n_predict" gives 256.
// In reload and start-up modes the registry is read through the model library; an unreadable
// registry or an unknown modelId leaves the model fields out. A member of P with the wrong JSON
// type throws the JSON library's type error.
NuvikConfig buildNuvikConfig(const std::string& nuvikId, const Json& properties, NuvikConfigMode mode,
                             const NuvikConfig* current = nullptr, const ModelBinding* model = nullptr);

}  // namespace ostrel
