// What a loaded model is and where its layers live.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace ostrel {

inline constexpr const char* kUnknownDevice = "UNKNOWN";

struct LayerPlacement {
    int32_t index = 0;
    std::string device;  // a device name, "UNKNOWN" or "MIXED"
};

struct MetadataEntry {
    std::string key;
    std::string value;
};

// The values in the initialisers are those of an unloaded engine.
struct ModelSpec {
    bool isLoaded = false;
    int32_t nLayer = 0;
    int32_t nEmbd = 0;
    int32_t nHead = 0;
    int32_t nHeadKv = 0;
    int32_t nCtxTrain = 0;
    int32_t nSwa = 0;
    std::string ropeType;
    float ropeFreqScaleTrain = 1.0f;
    bool isRecurrent = false;
    bool isHybrid = false;
    bool hasEncoder = false;
    bool hasDecoder = false;
    uint64_t nParams = 0;
    uint64_t modelSizeBytes = 0;
    std::string ftype;
    std::string desc;
    bool hasChatTemplate = false;
    int32_t nVocab = 0;
    std::string vocabType;
    int32_t bosToken = -1;
    int32_t eosToken = -1;
    int32_t eotToken = -1;
    int32_t padToken = -1;
    int32_t sepToken = -1;
    int32_t nGpuLayersRequested = 0;
    std::vector<LayerPlacement> layerPlacement;  // one entry per layer
    std::vector<MetadataEntry> ggufMetadata;      // in index order
};

// One tensor of one layer.
struct TensorInfo {
    std::string name;
    std::string type;                  // element type name
    std::array<int64_t, 4> shape{};
    int64_t byteSize = 0;
    std::string device;                // "UNKNOWN" when the tensor has no device
    bool hostAccessible = false;
};

struct LayerDeviceCounts {
    int64_t gpu = 0;      // layers on a device other than "CPU" ("MIXED" included)
    int64_t unknown = 0;  // "UNKNOWN" layers, never counted as GPU layers
};
LayerDeviceCounts countLayerDevices(const std::vector<LayerPlacement>& placement);

}  // namespace ostrel
