// Per-tensor information of a loaded model through the two inspector exports of the inference
// library (vesk_model_inspector_tensor_count and vesk_model_inspector_tensor_info, which
// tools/setup.sh builds into llama.cpp). A library without them describes no tensor: no layer
// lists tensors and every layer's placement is the unplaced device.
#pragma once

#include <llama.h>

#include <cstdint>
#include <string>
#include <vector>

#include "server/engines/InspectorTensorRecord.h"
#include "server/engines/ModelSpec.h"

namespace ostrel {

using InspectorTensorCountFn = int64_t (*)(const llama_model* model);
// Returns not 0 on success, 0 when the tensor cannot be described.
using InspectorTensorInfoFn = int32_t (*)(const llama_model* model, int64_t index, InspectorTensorRecord* record);

struct TensorInspector {
    InspectorTensorCountFn tensorCount = nullptr;
    InspectorTensorInfoFn tensorInfo = nullptr;

    bool available() const { return tensorCount != nullptr && tensorInfo != nullptr; }
};

// The inspector of the loaded inference library (looked up once), or the one installed with
// setTensorInspector. Unavailable when the library lacks either export.
TensorInspector tensorInspector();
// Installs `inspector` in place of the library's exports (tests: fake tensors, or a default
// record for a library without the exports); useLibraryTensorInspector puts them back.
void setTensorInspector(const TensorInspector& inspector);
void useLibraryTensorInspector();

// The device of a layer or tensor whose placement cannot be read: "CPU" when the library has
// no GPU device (nothing can be elsewhere), else "UNKNOWN".
std::string unplacedDevice(bool libraryHasGpu);

// The device of every layer 0 to nLayer-1: its one device, "MIXED" for several, the unplaced
// device for none; a tensor without a valid device counts as the unplaced device. Tensors that
// cannot be described or belong to no layer are skipped.
std::vector<LayerPlacement> inspectLayerPlacement(const TensorInspector& inspector, const llama_model* model,
                                                  int32_t nLayer, bool libraryHasGpu);
// The tensors of one layer in index order; a negative layer gives the tensors of no layer.
std::vector<TensorInfo> inspectLayerTensors(const TensorInspector& inspector, const llama_model* model,
                                            int32_t layer);

}  // namespace ostrel
