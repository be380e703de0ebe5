/*
 * Builds the configuration value of an instance in layers: model fields carried over on a reload,
 * then a model binding passed in or looked up by modelId, then load and context parameters from
 * the instance's properties. A problem with the registry or the model's own properties is logged
 * or recorded and leaves the earlier values in place, while a wrong type in the instance's own
 * properties throws to the caller. The result is a fresh value returned whole, so a throw leaves
 * the current configuration untouched.
 */
#include "server/instances/NuvikConfig.h"

#include <optional>
#include <stdexcept>

#include "server/foundation/JsonFields.h"
#include "server/foundation/Logger.h"
#include "server/models/ModelLibrary.h"

namespace ostrel {

// Both members start as empty objects, so an instance without a model still carries a JSON object
// here.
NuvikConfig::NuvikConfig() {
    modelLoadConfig.modelProperties = Json::object();
    modelLoadConfig.nuvikProperties = Json::object();
}

namespace {

// The assembler settings of a model's properties; type errors throw.
AssemblerConfig assemblerOf(const Json& modelProperties) {
    AssemblerConfig config;
    config.assembler = stringField(modelProperties, "assembler", "default");
    auto think = modelProperties.find("think");
    // Without a "think" object the tags keep AssemblerConfig's own defaults; the literals below
    // apply only when the object exists but lacks a member. {"think": {"begin": "<r>"}} gives
    // "<r>" and "</think>". "tool_call" follows the same rule.
    if (think != modelProperties.end()) {
        config.thinkOpen = stringField(*think, "begin", "<think>");
        config.thinkClose = stringField(*think, "end", "</think>");
    }
    auto tool = modelProperties.find("tool_call");
    if (tool != modelProperties.end()) {
        config.toolOpen = stringField(*tool, "begin", "<tool_call>");
        config.toolClose = stringField(*tool, "end", "</tool_call>");
    }
    return config;
}

void applyBinding(NuvikConfig& config, const ModelBinding& model) {
    config.modelPath = model.modelPath;
    config.modelName = model.modelName;
    // Path and name come from the registry entry and are taken regardless. The remaining fields of
    // an unread binding are mere defaults, and copying them would wipe the family, assembler and
    // folder that a reload carried over.
    if (!model.propertiesRead) return;
    config.familyType = model.familyType;
    config.modelLoadConfig.assemblerConfig = model.assemblerConfig;
    config.modelLoadConfig.modelDir = model.modelDir;
    config.modelLoadConfig.modelProperties = model.modelProperties;
}

// Reads the registry and binds the entry of modelId; nothing when the registry cannot be read
// or has no such entry (logged with the mode's texts).
std::optional<ModelBinding> lookUpModel(const std::string& nuvikId, const std::string& modelId,
                                        NuvikConfigMode mode) {
    const char* tag = mode == NuvikConfigMode::Startup ? "[initApp]" : "[nuvik]";
    // Covers the binding too: a type error in the entry's own members, which bindModelEntry lets
    // through, becomes a warning here and the instance is still configured.
    try {
        const std::optional<ModelEntry> entry = modelLibrary().find(modelId);
        if (!entry) return std::nullopt;
        ModelBinding model = bindModelEntry(*entry);
        if (!model.propertiesRead) {
            if (mode == NuvikConfigMode::Startup) {
                logLine(LogLevel::Warn, "[initApp] [%s] model properties.json 없음, assembler=default 사용", nuvikId.c_str());
            } else {
                logLine(LogLevel::Warn, "[nuvik] [%s] model properties.json 읽기 실패: %s", nuvikId.c_str(),
                        model.propertiesError.c_str());
            }
        } else if (mode == NuvikConfigMode::Startup) {
            logLine(LogLevel::Debug, "[initApp] [%s] familyType: %s, assembler: %s", nuvikId.c_str(), model.familyType.c_str(),
                    model.assemblerConfig.assembler.c_str());
        }
        // A binding with unread properties is returned as well, so that its path and name still
        // reach the configuration.
        return model;
    } catch (const std::exception& e) {
        logLine(LogLevel::Warn, "%s [%s] models.json 참조 실패: %s", tag, nuvikId.c_str(), e.what());
        return std::nullopt;
    }
}

}  // namespace

ModelBinding bindModelEntry(const ModelEntry& entry) {
    ModelBinding model;
    const std::string folder = entry.folder();
    const std::string fileName = entry.fileName();
    model.modelPath = joinModelFile(folder, fileName);
    model.modelName = entry.name();
    // An entry that names no file also ends with an empty path but draws no warning; only a name
    // that could not be joined does.
    if (model.modelPath.empty() && !fileName.empty()) {
        logLine(LogLevel::Warn, "[nuvik] model \"%s\": unusable model file \"%s\" in folder \"%s\"", entry.id().c_str(),
                fileName.c_str(), folder.c_str());
    }
    if (folder.empty()) {
        model.propertiesError = "the model has no folder";
        return model;
    }
    try {
        Json properties = modelLibrary().folderProperties(folder);
        // Everything that can throw on a wrong type is parsed into locals before the binding is
        // touched. With a valid "think" but "familyType": 5, the second read throws and the
        // assembler stays at its default too, never half applied.
        AssemblerConfig assembler = assemblerOf(properties);
        std::string familyType = stringField(properties, "familyType", "LLM");
        model.assemblerConfig = std::move(assembler);
        model.familyType = std::move(familyType);
        model.modelDir = folder;
        model.modelProperties = std::move(properties);
        // Set last, so true means that all the fields above were filled.
        model.propertiesRead = true;
    } catch (const std::exception& e) {
        model.propertiesError = e.what();
    }
    return model;
}

NuvikConfig buildNuvikConfig(const std::string& nuvikId, const Json& properties, NuvikConfigMode mode,
                             const NuvikConfig* current, const ModelBinding* model) {
    if (!properties.is_object()) throw std::runtime_error("instance properties of " + nuvikId + " are not a JSON object");
    NuvikConfig config;
    // A reload without a current configuration starts from the defaults.
    if (mode == NuvikConfigMode::Reload && current) {
        config.modelPath = current->modelPath;
        config.modelName = current->modelName;
        config.familyType = current->familyType;
        config.modelLoadConfig.assemblerConfig = current->modelLoadConfig.assemblerConfig;
        config.modelLoadConfig.modelDir = current->modelLoadConfig.modelDir;
        config.modelLoadConfig.modelProperties = current->modelLoadConfig.modelProperties;
    }
    config.nuvikId = nuvikId;
    config.name = stringField(properties, "name");
    config.description = stringField(properties, "description");
    // On creation a "type" in the properties is ignored.
    config.type = mode == NuvikConfigMode::Creation ? "local" : stringField(properties, "type", "local");

    const std::string modelId = stringField(properties, "modelId");
    // A binding passed in wins: the registry is not read, even when the properties name a modelId.
    if (model) {
        applyBinding(config, *model);
    } else if (!modelId.empty()) {
        // Without readable model properties the model-derived fields keep their step-one values.
        if (std::optional<ModelBinding> found = lookUpModel(nuvikId, modelId, mode)) applyBinding(config, *found);
    }

    ModelLoadConfig& load = config.modelLoadConfig;
    // Must follow the binding step, which may have replaced the path; copied earlier, the loader's
    // path would differ from config.modelPath.
    load.modelPath = config.modelPath;
    load.nuvikProperties = properties;
    using D = ParameterDefaults;
    load.nGpuLayers = int32Field(properties, "n_gpu_layers", D::nGpuLayers);

    ContextConfig& context = config.contextConfig;
    context.nCtx = int32Field(properties, "n_ctx", D::nCtx);
    // The mode matters only when the member is missing: "n_predict": 512 gives 512 in all three.
    context.maxTokens = int32Field(properties, "n_predict", mode == NuvikConfigMode::Startup ? D::maxTokens : D::nPredict);
    context.nBatch = int32Field(properties, "n_batch", D::nBatch);
    context.nUbatch = int32Field(properties, "n_ubatch", D::nUbatch);
    // Where the KV cache lives: beside the layers it belongs to (on a GPU when they are), or in
    // host memory.
    context.offloadKqv = boolField(properties, "offload_kv", D::offloadKv);
    context.temperature = static_cast<float>(doubleField(properties, "temperature", D::temperature));
    context.topK = int32Field(properties, "top_k", D::topK);
    context.topP = static_cast<float>(doubleField(properties, "top_p", D::topP));
    context.repeatPenalty = static_cast<float>(doubleField(properties, "repeat_penalty", D::repeatPenalty));
    context.repeatLastN = int32Field(properties, "repeat_last_n", D::repeatLastN);
    return config;
}

}  // namespace ostrel
