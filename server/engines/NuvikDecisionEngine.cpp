/*
 * Runs a decision model, which scores marked positions of a prompt in one decode instead of
 * generating text. Loading reads the decision metadata from the model file and unloads the model
 * again if any required part is absent or invalid. Context creation is adjusted so that the whole
 * prompt fits one physical batch and every position yields an embedding row. scoreMarkers depends
 * on both: it needs a loaded model, its metadata and a context, and it leaves the context memory
 * empty after each decode.
 */
#include "server/engines/NuvikDecisionEngine.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "server/engines/LlamaHandles.h"
#include "server/foundation/Clock.h"
#include "server/foundation/Logger.h"
#include "server/foundation/Text.h"

namespace ostrel {

namespace {

constexpr const char* kQuestionLine = "{{ type }} question: ";
constexpr const char* kTemperaturePrefix = "temperature.";

// A count written as plain decimal digits; anything else (a sign, other characters, a value
// beyond 64 bits) reads as 0.
uint64_t parseCount(const std::string& raw) {
    const std::string text = trimWhitespace(raw);
    if (text.empty()) return 0;
    uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return 0;
        const auto digit = static_cast<uint64_t>(c - '0');
        // Tests for overflow before multiplying. After 1844674407370955161 a digit of 5 still fits
        // and gives the largest 64-bit value, while a 6 makes the limit 1844674407370955160 and
        // the result 0.
        if (value > (UINT64_MAX - digit) / 10) return 0;
        value = value * 10 + digit;
    }
    return value;
}

// A finite number taking up the whole text; anything else reads as 0.
float parseTemperature(const std::string& raw) {
    const std::string text = trimWhitespace(raw);
    if (text.empty()) return 0.0f;
    // strtof sets errno on a range error but does not clear it on success, so an old ERANGE would
    // otherwise reject a good number.
    errno = 0;
    char* end = nullptr;
    float value = std::strtof(text.c_str(), &end);
    // The end check refuses trailing characters: "0.5x" stops at the x and reads as 0. Texts such
    // as "inf" and "nan" do parse, so they need the finite check.
    if (end != text.c_str() + text.size() || errno == ERANGE || !std::isfinite(value)) return 0.0f;
    return value;
}

}  // namespace

NuvikDecisionEngine::NuvikDecisionEngine() = default;

NuvikDecisionEngine::~NuvikDecisionEngine() = default;

void NuvikDecisionEngine::loadModel(const ModelLoadConfig& config) {
    // A second load must not reach the code below, which would reset the metadata of the model
    // that stays loaded.
    if (hasModel()) {
        NuvikLlamaEngine::loadModel(config);  // only warns
        return;
    }
    NuvikLlamaEngine::loadModel(config);
    decisionLoaded_ = false;
    info_ = DecisionModelInfo{};
    try {
        // The metadata comes from the model just loaded, so this cannot run before the base class
        // has finished loading.
        info_ = readDecisionMetadata(config.assemblerConfig.assembler);
        decisionLoaded_ = true;
    } catch (...) {
        info_ = DecisionModelInfo{};
        // Without this a model that failed the checks would stay loaded, and the next loadModel
        // would take the early return above.
        NuvikLlamaEngine::unloadModel();
        throw;
    }
}

void NuvikDecisionEngine::unloadModel() {
    NuvikLlamaEngine::unloadModel();
    decisionLoaded_ = false;
    info_ = DecisionModelInfo{};
}

// The pointer refers to this engine's own record, whose contents are reset by unloadModel; null
// means that no decision metadata has been read.
const DecisionModelInfo* NuvikDecisionEngine::decisionInfo() {
    return decisionLoaded_ ? &info_ : nullptr;
}

// Does nothing, as scoring is a single decode with no token loop to stop.
void NuvikDecisionEngine::abortGeneration() {}

void NuvikDecisionEngine::adjustContextParams(llama_context_params& params) {
    // Embeddings without pooling give one output row per position, which is what scoreMarkers
    // reads at each marker.
    params.embeddings = true;
    params.pooling_type = LLAMA_POOLING_TYPE_NONE;
    params.flash_attn_type = LLAMA_FLASH_ATTN_TYPE_AUTO;
    // An n_ubatch of 0 makes the library use n_batch for it; there is nothing to lower then.
    if (params.n_ubatch > 0 && params.n_batch > params.n_ubatch) {
        logLine(LogLevel::Warn, "[NuvikEngine] 판정 모델: n_batch(%u) > n_ubatch(%u) → n_batch = n_ubatch", params.n_batch,
                params.n_ubatch);
        // The prompt is decoded in one piece, so a logical batch above the physical one is of no
        // use: the defaults of 1024 and 512 become 512. The output limit below is taken from the
        // lowered value.
        params.n_batch = params.n_ubatch;
    }
    // Every position of a whole batch is an output.
    params.n_outputs_max = params.n_batch;
}

// Fills a local record and returns it only when every check has passed, so an exception leaves the
// engine's own record untouched.
DecisionModelInfo NuvikDecisionEngine::readDecisionMetadata(const std::string& assembler) const {
    const std::string arch = metaString("general.architecture");
    const std::string prefix = arch + ".decision.";
    DecisionModelInfo info;

    info.type = metaString(prefix + "type");
    if (info.type.empty()) {
        throw NuvikException(NuvikException::kModelInvalid, "not a decision model (missing %stype metadata)",
                             prefix.c_str());
    }
    if (info.type != assembler) {
        throw NuvikException(NuvikException::kModelInvalid, "decision type mismatch: GGUF=%s, assembler=%s",
                             info.type.c_str(), assembler.c_str());
    }
    if (info.type != "zelto") {
        throw NuvikException(NuvikException::kModelInvalid, "unsupported decision type: %s (only zelto is supported)",
                             info.type.c_str());
    }

    // parseCount gives 0 for empty, malformed and oversized texts as well as for a real zero, so
    // one test covers them all.
    info.maxHeadTokens = parseCount(metaString(prefix + "max_head_tokens"));
    if (info.maxHeadTokens == 0) {
        throw NuvikException(NuvikException::kModelInvalid, "decision model has no valid max_head_tokens");
    }

    const std::string temperaturePrefix = prefix + kTemperaturePrefix;
    const llama_model* model = model_.get();
    const int32_t count = llama_model_meta_count(model);
    for (int32_t i = 0; i < count; ++i) {
        char key[256];
        int32_t keyLength = llama_model_meta_key_by_index(model, i, key, sizeof key);
        // A key that does not fit the buffer cannot be read whole.
        if (keyLength < 0 || keyLength >= static_cast<int32_t>(sizeof key)) continue;
        if (!startsWith(std::string_view(key), temperaturePrefix)) continue;
        char value[64];
        // An unreadable value becomes an empty text, which parses as 0 and is refused below rather
        // than skipped.
        if (llama_model_meta_val_str_by_index(model, i, value, sizeof value) < 0) value[0] = '\0';
        float temperature = parseTemperature(value);
        // Catches texts that did not parse, which read as 0, together with real zeros and negative
        // numbers.
        if (temperature <= 0.0f) {
            throw NuvikException(NuvikException::kModelInvalid, "invalid decision temperature: %s = %s", key, value);
        }
        // The part of the key after the prefix becomes the name: a key ending in
        // ".decision.temperature.choice" is stored under "choice".
        info.temperatures[std::string(key + temperaturePrefix.size())] = temperature;
    }

    const llama_vocab* vocabulary = vocab();
    info.maskId = llama_vocab_mask(vocabulary);
    info.sepId = llama_vocab_sep(vocabulary);
    // Both tokens are required because their texts are taken next, and the mask text is used to
    // check the template's option loop.
    if (info.maskId == LLAMA_TOKEN_NULL || info.sepId == LLAMA_TOKEN_NULL) {
        throw NuvikException(NuvikException::kModelInvalid, "decision model has no mask or sep token");
    }
    info.maskText = tokenToPiece(info.maskId);
    info.sepText = tokenToPiece(info.sepId);

    const char* systemone = llama_model_chat_template(model, "systemone");
    if (systemone == nullptr) {
        throw NuvikException(NuvikException::kModelInvalid, "decision model has no \"systemone\" template");
    }
    info.systemoneTemplate = systemone;

    size_t question = info.systemoneTemplate.find(kQuestionLine);
    // Position 0 is refused too, since the prefix before the question line would then be empty.
    if (question == std::string::npos || question == 0) {
        throw NuvikException(NuvikException::kModelInvalid, "CLS prefix not found in systemone template");
    }
    // Everything ahead of the question line is the prefix: a template starting "[CLS]{{ type }}
    // question: " gives "[CLS]".
    info.clsPrefix = info.systemoneTemplate.substr(0, question);

    // Expects each option to start with the mask text and a space; a different layout is only
    // logged and the model still loads.
    if (info.systemoneTemplate.find("{% for o in options %}" + info.maskText + " ") == std::string::npos) {
        logLine(LogLevel::Warn, "[NuvikEngine] systemone 템플릿 형식이 예상과 다릅니다 — docs/arch-decision-model.md 5번 재분석 필요");
    }

    logLine(LogLevel::Debug, "[NuvikEngine] systemone 템플릿:");
    logLine(LogLevel::Library, "%s", info.systemoneTemplate.c_str());
    logLine(LogLevel::Info, "[NuvikEngine] 판정 모델: type=%s max_head_tokens=%zu temperatures=%zu cls=%s sep=%s(%d) mask=%s(%d)",
            info.type.c_str(), static_cast<size_t>(info.maxHeadTokens), info.temperatures.size(),
            info.clsPrefix.c_str(), info.sepText.c_str(), info.sepId, info.maskText.c_str(), info.maskId);
    return info;
}

int32_t NuvikDecisionEngine::maxPromptTokens() const {
    if (!context_) return 0;
    llama_context* context = context_.get();
    // The smallest of the three sizes is the longest prompt that scoreMarkers accepts: 512, 512
    // and 4096 give 512.
    uint32_t limit = std::min({llama_n_ubatch(context), llama_n_batch(context), llama_n_ctx(context)});
    return static_cast<int32_t>(std::min<uint32_t>(limit, INT32_MAX));
}

// Decodes the prompt once and returns the value in `column` of the embedding row at each marker,
// in the order of `markers`; a repeated marker gives a repeated score. All argument checks come
// before the memory is cleared, so a refused call changes nothing in the context.
LabelScores NuvikDecisionEngine::scoreMarkers(const std::vector<int32_t>& tokens, const std::vector<int32_t>& markers,
                                              int32_t column) {
    if (!model_) throw NuvikException(NuvikException::kModelNotLoaded, "model is not loaded");
    if (!context_) throw NuvikException(NuvikException::kRuntimeFailure, "context is not initialized");
    if (!decisionLoaded_) {
        throw NuvikException(NuvikException::kInvalidArgument, "decision model info is not loaded (scoreMarkers)");
    }
    if (tokens.empty() || markers.empty()) {
        throw NuvikException(NuvikException::kInputTooLong, "decision tokens or markers are empty");
    }

    llama_context* context = context_.get();
    const auto nUbatch = static_cast<int64_t>(llama_n_ubatch(context));
    const auto nBatch = static_cast<int64_t>(llama_n_batch(context));
    const auto nCtx = static_cast<int64_t>(llama_n_ctx(context));
    const auto count = static_cast<int64_t>(tokens.size());
    // The library stops the process on a batch larger than these; such prompts are refused.
    if (count > nUbatch || count > nBatch) {
        throw NuvikException(NuvikException::kInputTooLong, "decision prompt token count (%d) exceeds n_ubatch (%d)",
                             static_cast<int32_t>(std::min<int64_t>(count, INT32_MAX)), static_cast<int32_t>(nUbatch));
    }
    if (count > nCtx) {
        throw NuvikException(NuvikException::kInputTooLong, "decision prompt token count (%d) exceeds n_ctx (%d)",
                             static_cast<int32_t>(count), static_cast<int32_t>(nCtx));
    }
    const int32_t width = llama_model_n_embd_out(model_.get());
    // The column indexes a raw float row below, so it must lie from 0 to the row width less one.
    if (column < 0 || column >= width) {
        throw NuvikException(NuvikException::kInvalidArgument, "decision column (%d) is out of output size (%d)", column,
                             width);
    }
    // The library takes a negative index as counting from the end, so -1 would read the last
    // position instead of failing.
    for (int32_t marker : markers) {
        if (marker < 0 || marker >= count) {
            throw NuvikException(NuvikException::kInvalidArgument, "marker position (%d) is out of token range", marker);
        }
    }

    const auto started = std::chrono::steady_clock::now();
    llama_memory_t memory = llama_get_memory(context);
    // Positions start at 0 in sequence 0, so anything left from an earlier decode has to go first;
    // nPast_ is reset to match.
    llama_memory_clear(memory, true);
    nPast_ = 0;

    const auto n = static_cast<int32_t>(count);
    LabelScores result;
    {
        LlamaBatch holder(n, 0, 1);
        llama_batch& batch = holder.get();
        for (int32_t i = 0; i < n; ++i) {
            batch.token[i] = tokens[static_cast<size_t>(i)];
            batch.pos[i] = i;
            batch.n_seq_id[i] = 1;
            batch.seq_id[i][0] = 0;
            // Every position is requested as an output, so any valid marker has a row to read.
            batch.logits[i] = 1;
        }
        batch.n_tokens = n;
        try {
            int32_t ret = llama_decode(context, batch);
            if (ret != 0) {
                throw NuvikException(NuvikException::kRuntimeFailure, "llama_decode failed (decision): ret=%d", ret);
            }
            result.scores.reserve(markers.size());
            for (int32_t marker : markers) {
                const float* row = llama_get_embeddings_ith(context, marker);
                if (row == nullptr) {
                    throw NuvikException(NuvikException::kRuntimeFailure,
                                         "cannot read embedding at marker position (%d)", marker);
                }
                // The row belongs to the context, so the score is copied out before anything else
                // is done with it.
                result.scores.push_back(row[column]);
            }
        } catch (...) {
            // A failed decode or read must not leave part of this prompt in the memory.
            llama_memory_clear(memory, true);
            throw;
        }
    }
    llama_memory_clear(memory, true);
    result.promptTokens = n;
    logLine(LogLevel::Info, "[NuvikEngine] 마커 판정: tokens=%d markers=%zu column=%d (%lld ms)", n, markers.size(), column,
            static_cast<long long>(elapsedMs(started)));
    return result;
}

}  // namespace ostrel
