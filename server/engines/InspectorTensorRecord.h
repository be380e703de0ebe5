// The fixed 632-byte record that the inference library's vesk_model_inspector_tensor_info
// fills for one tensor (little-endian, NUL-terminated 8-bit texts). The caller owns it and
// zeroes it before every call. Standalone C++17, so that the library's build compiles the
// exports against this same layout (tools/llama-inspector/).
#pragma once

#include <cstddef>
#include <cstdint>

namespace ostrel {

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

}  // namespace ostrel
