// ModelSpec of a model loaded through llama.cpp: its architecture, sizes and metadata.
#pragma once

#include <llama.h>

#include <cstdint>
#include <string>

#include "server/engines/ModelSpec.h"
#include "server/engines/TensorInspector.h"

namespace ostrel {

// Everything the library tells about `model` (null: the unloaded values), the layer placement
// from `inspector` (layers it cannot place are on "CPU" unless the library has a GPU device),
// and every GGUF metadata pair.
ModelSpec describeLlamaModel(const llama_model* model, int32_t nGpuLayersRequested, const TensorInspector& inspector,
                             bool libraryHasGpu);

// The first `reported` bytes of a text the library wrote into a buffer of `capacity` bytes
// (at most capacity-1 of them; none when `reported` is 0 or less), shortened from the end until
// it is valid UTF-8.
std::string clippedLibraryText(const char* buffer, int32_t reported, size_t capacity);

const char* ropeTypeName(int32_t ropeType);
const char* vocabTypeName(int32_t vocabType);

}  // namespace ostrel
