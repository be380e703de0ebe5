/*
 * Implements what the GGUF engines share: loading a model with its optional projector, building a
 * context with its thread pools, turning text into tokens and reporting status. A model must be
 * loaded before a context is made, and a context takes its projector-independent settings from
 * ContextConfig, with subclasses adjusting them through the hooks that initContext calls. Teardown
 * runs the other way, because the context and the projector both refer to the model. nPast_ counts
 * the positions in the context and goes back to 0 whenever the context is replaced or freed. The
 * last status is kept as a copy under a mutex, so that readers need not call the library.
 */
#include "server/engines/NuvikLlamaEngine.h"

#include <algorithm>
#include <climits>
#include <filesystem>

#include "server/engines/LlamaBackend.h"
#include "server/engines/LlamaDecode.h"
#include "server/engines/LlamaModelSpec.h"
#include "server/engines/NuvikLLMTokenizer.h"
#include "server/engines/PromptBudget.h"
#include "server/engines/TensorInspector.h"
#include "server/foundation/Json.h"
#include "server/foundation/Logger.h"
#include "server/foundation/PathComponent.h"

namespace ostrel {

namespace fs = std::filesystem;

namespace {

// One plain path component, and no two dots in a row anywhere.
bool isAcceptedModelFileName(const std::string& name) {
    // The name gets joined to the model directory, so it must not lead out of it. The second test
    // is stricter than that needs: a harmless name such as "model..gguf" is refused too.
    return isPlainComponent(name) && name.find("..") == std::string::npos;
}

// Only a literal boolean false switches images off. A missing key, the string "false" or the
// number 0 leaves the projector on.
bool multimodalSwitchedOff(const Json& nuvikProperties) {
    if (!nuvikProperties.is_object()) return false;
    auto it = nuvikProperties.find("multimodal");
    return it != nuvikProperties.end() && it->is_boolean() && !it->get<bool>();
}

// Takes any JSON number, whole or not: 512.9 gives 512. A missing key or a value of another type
// gives the fallback.
int32_t readInt(const Json& object, const char* key, int32_t fallback) {
    if (!object.is_object()) return fallback;
    auto it = object.find(key);
    if (it == object.end() || !it->is_number()) return fallback;
    double value = it->get<double>();
    // Clamped before the cast, since converting a double outside the int32_t range is undefined
    // behaviour. For example, 3000000000 becomes INT32_MAX.
    if (value >= static_cast<double>(INT32_MAX)) return INT32_MAX;
    if (value <= static_cast<double>(INT32_MIN)) return INT32_MIN;
    return static_cast<int32_t>(value);
}

const char* yesNo(bool value) {
    return value ? "true" : "false";
}

// A pool of `threads` compute threads; null when the library cannot start one (the context
// then starts its threads for each computation).
GgmlThreadpoolPtr newThreadpool(int32_t threads) {
    ggml_threadpool_params params = ggml_threadpool_params_default(threads);
    // Idle workers spin for `poll` x 131072 pauses before they sleep: at level 1 a few
    // milliseconds, which spans the gap between two tokens, where the default level spins
    // for a good part of a second after every turn and takes the cores from everything else.
    params.poll = 1;
    GgmlThreadpoolPtr pool(ggml_threadpool_new(&params));
    if (!pool) logLine(LogLevel::Warn, "[NuvikEngine] 스레드 풀 생성 실패: n_threads=%d", threads);
    return pool;
}

// One decode of the start and end tokens, then the cells are emptied again, as llama.cpp's own
// tools warm a new context: the first computation allocates and touches the compute buffers,
// wakes the pool's threads and maps the weights in, which the first request would otherwise
// wait for. A failure only logs: the first request then reports its own.
void warmUp(llama_context* context, const llama_model* model) {
    // A decode of bare tokens suits only decoder-only models. One with an encoder expects the
    // encoder's output first, so such models start without a warm-up.
    if (!llama_model_has_decoder(model) || llama_model_has_encoder(model)) return;
    const llama_vocab* vocabulary = llama_model_get_vocab(model);
    std::vector<llama_token> tokens;
    // A vocabulary may lack a start or an end token; the library then reports LLAMA_TOKEN_NULL,
    // which must not reach a decode.
    for (llama_token token : {llama_vocab_bos(vocabulary), llama_vocab_eos(vocabulary)}) {
        if (token != LLAMA_TOKEN_NULL) tokens.push_back(token);
    }
    // The result is thrown away, so which token is decoded does not matter; id 0 stands in when
    // the vocabulary names neither.
    if (tokens.empty()) tokens.push_back(0);
    // Up to two tokens are collected, while initContext accepts an n_batch of 1, so the count is
    // limited to what one call may take.
    const auto count = std::min<int32_t>(static_cast<int32_t>(tokens.size()), decodeBatchLimit(context, 2));
    const int32_t ret = llama_decode(context, llama_batch_get_one(tokens.data(), count));
    // llama_decode may return before the backend has finished computing, so wait before touching
    // the memory it uses.
    llama_synchronize(context);
    // Runs even after a failed decode. Leftover cells would occupy positions 0 and 1 while nPast_
    // says 0, and the first prompt would collide with them. The false argument drops only the
    // cells' bookkeeping and does not wipe the data buffers.
    llama_memory_clear(llama_get_memory(context), false);
    if (ret != 0) logLine(LogLevel::Warn, "[NuvikEngine] 컨텍스트 예열 실패: ret=%d", ret);
}

}  // namespace

NuvikLlamaEngine::NuvikLlamaEngine() {
    ensureLlamaBackend();
}

NuvikLlamaEngine::~NuvikLlamaEngine() {
    // The context is released here, ahead of the model it was made from. The thread pools are
    // members and go after this body, so they still exist while the context shuts down.
    context_.reset();
    nPast_ = 0;
    vision_.reset();
    model_.reset();
    llama_backend_free();
}

std::string NuvikLlamaEngine::resolveModelFile(const ModelLoadConfig& config, const std::string& role) {
    const Json& properties = config.modelProperties;
    if (!properties.is_object()) return {};
    auto files = properties.find("files");
    if (files == properties.end() || !files->is_object()) return {};
    auto entry = files->find(role);
    if (entry == files->end() || !entry->is_string()) return {};
    std::string name = entry->get<std::string>();
    if (!isAcceptedModelFileName(name)) {
        throw NuvikException(NuvikException::kModelInvalid, "invalid file name in files.%s: %s", role.c_str(),
                             name.c_str());
    }
    return (fs::path(config.modelDir) / name).string();
}

void NuvikLlamaEngine::loadModel(const ModelLoadConfig& config) {
    // Returns before loadConfig_ is touched, so the stored configuration keeps describing the
    // model that is really loaded.
    if (model_) {
        logLine(LogLevel::Warn, "[NuvikEngine] 이미 모델이 로드되어 있습니다. 먼저 unloadModel() 호출 필요");
        return;
    }
    loadConfig_ = config;
    std::string resolved = resolveModelFile(loadConfig_, "model");
    // loadConfig_.modelPath is overwritten so that later log lines, including those of
    // unloadModel, show the file actually opened.
    if (!resolved.empty()) loadConfig_.modelPath = resolved;

    llama_model_params params = llama_model_default_params();
    params.n_gpu_layers = loadConfig_.nGpuLayers;
    const std::string& path = loadConfig_.modelPath;
    logLine(LogLevel::Info, "[NuvikEngine] 모델 로드 시작: %s (n_gpu_layers=%d)", path.c_str(), loadConfig_.nGpuLayers);
    if (loadConfig_.nGpuLayers != 0 && hasGpuBackendLibrary() && !hasGpuBackendDevice()) {
        logLine(LogLevel::Warn, "[NuvikEngine] 사용할 수 있는 Vulkan 장치가 없어 모든 레이어를 CPU에 로드합니다 (n_gpu_layers=%d)",
                loadConfig_.nGpuLayers);
    }
    model_.reset(llama_model_load_from_file(path.c_str(), params));
    if (!model_) throw NuvikException(NuvikException::kModelInvalid, "failed to load model: %s", path.c_str());
    logLine(LogLevel::Info, "[NuvikEngine] 모델 로드 완료: %s", path.c_str());

    // model_ is already set at this point, and hasModel and the early return above go by it.
    // Without this unwinding, a bad projector would leave a half-loaded engine that ignores the
    // next loadModel call.
    try {
        loadVisionProjector();
        vocabMarkers_ = collectVocabMarkers(vocab());
    } catch (...) {
        vision_.reset();
        model_.reset();
        throw;
    }
}

// The name is resolved before the multimodal switch is read, so an invalid files.mmproj name fails
// the load even with images off. A file that merely does not exist is reported only when images
// are on.
void NuvikLlamaEngine::loadVisionProjector() {
    std::string path = resolveModelFile(loadConfig_, "mmproj");
    if (path.empty()) return;
    if (multimodalSwitchedOff(loadConfig_.nuvikProperties)) {
        logLine(LogLevel::Info, "[NuvikEngine] multimodal=false — 이미지 인코더를 로드하지 않음 (텍스트 전용): %s", path.c_str());
        return;
    }
    if (!fs::is_regular_file(fs::status(path))) {
        throw NuvikException(NuvikException::kModelInvalid, "model file not found (files.mmproj): %s", path.c_str());
    }

    mtmd_context_params params = mtmd_context_params_default();
    // Any nonzero layer count, negative ones included, lets the projector use the GPU; 0 keeps it
    // on the CPU with the model.
    params.use_gpu = loadConfig_.nGpuLayers != 0;
    // Zero, a negative number or a value that is not a number leaves the library's own limit in
    // place.
    int32_t maxTokens = readInt(loadConfig_.nuvikProperties, "image_max_tokens", 0);
    if (maxTokens > 0) params.image_max_tokens = maxTokens;

    logLine(LogLevel::Info, "[NuvikEngine] 이미지 인코더 로드 시작: %s", path.c_str());
    // Held in a local until the vision check has passed, because supportsImageInput tests only
    // whether vision_ is set.
    MtmdContextPtr vision(mtmd_init_from_file(path.c_str(), model_.get(), params));
    if (!vision) {
        throw NuvikException(NuvikException::kModelInvalid, "failed to load vision projector (files.mmproj): %s",
                             path.c_str());
    }
    if (!mtmd_support_vision(vision.get())) {
        throw NuvikException(NuvikException::kModelInvalid, "files.mmproj has no vision encoder: %s", path.c_str());
    }
    bool audio = mtmd_support_audio(vision.get());
    vision_ = std::move(vision);
    logLine(LogLevel::Info, "[NuvikEngine] 이미지 인코더 로드 완료 (vision=true, audio=%s)", yesNo(audio));
}

void NuvikLlamaEngine::initContext(const ContextConfig& config) {
    if (!model_) throw NuvikException(NuvikException::kModelNotLoaded, "model is not loaded");
    // The old context goes before the new configuration is checked, so two contexts never hold
    // memory together. The price is that a failed call leaves the engine with no context at all.
    freeContext();
    contextConfig_ = config;

    // Negative sizes would reach the library as huge unsigned values, and a context without a
    // logical batch stops the process inside the library.
    if (config.nCtx < 0 || config.nBatch < 1 || config.nUbatch < 0) {
        logLine(LogLevel::Error, "[NuvikEngine] 잘못된 컨텍스트 크기: n_ctx=%d n_batch=%d n_ubatch=%d", config.nCtx, config.nBatch,
                config.nUbatch);
        throw NuvikException(NuvikException::kContextFailed, "failed to initialize context");
    }

    llama_context_params params = llama_context_default_params();
    // Zero passes the check above on purpose for two sizes: the library then takes n_ctx from the
    // model and n_ubatch from n_batch.
    params.n_ctx = static_cast<uint32_t>(config.nCtx);
    params.n_batch = static_cast<uint32_t>(config.nBatch);
    params.n_ubatch = static_cast<uint32_t>(config.nUbatch);
    // Zero or a negative thread count keeps the library's default.
    if (config.nThreads > 0) params.n_threads = config.nThreads;
    if (config.nThreadsBatch > 0) params.n_threads_batch = config.nThreadsBatch;
    params.offload_kqv = config.offloadKqv;
    // Called after the configured values are filled in, so a subclass has the last word. The log
    // line and the pools below use the adjusted values.
    adjustContextParams(params);

    logLine(LogLevel::Info, "[NuvikEngine] 컨텍스트 초기화: n_ctx=%u n_batch=%u n_ubatch=%u offload_kqv=%s", params.n_ctx,
            params.n_batch, params.n_ubatch, yesNo(params.offload_kqv));
    LlamaContextPtr context(llama_init_from_model(model_.get(), params));
    if (!context) throw NuvikException(NuvikException::kContextFailed, "failed to initialize context");
    GgmlThreadpoolPtr pool = newThreadpool(params.n_threads);
    GgmlThreadpoolPtr batchPool;
    // With 4 threads for single tokens and 8 for batches, two pools are made; with equal counts
    // one pool serves both. It also serves both when the second pool cannot be created.
    if (pool && params.n_threads_batch != params.n_threads) batchPool = newThreadpool(params.n_threads_batch);
    if (pool) llama_attach_threadpool(context.get(), pool.get(), batchPool ? batchPool.get() : pool.get());
    // Follows the attaching of the pools, so that the warm-up wakes the very threads that later
    // decodes use.
    warmUp(context.get(), model_.get());
    // The old context goes before the pools it used.
    context_ = std::move(context);
    threadpool_ = std::move(pool);
    batchThreadpool_ = std::move(batchPool);
    nPast_ = 0;
    // The hook runs once context_ and nPast_ are in place, since a subclass may use both.
    onContextReady();
    contextStatus();  // publishes the fresh context's status for lastContextStatus
    logLine(LogLevel::Info, "[NuvikEngine] 컨텍스트 초기화 완료");
}

void NuvikLlamaEngine::adjustContextParams(llama_context_params&) {}

void NuvikLlamaEngine::onContextReady() {}

// Does nothing when there is no context, so repeated calls are harmless. The pools are released
// after the context that computes on them. initContext and unloadModel reach a subclass's override
// through this virtual call.
void NuvikLlamaEngine::freeContext() {
    if (!context_) return;
    context_.reset();
    batchThreadpool_.reset();
    threadpool_.reset();
    nPast_ = 0;
}

void NuvikLlamaEngine::unloadModel() {
    freeContext();
    // The projector was created from the model and must be gone before it.
    vision_.reset();
    if (model_) {
        const std::string& path = loadConfig_.modelPath;
        logLine(LogLevel::Info, "[NuvikEngine] 모델 해제 시작: %s", path.c_str());
        vocabMarkers_ = VocabMarkers();
        model_.reset();
        logLine(LogLevel::Info, "[NuvikEngine] 모델 해제 완료: %s", path.c_str());
    }
}

const llama_vocab* NuvikLlamaEngine::vocab() const {
    return model_ ? llama_model_get_vocab(model_.get()) : nullptr;
}

std::vector<int32_t> NuvikLlamaEngine::tokenize(const std::string& text, bool addSpecial, bool parseSpecial,
                                                const char* failFormat) const {
    if (!model_) throw NuvikException(NuvikException::kModelNotLoaded, "model is not loaded");
    std::vector<int32_t> tokens;
    appendTextTokens(vocab(), text, addSpecial, parseSpecial, tokens, failFormat);
    return tokens;
}

// The whole text is parsed for special tokens, so a control token's text becomes that token
// wherever it stands. Text from a client belongs in tokenizeRenderedPrompt, which takes the
// client's ranges into account.
std::vector<int32_t> NuvikLlamaEngine::tokenizePrompt(const std::string& text, const TokenCallback& onToken) {
    std::vector<int32_t> tokens = tokenize(text, true, true, "tokenize failed: prompt is too long (ret=%d)");
    logLine(LogLevel::Info, "[NuvikEngine] 토크나이즈 완료: %zu 토큰", tokens.size());
    logLine(LogLevel::Info, "[NuvikEngine][RAW IN] rawPrompt:\n%s", text.c_str());
    if (onToken) {
        for (int32_t token : tokens) onToken(token, tokenToPiece(token));
    }
    return tokens;
}

std::vector<int32_t> NuvikLlamaEngine::tokenizeRenderedPrompt(const RenderedPrompt& prompt,
                                                              const TokenCallback& onToken) {
    if (!model_) throw NuvikException(NuvikException::kModelNotLoaded, "model is not loaded");
    // A prompt for this context: one longer than the context can hold is refused before or
    // while tokenizing, and generation then refuses the token count.
    const int32_t nCtx = context_ ? static_cast<int32_t>(llama_n_ctx(context_.get())) : 0;
    requirePromptWithin(prompt.text.size(), promptByteLimit(nCtx));
    // Tokenizing may stop early once the count passes nCtx, so an oversized prompt can come back
    // cut short. With nCtx 4096, a list of more than 4096 tokens may be only the start of the
    // prompt, and is good only for being refused. Without a context there is no token limit.
    const size_t maxTokens = nCtx > 0 ? static_cast<size_t>(nCtx) : static_cast<size_t>(-1);
    std::vector<int32_t> tokens =
        tokenizeWithClientSpans(vocab(), vocabMarkers_, prompt.text, prompt.clientSpans, true, maxTokens);
    logLine(LogLevel::Info, "[NuvikEngine] 토크나이즈 완료: %zu 토큰", tokens.size());
    logLine(LogLevel::Info, "[NuvikEngine][RAW IN] rawPrompt:\n%s", prompt.text.c_str());
    if (onToken) {
        for (int32_t token : tokens) onToken(token, tokenToPiece(token));
    }
    return tokens;
}

std::vector<int32_t> NuvikLlamaEngine::tokenizeText(const std::string& text, bool addSpecial, bool parseSpecial) {
    return tokenize(text, addSpecial, parseSpecial, "tokenize failed (ret=%d)");
}

std::string NuvikLlamaEngine::tokenToPiece(int32_t token) const {
    const llama_vocab* vocabulary = vocab();
    if (vocabulary == nullptr || token < 0 || token >= llama_vocab_n_tokens(vocabulary)) return {};
    char buffer[256];
    // The true argument renders control tokens as their text rather than as nothing. A piece that
    // does not fit in 255 bytes gives a negative length and so an empty string. A piece can also
    // be part of a UTF-8 character, so callers must not assume whole text.
    int32_t length = llama_token_to_piece(vocabulary, token, buffer, 255, 0, true);
    if (length < 0) return {};
    // The library does not end the piece with a zero byte, so the length has to be passed.
    return std::string(buffer, static_cast<size_t>(length));
}

std::string NuvikLlamaEngine::metaString(const std::string& key) const {
    if (!model_) return {};
    char buffer[1024];
    int32_t length = llama_model_meta_val_str(model_.get(), key.c_str(), buffer, sizeof buffer);
    if (length < 0) return {};
    // Built up to the zero byte and not from `length`, which is the size of the full value and can
    // exceed the buffer. A value of 5000 bytes comes back as its first 1023.
    return std::string(buffer);
}

ContextStatus NuvikLlamaEngine::contextStatus() {
    ContextStatus status;
    if (!context_) return status;
    status.nCtx = static_cast<int32_t>(llama_n_ctx(context_.get()));
    status.nPast = nPast_;
    llama_pos maxPos = llama_memory_seq_pos_max(llama_get_memory(context_.get()), 0);
    // Positions start at 0 and an empty sequence reports -1, so a highest position of 41 means 42
    // used and -1 means 0.
    status.cellsUsed = maxPos < 0 ? 0 : static_cast<int64_t>(maxPos) + 1;
    status.stateBytes = static_cast<int64_t>(llama_state_get_size(context_.get()));
    // Taken only after the library has been read, so a thread in lastContextStatus waits for no
    // more than a copy.
    MutexLock lock(lastStatusMutex_);
    lastStatus_ = status;
    return status;
}

ContextStatus NuvikLlamaEngine::lastContextStatus() {
    MutexLock lock(lastStatusMutex_);
    // freeContext leaves lastStatus_ as it was; the test on context_ keeps a freed context's
    // numbers from being reported.
    return context_ ? lastStatus_ : ContextStatus{};
}

bool NuvikLlamaEngine::supportsImageInput() {
    return vision_ != nullptr;
}

ModelSpec NuvikLlamaEngine::modelSpec() {
    if (!model_) return ModelSpec{};
    return describeLlamaModel(model_.get(), loadConfig_.nGpuLayers, tensorInspector(), hasGpuBackendDevice());
}

std::vector<TensorInfo> NuvikLlamaEngine::layerTensors(int32_t layer) {
    if (!model_) return {};
    return inspectLayerTensors(tensorInspector(), model_.get(), layer);
}

}  // namespace ostrel
