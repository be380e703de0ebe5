/*
 * Answers what model an instance has loaded and which tensors one layer holds. Each handler finds
 * the instance, reads from its engine inside a withEngine callback, and turns the records into
 * JSON with modelSpecJson or tensorJson. An instance without an engine is a normal answer with
 * "is_loaded" false, not an error.
 */
#include "server/mgmt/ModelIntrospectionRoutes.h"

#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "server/mgmt/NuvikLookup.h"
#include "server/mgmt/Replies.h"
#include "server/net/HttpError.h"
#include "server/net/RequestKit.h"

namespace ostrel {
// The limit 2147483648 is the magnitude of INT32_MIN but one above INT32_MAX, so the range check
// is still needed: a positive 2147483648 gives -1 instead of wrapping in the cast. Negative input
// comes back as it is, so "layer=-5" gives -5, and callers must test for below 0 rather than for
// -1.
int32_t layerQueryOf(const std::string& query) {
    const std::optional<int64_t> layer = queryInteger(query, "layer", uint64_t{1} << 31);
    if (!layer || *layer > INT32_MAX || *layer < INT32_MIN) return -1;
    return static_cast<int32_t>(*layer);
}

// Leaves out "is_loaded" and "nuvikId", which the handler adds. The handler relies on the first
// being absent, so do not set it here.
Json modelSpecJson(const ModelSpec& spec) {
    Json reply = Json::object();
    reply["architecture"] = {
        {"n_layer", spec.nLayer},         {"n_embd", spec.nEmbd},
        {"n_head", spec.nHead},           {"n_head_kv", spec.nHeadKv},
        {"n_ctx_train", spec.nCtxTrain},  {"n_swa", spec.nSwa},
        {"rope_type", spec.ropeType},     {"rope_freq_scale_train", spec.ropeFreqScaleTrain},
        {"is_recurrent", spec.isRecurrent}, {"is_hybrid", spec.isHybrid},
        {"has_encoder", spec.hasEncoder}, {"has_decoder", spec.hasDecoder},
    };
    reply["model"] = {
        {"n_params", spec.nParams},   {"model_size_bytes", spec.modelSizeBytes},
        {"ftype", spec.ftype},        {"desc", spec.desc},
        {"has_chat_template", spec.hasChatTemplate},
    };
    reply["vocab"] = {
        {"n_vocab", spec.nVocab},     {"vocab_type", spec.vocabType},
        {"bos_token", spec.bosToken}, {"eos_token", spec.eosToken},
        {"eot_token", spec.eotToken}, {"pad_token", spec.padToken},
        {"sep_token", spec.sepToken},
    };
    reply["runtime"] = {{"n_gpu_layers_requested", spec.nGpuLayersRequested}};
    // An array, so placements keep the order they have in the spec.
    Json placement = Json::array();
    for (const LayerPlacement& layer : spec.layerPlacement) {
        placement.push_back({{"device", layer.device}, {"index", layer.index}});
    }
    reply["layer_placement"] = std::move(placement);
    Json metadata = Json::object();
    for (const MetadataEntry& entry : spec.ggufMetadata) metadata[entry.key] = entry.value;  // the later value wins
    reply["gguf_metadata"] = std::move(metadata);
    return reply;
}

Json tensorJson(const TensorInfo& tensor) {
    return {{"name", tensor.name},
            {"type", tensor.type},
            {"shape", Json::array({tensor.shape[0], tensor.shape[1], tensor.shape[2], tensor.shape[3]})},
            {"byte_size", static_cast<uint64_t>(tensor.byteSize < 0 ? 0 : tensor.byteSize)},
            {"device", tensor.device},
            {"host_accessible", tensor.hostAccessible}};
}

void handleMgmtNuvikModelSpec(HttpRequestHandler& connection, const Request& request, Response& response,
                              const std::string& nuvikId) {
    std::shared_ptr<Nuvik> nuvik = findMgmtNuvik(nuvikId);
    Json reply = Json::object();
    // Under the instance mutex, so that no unload destroys the engine during the call.
    nuvik->withEngine(LoadWait::Skip, false, [&](NuvikEngine& engine, bool) {
        const ModelSpec spec = engine.modelSpec();
        reply = modelSpecJson(spec);
        reply["is_loaded"] = spec.isLoaded;
    });
    // The callback sets this member when it runs, so its absence means that no engine was there to
    // ask.
    if (!reply.contains("is_loaded")) reply["is_loaded"] = false;
    reply["nuvikId"] = nuvikId;
    sendJson(connection, response, reply);
}

void handleMgmtNuvikLayerTensors(HttpRequestHandler& connection, const Request& request, Response& response,
                                 const std::string& nuvikId) {
    std::shared_ptr<Nuvik> nuvik = findMgmtNuvik(nuvikId);
    const int32_t layer = layerQueryOf(request.query);
    // Checked before the engine is touched, so a bad request does not wait for the instance mutex.
    // This covers a missing, unreadable or negative layer alike.
    if (layer < 0) throw HttpError(400, "bad_request", "layer query parameter (integer >= 0) is required");
    std::vector<TensorInfo> tensors;
    // The callback only collects the tensors; the JSON is built after it returns, which keeps the
    // time under the mutex short. Without an engine the list stays empty and `loaded` is false.
    const bool loaded =
        nuvik->withEngine(LoadWait::Skip, false, [&](NuvikEngine& engine, bool) { tensors = engine.layerTensors(layer); });
    Json list = Json::array();
    for (const TensorInfo& tensor : tensors) list.push_back(tensorJson(tensor));
    sendJson(connection, response, Json{{"is_loaded", loaded}, {"layer", layer}, {"nuvikId", nuvikId}, {"tensors", std::move(list)}});
}

}  // namespace ostrel
