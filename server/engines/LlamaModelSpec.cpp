/*
 * Copies what llama.cpp knows of a loaded model into a ModelSpec that owns its texts.
 * describeLlamaModel reads the plain figures first, then has helpers add the vocabulary, layer
 * placement and metadata. Texts the library writes into fixed buffers pass through
 * clippedLibraryText, which bounds them and keeps them valid UTF-8.
 */
#include "server/engines/LlamaModelSpec.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "server/foundation/Utf8.h"

namespace ostrel {

namespace {

constexpr size_t kKeyBuffer = 256;
// Longer values are cut, not rejected: a 5000-byte value is kept as its first 1023 bytes, or
// slightly fewer if the cut splits a character.
constexpr size_t kValueBuffer = 1024;
constexpr size_t kDescBuffer = 128;

void readMetadata(const llama_model* model, ModelSpec& spec) {
    std::vector<char> key(kKeyBuffer);
    std::vector<char> value(kValueBuffer);
    int32_t count = llama_model_meta_count(model);
    for (int32_t i = 0; i < count; ++i) {
        // Both buffers serve every entry, so they are cleared to keep an earlier entry's bytes
        // from showing through.
        std::fill(key.begin(), key.end(), '\0');
        std::fill(value.begin(), value.end(), '\0');
        int32_t keyLength = llama_model_meta_key_by_index(model, i, key.data(), key.size());
        // An entry without a readable key is dropped, while one whose value cannot be read stays
        // with an empty value.
        if (keyLength <= 0) continue;
        int32_t valueLength = llama_model_meta_val_str_by_index(model, i, value.data(), value.size());
        spec.ggufMetadata.push_back(MetadataEntry{clippedLibraryText(key.data(), keyLength, key.size()),
                                                  clippedLibraryText(value.data(), valueLength, value.size())});
    }
}

void readVocabulary(const llama_model* model, ModelSpec& spec) {
    const llama_vocab* vocab = llama_model_get_vocab(model);
    // Without a vocabulary the spec keeps its default token fields.
    if (vocab == nullptr) return;
    spec.nVocab = llama_vocab_n_tokens(vocab);
    spec.vocabType = vocabTypeName(static_cast<int32_t>(llama_vocab_type(vocab)));
    // Ids are stored as the library reports them, including its -1 for a special token the
    // vocabulary lacks.
    spec.bosToken = llama_vocab_bos(vocab);
    spec.eosToken = llama_vocab_eos(vocab);
    spec.eotToken = llama_vocab_eot(vocab);
    spec.padToken = llama_vocab_pad(vocab);
    spec.sepToken = llama_vocab_sep(vocab);
}

}  // namespace

// The numbers mirror llama.cpp's rope type enum and have to follow it; a value not listed here
// shows as "unknown".
const char* ropeTypeName(int32_t ropeType) {
    switch (ropeType) {
        case -1: return "none";
        case 0: return "norm";
        case 2: return "neox";
        case 8: return "mrope";
        case 24: return "vision";
        default: return "unknown";
    }
}

const char* vocabTypeName(int32_t vocabType) {
    switch (vocabType) {
        case 0: return "none";
        case 1: return "SPM";
        case 2: return "BPE";
        case 3: return "WPM";
        case 4: return "UGM";
        case 5: return "RWKV";
        default: return "unknown";
    }
}

std::string clippedLibraryText(const char* buffer, int32_t reported, size_t capacity) {
    if (buffer == nullptr || reported <= 0 || capacity == 0) return {};
    // The library reports the full length of a text even when the buffer cut it: 300 reported for
    // 128 bytes gives 127, leaving out the terminator.
    size_t length = std::min(static_cast<size_t>(reported), capacity - 1);
    // Stops at an earlier terminator, so no padding bytes enter the text.
    length = std::min(length, strnlen(buffer, capacity));
    // A cut inside a three-byte character leaves one or two stray bytes, which the loop removes.
    // An invalid byte further forward costs everything from it to the end.
    std::string text(buffer, length);
    while (!text.empty() && !isValidUtf8(text)) text.pop_back();
    return text;
}

ModelSpec describeLlamaModel(const llama_model* model, int32_t nGpuLayersRequested, const TensorInspector& inspector,
                             bool libraryHasGpu) {
    ModelSpec spec;
    if (model == nullptr) return spec;
    spec.isLoaded = true;
    spec.nLayer = llama_model_n_layer(model);
    spec.nEmbd = llama_model_n_embd(model);
    spec.nHead = llama_model_n_head(model);
    spec.nHeadKv = llama_model_n_head_kv(model);
    spec.nCtxTrain = llama_model_n_ctx_train(model);
    spec.nSwa = llama_model_n_swa(model);
    spec.ropeType = ropeTypeName(static_cast<int32_t>(llama_model_rope_type(model)));
    spec.ropeFreqScaleTrain = llama_model_rope_freq_scale_train(model);
    spec.isRecurrent = llama_model_is_recurrent(model);
    spec.isHybrid = llama_model_is_hybrid(model);
    spec.hasEncoder = llama_model_has_encoder(model);
    spec.hasDecoder = llama_model_has_decoder(model);
    spec.nParams = llama_model_n_params(model);
    spec.modelSizeBytes = llama_model_size(model);
    spec.ftype = std::to_string(static_cast<int32_t>(llama_model_ftype(model)));
    char desc[kDescBuffer] = {};
    int32_t descLength = llama_model_desc(model, desc, sizeof desc);
    spec.desc = clippedLibraryText(desc, descLength, sizeof desc);
    // A null name asks for the model's default template.
    spec.hasChatTemplate = llama_model_chat_template(model, nullptr) != nullptr;
    readVocabulary(model, spec);
    spec.nGpuLayersRequested = nGpuLayersRequested;
    // Needs nLayer, which is set above.
    spec.layerPlacement = inspectLayerPlacement(inspector, model, spec.nLayer, libraryHasGpu);
    readMetadata(model, spec);
    return spec;
}

}  // namespace ostrel
