/*
 * Tallies layers by device name for the GPU and unknown counts; CPU layers add to neither, and an
 * empty placement gives zeros.
 */
#include "server/engines/ModelSpec.h"

namespace ostrel {

LayerDeviceCounts countLayerDevices(const std::vector<LayerPlacement>& placement) {
    LayerDeviceCounts counts;
    for (const LayerPlacement& layer : placement) {
        if (layer.device == kUnknownDevice) {
            ++counts.unknown;
        } else if (layer.device != "CPU") {
            ++counts.gpu;
        }
    }
    return counts;
}

}  // namespace ostrel
