// Creates the message assembler of a model family by its assembler key.
#pragma once

#include <memory>
#include <string>

#include "server/engines/ModelConfig.h"
#include "server/prompts/ModelMessageAssembler.h"

namespace ostrel {

// A new assembler for `key` (compared byte for byte): "qwen3", "qwen30", "qwen35",
// "default", ...; any other key gets the default assembler and a level-2 warning.
// `config` may be null; only assemblers with configurable tags read it.
std::unique_ptr<ModelMessageAssembler> createAssembler(const std::string& key, const AssemblerConfig* config);

}  // namespace ostrel
