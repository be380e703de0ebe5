/*
 * Turns the per-tensor records of the inference library into layer placements and tensor lists.
 * tensorInspector chooses the pair of functions, an installed one ahead of the library's own, and
 * hands it out by value, so a caller keeps a matching pair even if another is installed meanwhile.
 * Both inspect functions work only on the pair and model passed to them and walk the records
 * through forEachTensor.
 */
#include "server/engines/TensorInspector.h"

#include <cstring>
#include <map>
#include <optional>
#include <set>

#include "platform/DynamicLibrary.h"
#include "platform/Mutex.h"

namespace ostrel {

namespace {

Mutex gInspectorMutex;

// The mutex must stay held while the returned reference is in use, not just during the call.
std::optional<TensorInspector>& installedInspector() OSTREL_REQUIRES(gInspectorMutex) {
    static std::optional<TensorInspector> inspector;
    return inspector;
}

// The static is filled on the first call and never again, so exports missing at that moment stay
// null for the life of the process.
TensorInspector libraryInspector() {
    static const TensorInspector found = [] {
        TensorInspector inspector;
        inspector.tensorCount =
            reinterpret_cast<InspectorTensorCountFn>(platform::findLoadedSymbol("vesk_model_inspector_tensor_count"));
        inspector.tensorInfo =
            reinterpret_cast<InspectorTensorInfoFn>(platform::findLoadedSymbol("vesk_model_inspector_tensor_info"));
        return inspector;
    }();
    return found;
}

// A NUL-terminated text of a fixed-size field, never read past the field.
template <size_t N>
std::string fieldText(const char (&field)[N]) {
    return std::string(field, strnlen(field, N));
}

std::string deviceOf(const InspectorTensorRecord& record, const std::string& unplaced) {
    return record.deviceValid != 0 ? fieldText(record.deviceName) : unplaced;
}

// Calls `visit` with every tensor record that the inspector can describe.
template <typename Visit>
void forEachTensor(const TensorInspector& inspector, const llama_model* model, Visit visit) {
    if (!inspector.available() || model == nullptr) return;
    int64_t count = inspector.tensorCount(model);
    for (int64_t index = 0; index < count; ++index) {
        InspectorTensorRecord record;
        // Fields that the library leaves unwritten then read as zero: empty texts and no valid
        // device.
        std::memset(&record, 0, sizeof record);
        if (inspector.tensorInfo(model, index, &record) == 0) continue;
        visit(record);
    }
}

}  // namespace

TensorInspector tensorInspector() {
    {
        // The inner scope releases the mutex before the symbol lookup; the copy for an installed
        // inspector is still made under it.
        MutexLock lock(gInspectorMutex);
        if (installedInspector()) return *installedInspector();
    }
    return libraryInspector();
}

void setTensorInspector(const TensorInspector& inspector) {
    MutexLock lock(gInspectorMutex);
    installedInspector() = inspector;
}

void useLibraryTensorInspector() {
    MutexLock lock(gInspectorMutex);
    installedInspector().reset();
}

std::string unplacedDevice(bool libraryHasGpu) {
    return libraryHasGpu ? kUnknownDevice : "CPU";
}

std::vector<LayerPlacement> inspectLayerPlacement(const TensorInspector& inspector, const llama_model* model,
                                                  int32_t nLayer, bool libraryHasGpu) {
    const std::string unplaced = unplacedDevice(libraryHasGpu);
    // A set folds repeated names: tensors on "A", "A" and "B" leave two entries, hence "MIXED". An
    // unplaced tensor adds its own name, so it can also make a layer mixed.
    std::map<int32_t, std::set<std::string>> devices;
    forEachTensor(inspector, model, [&](const InspectorTensorRecord& record) {
        if (record.layer < 0) return;
        devices[record.layer].insert(deviceOf(record, unplaced));
    });
    std::vector<LayerPlacement> placement;
    for (int32_t layer = 0; layer < nLayer; ++layer) {
        auto it = devices.find(layer);
        std::string device = unplaced;
        if (it != devices.end() && it->second.size() == 1) device = *it->second.begin();
        if (it != devices.end() && it->second.size() > 1) device = "MIXED";
        placement.push_back(LayerPlacement{layer, device});
    }
    return placement;
}

std::vector<TensorInfo> inspectLayerTensors(const TensorInspector& inspector, const llama_model* model,
                                            int32_t layer) {
    std::vector<TensorInfo> tensors;
    forEachTensor(inspector, model, [&](const InspectorTensorRecord& record) {
        // A negative `layer` matches every negative record, whatever its exact value.
        bool matches = layer < 0 ? record.layer < 0 : record.layer == layer;
        if (!matches) return;
        TensorInfo info;
        info.name = fieldText(record.name);
        info.type = fieldText(record.typeName);
        for (size_t i = 0; i < 4; ++i) info.shape[i] = record.shape[i];
        info.byteSize = record.byteSize;
        // Without a GPU flag here, an unplaced tensor is listed as unknown even where
        // inspectLayerPlacement would say "CPU".
        info.device = deviceOf(record, kUnknownDevice);
        info.hostAccessible = record.hostAccessible != 0;
        tensors.push_back(std::move(info));
    });
    return tensors;
}

}  // namespace ostrel
