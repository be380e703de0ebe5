// The two inspector exports of this project's llama.cpp build: one record per tensor of a
// loaded model (name, layer, element type, shape, size, the device of its buffer and whether
// the host can read it), read from the library's own model and buffer types. Compiled into
// the llama library by the project hook beside this file (model_inspector.cmake).
#include <cstring>
#include <limits>

#include "ggml-backend.h"
#include "ggml.h"
#include "llama-model.h"
#include "server/engines/InspectorTensorRecord.h"

extern "C" {
LLAMA_API int64_t vesk_model_inspector_tensor_count(const llama_model* model);
LLAMA_API int32_t vesk_model_inspector_tensor_info(const llama_model* model, int64_t index,
                                                   ostrel::InspectorTensorRecord* record);
}

namespace {

// Copies `text` into a fixed field, cut to leave room for its NUL.
template <size_t N>
void copyField(char (&field)[N], const char* text) {
    std::memset(field, 0, N);
    if (text != nullptr) std::strncpy(field, text, N - 1);
}

// N of a name that begins with "blk.N."; -1 for any other name.
int32_t layerOfName(const char* name) {
    static const char kPrefix[] = "blk.";
    if (std::strncmp(name, kPrefix, sizeof kPrefix - 1) != 0) return -1;
    const char* p = name + sizeof kPrefix - 1;
    int64_t layer = 0;
    const char* digits = p;
    for (; *p >= '0' && *p <= '9'; ++p) {
        layer = layer * 10 + (*p - '0');
        if (layer > std::numeric_limits<int32_t>::max()) return -1;
    }
    if (p == digits || *p != '.') return -1;
    return static_cast<int32_t>(layer);
}

// Host buffers (the CPU's own, or host memory that a GPU backend pins) are on "CPU"; others
// name the device of their buffer type. Without a buffer or a device, no device is valid.
void describePlacement(const ggml_tensor* tensor, ostrel::InspectorTensorRecord& record) {
    ggml_backend_buffer_t buffer = tensor->buffer;
    if (buffer == nullptr) return;
    if (ggml_backend_buffer_is_host(buffer)) {
        record.hostAccessible = 1;
        copyField(record.deviceName, "CPU");
        record.deviceValid = 1;
        return;
    }
    ggml_backend_dev_t device = ggml_backend_buft_get_device(ggml_backend_buffer_get_type(buffer));
    const char* name = device != nullptr ? ggml_backend_dev_name(device) : nullptr;
    if (name == nullptr || name[0] == '\0') return;
    copyField(record.deviceName, name);
    record.deviceValid = 1;
}

}  // namespace

int64_t vesk_model_inspector_tensor_count(const llama_model* model) {
    if (model == nullptr) return 0;
    return static_cast<int64_t>(llama_internal_get_tensor_map(model).size());
}

int32_t vesk_model_inspector_tensor_info(const llama_model* model, int64_t index,
                                         ostrel::InspectorTensorRecord* record) {
    if (model == nullptr || record == nullptr || index < 0) return 0;
    const auto& tensors = llama_internal_get_tensor_map(model);
    if (static_cast<uint64_t>(index) >= tensors.size()) return 0;
    const ggml_tensor* tensor = tensors[static_cast<size_t>(index)].second;
    if (tensor == nullptr) return 0;
    std::memset(record, 0, sizeof *record);
    const char* name = ggml_get_name(tensor);
    copyField(record->name, name);
    record->layer = layerOfName(name);
    copyField(record->typeName, ggml_type_name(tensor->type));
    for (int i = 0; i < 4; ++i) record->shape[i] = tensor->ne[i];
    record->byteSize = static_cast<int64_t>(ggml_nbytes(tensor));
    describePlacement(tensor, *record);
    return 1;
}
