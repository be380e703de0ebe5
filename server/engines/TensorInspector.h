// Per-tensor information of a loaded model through the two inspector exports that some builds
// of the inference library add (vesk_model_inspector_tensor_count and
// vesk_model_inspector_tensor_info). A library without them describes no tensor: every layer's
// device is then "UNKNOWN" and no layer lists tensors.
#pragma once

#include <llama.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "server/engines/ModelSpec.h"

namespace ostrel {

// The fixed 632-byte record that vesk_model_inspector_tensor_info fills (little-endian,
// NUL-terminated 8-bit texts). Zeroed before every call.
struct InspectorTensorRecord {
    char name[256];
    int32_t layer;            // negative: the tensor belongs to no layer
    char unused0[4];
    char typeName[40];
    int64_t shape[4];
    char unused1[8];
    int64_t byteSize;
    char unused2[128];
    char deviceName[144];
    int32_t hostAccessible;   // not 0: the host can read the tensor
    int32_t deviceValid;      // not 0: deviceName holds a device
};

static_assert(sizeof(InspectorTensorRecord) == 632);
static_assert(offsetof(InspectorTensorRecord, layer) == 256);
static_assert(offsetof(InspectorTensorRecord, typeName) == 264);
static_assert(offsetof(InspectorTensorRecord, shape) == 304);
static_assert(offsetof(InspectorTensorRecord, byteSize) == 344);
static_assert(offsetof(InspectorTensorRecord, deviceName) == 480);
static_assert(offsetof(InspectorTensorRecord, hostAccessible) == 624);
static_assert(offsetof(InspectorTensorRecord, deviceValid) == 628);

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
// Replaces the looked-up exports (tests describe fake tensors); a default record puts the
// library's exports back.
void setTensorInspector(const TensorInspector& inspector);

// The device of every layer 0 to nLayer-1: its one device, "MIXED" for several, "UNKNOWN"
// for none. Tensors that cannot be described or belong to no layer are skipped.
std::vector<LayerPlacement> inspectLayerPlacement(const TensorInspector& inspector, const llama_model* model,
                                                  int32_t nLayer);
// The tensors of one layer in index order; a negative layer gives the tensors of no layer.
std::vector<TensorInfo> inspectLayerTensors(const TensorInspector& inspector, const llama_model* model,
                                            int32_t layer);

}  // namespace ostrel
