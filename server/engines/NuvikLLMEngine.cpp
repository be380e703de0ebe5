/*
 * Runs chat and text generation on a llama.cpp context: a prompt, with or without images, is
 * decoded after what the context already holds, then tokens are sampled one at a time and handed
 * to the caller. A handed-out token is decoded lazily: it waits in handedOut_ until the next
 * fetch, status query, state save or start puts it into the context, so the caller gets its text
 * before that decode is paid for. nPast_ is the position where the next decode goes. generating_
 * and stopReason_ change together under stopMutex_, which lets another thread abort a running
 * turn. A context has to exist before a start, and a start has to succeed before a fetch yields
 * anything.
 */
#include "server/engines/NuvikLLMEngine.h"

#include <mtmd-helper.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string_view>
#include <utility>

#include "server/engines/LlamaDecode.h"
#include "server/engines/MessageAssembler.h"
#include "server/foundation/Clock.h"
#include "server/foundation/Json.h"
#include "server/foundation/Logger.h"
#include "server/foundation/Utf8.h"

namespace ostrel {
namespace {

// The upper bound of "max_tokens": the context length, or the instance's "limits"
// "maxPredict" when that is a smaller JSON integer.
int64_t maxTokensLimit(const Json& properties, int64_t nCtx) {
    if (!properties.is_object()) return nCtx;
    auto limits = properties.find("limits");
    if (limits == properties.end() || !limits->is_object()) return nCtx;
    auto maxPredict = limits->find("maxPredict");
    if (maxPredict == limits->end() || !maxPredict->is_number_integer()) return nCtx;
    // Compared as unsigned first, because a value beyond the int64_t range would turn negative in
    // a signed read. With nCtx 4096, a maxPredict of 1024 gives 1024 and one of 8192 gives 4096.
    if (maxPredict->is_number_unsigned()) {
        uint64_t value = maxPredict->get<uint64_t>();
        return value < static_cast<uint64_t>(nCtx) ? static_cast<int64_t>(value) : nCtx;
    }
    return std::min<int64_t>(maxPredict->get<int64_t>(), nCtx);
}

// Counts occurrences that do not overlap, since each search resumes behind the previous match. For
// marker "<m>" in "<m>a<m>" the matches are at 0 and 4, the search from 7 finds nothing, and the
// result is 2.
size_t countMarkers(std::string_view text, std::string_view marker) {
    // An empty marker matches everywhere without moving the search forward, so the loop below
    // would not end.
    if (marker.empty()) return 0;
    size_t count = 0;
    for (size_t at = text.find(marker); at != std::string_view::npos; at = text.find(marker, at + marker.size())) {
        ++count;
    }
    return count;
}

}  // namespace

NuvikLLMEngine::NuvikLLMEngine() = default;

NuvikLLMEngine::~NuvikLLMEngine() = default;

// Forces flash attention on instead of leaving the choice to the library.
void NuvikLLMEngine::adjustContextParams(llama_context_params& params) {
    params.flash_attn_type = LLAMA_FLASH_ATTN_TYPE_ENABLED;
}

// A new context starts from the default sampling options, so changes made through
// setSamplingOptions do not outlive the old one. The options are set first because buildSampler
// reads them.
void NuvikLLMEngine::onContextReady() {
    handedOut_ = -1;  // belonged to the context this one replaces
    setOptions(defaultSamplingOptions(contextConfig_, loadConfig_.nuvikProperties));
    buildSampler();
}

// A token still waiting in handedOut_ is dropped rather than decoded, as its context is going
// away. The context_ test has to come before the base call, which releases the context.
void NuvikLLMEngine::freeContext() {
    sampler_.reset();
    handedOut_ = -1;
    if (context_) {
        generatedCount_ = 0;
        generating_.store(false);
    }
    NuvikLlamaEngine::freeContext();
}

// Keeps a copy of the options and min_keep the chain was built from; renewSampler compares against
// them to decide whether the chain can be reused.
void NuvikLLMEngine::buildSampler() {
    sampler_ = buildSamplerChain(options_, contextConfig_.minKeep);
    samplerOptions_ = options_;
    samplerMinKeep_ = contextConfig_.minKeep;
    logLine(LogLevel::Debug,
            "[NuvikEngine] 샘플러 초기화: temp=%.2f top_k=%d top_p=%.2f min_p=%.2f seed=%lld rep_penalty=%.2f "
            "rep_last_n=%d max_tokens=%d",
            options_.temperature, options_.topK, options_.topP, options_.minP, static_cast<long long>(options_.seed),
            options_.repeatPenalty, options_.repeatLastN, options_.maxTokens);
}

// Gives the next turn a sampler without history. If the settings that shape the chain are
// unchanged, resetting its state is enough; otherwise, or when there is no chain yet, it is built
// anew.
void NuvikLLMEngine::renewSampler() {
    if (sampler_ && samplerMinKeep_ == contextConfig_.minKeep && sameSamplerChain(samplerOptions_, options_)) {
        llama_sampler_reset(sampler_.get());
        return;
    }
    sampler_.reset();
    buildSampler();
}

// Touches the flag and the reason but not the context, so it can run beside a decode on the
// engine's thread. That decode finishes, and the fetch functions see the cleared flag at their
// next check. Without a running generation the earlier stop reason stays.
void NuvikLLMEngine::abortGeneration() {
    {
        MutexLock lock(stopMutex_);
        if (generating_.exchange(false)) stopReason_ = "abort";
    }
    logLine(LogLevel::Info, "[NuvikEngine] 추론 중단 (abortGeneration)");
}

// Clears the figures of the previous turn. It runs after a start's argument checks, so a refused
// prompt leaves the old statistics readable, and before the prefill, whose time is measured
// afresh.
void NuvikLLMEngine::beginTurn() {
    generatedCount_ = 0;
    {
        MutexLock lock(stopMutex_);
        stopReason_.clear();
    }
    prefillMs_ = 0;
    lastToken_ = -1;
}

// Puts the waiting token into the context; with nothing waiting it succeeds at once. On success
// lastToken_ names the token at position nPast_ - 1, which endOnStopToken relies on.
bool NuvikLLMEngine::decodeHandedOut() {
    if (handedOut_ < 0) return true;
    const llama_token token = handedOut_;
    // Cleared before the decode, so a token that fails is not tried again by the next call.
    handedOut_ = -1;
    int32_t ret = decodeOneToken(context_.get(), token, nPast_);
    if (ret != 0) {
        logLine(LogLevel::Error, "[NuvikEngine] llama_decode 실패: ret=%d", ret);
        stopWith("decode_error");
        return false;
    }
    lastToken_ = token;
    publishAfterToken();
    return true;
}

// Called for its side effect: the computed status is what lastContextStatus hands to other
// threads. Going straight to the base version skips the pending decode that this class's
// contextStatus would do.
void NuvikLLMEngine::publishStatus() {
    tokensSincePublish_ = 0;
    NuvikLlamaEngine::contextStatus();
}

// Refreshes the published status once per kStatusEveryTokens decoded tokens, so between refreshes
// other threads may see a slightly older position.
void NuvikLLMEngine::publishAfterToken() {
    if (++tokensSincePublish_ >= kStatusEveryTokens) publishStatus();
}

// The first reason wins. If an abort has already cleared the flag, a later "decode_error" finds it
// false and the reason stays "abort".
void NuvikLLMEngine::stopWith(const char* reason) {
    MutexLock lock(stopMutex_);
    if (generating_.exchange(false)) stopReason_ = reason;
}

// Empties the existing context instead of creating a new one, which is much cheaper. Without a
// context it becomes a plain initContext.
void NuvikLLMEngine::resetContext(const ContextConfig& config) {
    if (!context_) {
        initContext(config);
        return;
    }
    // The llama context keeps the size it was created with, even if the new config asks for
    // another n_ctx; startGeneration logs a warning when the two differ.
    contextConfig_ = config;
    handedOut_ = -1;
    // Only the cells' bookkeeping: the next decodes overwrite the cells they use, and zeroing
    // the whole cache would cost time in proportion to n_ctx on every reset.
    llama_memory_clear(llama_get_memory(context_.get()), false);
    setOptions(defaultSamplingOptions(contextConfig_, loadConfig_.nuvikProperties));
    renewSampler();
    nPast_ = 0;
    generating_.store(false);
    lastToken_ = -1;
    logLine(LogLevel::Info, "[NuvikEngine] 컨텍스트 리셋 완료");
}

// The waiting token is decoded first, so the size covers the same state that saveKVState would
// write.
size_t NuvikLLMEngine::kvStateSize() {
    if (!context_) return 0;
    decodeHandedOut();
    return llama_state_get_size(context_.get());
}

// May decode a token, so it belongs on the engine's own thread; other threads use
// lastContextStatus.
ContextStatus NuvikLLMEngine::contextStatus() {
    if (context_) decodeHandedOut();
    return NuvikLlamaEngine::contextStatus();
}

ByteBuffer NuvikLLMEngine::saveKVState() {
    if (!context_) throw NuvikException(NuvikException::kRuntimeFailure, "no context");
    // The caller already has this token's text, so the saved state must contain it too.
    decodeHandedOut();
    ByteBuffer bytes(llama_state_get_size(context_.get()));
    size_t written = llama_state_get_data(context_.get(), bytes.data(), bytes.size());
    if (written == 0) throw NuvikException(NuvikException::kStateSaveFailed, "failed to save KV cache (written=0)");
    // The size asked for beforehand is an upper bound; the buffer shrinks to what was really
    // written.
    bytes.resize(written);
    logLine(LogLevel::Info, "[NuvikEngine] KV Cache dump: %zu bytes", written);
    return bytes;
}

// An empty buffer changes nothing, not even the waiting token. Otherwise that token is dropped,
// because it continued the state being replaced.
void NuvikLLMEngine::restoreKVState(const ByteBuffer& bytes) {
    if (!context_) throw NuvikException(NuvikException::kRuntimeFailure, "no context");
    if (bytes.empty()) return;
    handedOut_ = -1;
    size_t read = llama_state_set_data(context_.get(), bytes.data(), bytes.size());
    if (read == 0) throw NuvikException(NuvikException::kStateRestoreFailed, "failed to restore KV cache (read=0)");
    logLine(LogLevel::Info, "[NuvikEngine] KV Cache load: %zu bytes", read);
}

bool NuvikLLMEngine::startGeneration(const std::vector<int32_t>& promptTokens) {
    if (!context_) throw NuvikException(NuvikException::kRuntimeFailure, "context is not initialized");
    if (!model_) throw NuvikException(NuvikException::kModelNotLoaded, "model is not loaded");
    // The last token of the previous turn still belongs to the conversation. Decoding it before
    // the checks makes nPast_ include it when the remaining room is measured.
    decodeHandedOut();
    // A start ends whatever generation ran before, also when it fails.
    generating_.store(false);
    if (promptTokens.empty()) throw NuvikException(NuvikException::kInvalidArgument, "prompt tokens are empty");
    llama_context* context = context_.get();
    const auto nCtx = static_cast<int32_t>(llama_n_ctx(context));
    // Measured against the real context size, with a 64-bit sum that cannot overflow. With nPast_
    // 4000 and n_ctx 4096, a prompt of 96 tokens fits exactly and one of 97 is refused.
    if (static_cast<int64_t>(nPast_) + static_cast<int64_t>(promptTokens.size()) > nCtx) {
        throw NuvikException(NuvikException::kInputTooLong, "prompt tokens (%d+%zu) exceed n_ctx (%d)", nPast_,
                             promptTokens.size(), nCtx);
    }
    if (contextConfig_.nCtx > 0 && contextConfig_.nCtx != nCtx) {
        logLine(LogLevel::Warn, "[NuvikEngine] 설정 n_ctx(%d) 와 실제 컨텍스트 n_ctx(%d) 불일치", contextConfig_.nCtx, nCtx);
    }
    if (contextConfig_.nBatch < 1) {
        throw NuvikException(NuvikException::kInvalidArgument, "invalid n_batch value (%d)", contextConfig_.nBatch);
    }
    const int32_t nVocab = llama_vocab_n_tokens(vocab());
    // Checked before anything is decoded, so a bad id is reported with its index and the context
    // stays as it was.
    for (size_t i = 0; i < promptTokens.size(); ++i) {
        if (promptTokens[i] < 0 || promptTokens[i] >= nVocab) {
            throw NuvikException(NuvikException::kInvalidArgument,
                                 "prompt has an out-of-range token (index=%zu token=%d n_vocab=%d)", i, promptTokens[i],
                                 nVocab);
        }
    }

    beginTurn();
    const auto started = std::chrono::steady_clock::now();

    // decodeInChunks moves nPast_ as it goes, so the starting point is kept for the rollback. If
    // nPast_ was 1000 and a later chunk fails, positions from 1000 on are removed and nPast_
    // returns to 1000.
    const int32_t before = nPast_;
    int32_t ret = decodeInChunks(context, promptTokens.data(), promptTokens.size(), contextConfig_.nBatch, nPast_);
    if (ret != 0) {
        // The chunks decoded so far leave again, so a failed turn leaves the conversation intact.
        llama_memory_seq_rm(llama_get_memory(context), 0, before, -1);
        nPast_ = before;
        throw NuvikException(NuvikException::kRuntimeFailure, "llama_decode failed (prompt): ret=%d", ret);
    }
    prefillMs_ = elapsedMs(started);
    publishStatus();
    // Set last, when the prompt's final logits are ready for the first sample; a failed prefill
    // leaves it false.
    generating_.store(true);
    logLine(LogLevel::Info, "[NuvikEngine] 추론 시작: prompt_tokens=%d n_past=%d n_ctx=%d", static_cast<int32_t>(promptTokens.size()),
            nPast_, nCtx);
    return true;
}

// The image counterpart of startGeneration: the same checks and turn bookkeeping, but the prompt
// is text whose markers are replaced by the images in order.
int32_t NuvikLLMEngine::startGenerationWithImages(const std::string& prompt, const std::vector<ByteBuffer>& images) {
    if (!context_) throw NuvikException(NuvikException::kRuntimeFailure, "context is not initialized");
    if (!model_) throw NuvikException(NuvikException::kModelNotLoaded, "model is not loaded");
    if (!vision_) {
        throw NuvikException(NuvikException::kInvalidArgument, "this model does not support image input (no files.mmproj)");
    }
    decodeHandedOut();
    generating_.store(false);
    if (images.empty()) throw NuvikException(NuvikException::kInvalidArgument, "no images given");
    if (contextConfig_.nBatch < 1) {
        throw NuvikException(NuvikException::kInvalidArgument, "invalid n_batch value (%d)", contextConfig_.nBatch);
    }
    llama_context* context = context_.get();
    mtmd_context* vision = vision_.get();

    // Owns the decoded images, so an exception at a later image or during tokenizing still frees
    // the earlier ones.
    std::vector<MtmdBitmapPtr> bitmaps;
    bitmaps.reserve(images.size());
    for (size_t i = 0; i < images.size(); ++i) {
        mtmd_helper_bitmap_wrapper read = mtmd_helper_bitmap_init_from_buf(
            vision, images[i].data(), images[i].size(), false, mtmd_helper_init_opt_default());
        // The helper also opens video data; only a still bitmap is used here, so a video context
        // is released at once.
        if (read.video_ctx != nullptr) mtmd_helper_video_free(read.video_ctx);
        if (read.bitmap == nullptr) {
            throw NuvikException(NuvikException::kInvalidArgument, "cannot read image #%zu (use PNG or JPEG)", i + 1);
        }
        bitmaps.emplace_back(read.bitmap);
    }
    // This library reports a marker mismatch as a preprocessing failure; the count is checked here.
    if (countMarkers(prompt, mtmd_default_marker()) != images.size()) {
        throw NuvikException(NuvikException::kInvalidArgument,
                             "number of images (%zu) does not match image markers in prompt", images.size());
    }

    // The library takes plain pointers; ownership stays with bitmaps, which has to outlive the
    // tokenize call.
    std::vector<const mtmd_bitmap*> bitmapPointers;
    for (const MtmdBitmapPtr& bitmap : bitmaps) bitmapPointers.push_back(bitmap.get());
    MtmdChunksPtr chunks(mtmd_input_chunks_init());
    // The two flags add the special tokens and parse their texts, so control tokens written in the
    // prompt take effect.
    mtmd_input_text text{prompt.c_str(), prompt.size(), true, true};
    int32_t ret = mtmd_tokenize(vision, chunks.get(), &text, bitmapPointers.data(), bitmapPointers.size());
    if (ret == 1) {
        throw NuvikException(NuvikException::kInvalidArgument,
                             "number of images (%zu) does not match image markers in prompt", images.size());
    }
    if (ret != 0) throw NuvikException(NuvikException::kInvalidArgument, "image preprocessing failed (ret=%d)", ret);

    const auto nCtx = static_cast<int32_t>(llama_n_ctx(context));
    const auto nTokens = static_cast<int32_t>(mtmd_helper_get_n_tokens(chunks.get()));
    if (static_cast<int64_t>(nPast_) + nTokens > nCtx) {
        throw NuvikException(NuvikException::kInputTooLong, "prompt tokens with images (%d+%d) exceed n_ctx (%d)", nPast_,
                             nTokens, nCtx);
    }
    const int32_t batch = decodeBatchLimit(context, contextConfig_.nBatch);
    if (batch < 1) {
        throw NuvikException(NuvikException::kInvalidArgument, "invalid n_batch value (%d)", contextConfig_.nBatch);
    }

    beginTurn();
    const auto started = std::chrono::steady_clock::now();

    // The helper writes the new position here and nPast_ is updated only on success. The rollback
    // therefore just removes the cells from nPast_ on, with no counter to restore.
    llama_pos newPast = nPast_;
    ret = mtmd_helper_eval_chunks(vision, context, chunks.get(), nPast_, 0, batch, true, &newPast);
    if (ret != 0) {
        llama_memory_seq_rm(llama_get_memory(context), 0, nPast_, -1);
        throw NuvikException(NuvikException::kRuntimeFailure, "mtmd_helper_eval_chunks failed: ret=%d", ret);
    }
    nPast_ = newPast;
    prefillMs_ = elapsedMs(started);
    publishStatus();
    generating_.store(true);
    logLine(LogLevel::Info, "[NuvikEngine] 추론 시작(이미지 %zu): prompt_tokens=%d n_past=%d n_ctx=%d prefill=%lldms", images.size(),
            nTokens, nPast_, nCtx, static_cast<long long>(prefillMs_));
    // Positions, not tokens: with some vision models an image takes up fewer positions than
    // tokens, so this can be below the nTokens used for the room check.
    return static_cast<int32_t>(mtmd_helper_get_n_pos(chunks.get()));
}

// Asked about a token already known to be end-of-generation. Without an end-of-turn token in the
// vocabulary any of these ends the turn; otherwise it must be that token or one of the two texts
// below, and others are skipped by fetchNextToken.
bool NuvikLLMEngine::endsTurn(llama_token token) const {
    const llama_vocab* vocabulary = vocab();
    const llama_token endOfTurn = llama_vocab_eot(vocabulary);
    if (endOfTurn == LLAMA_TOKEN_NULL || token == endOfTurn) return true;
    const char* text = llama_vocab_get_text(vocabulary, token);
    return text != nullptr && (std::strcmp(text, "<|return|>") == 0 || std::strcmp(text, "<|call|>") == 0);
}

// Decodes the end token right away, so the next prompt continues after a properly closed turn. A
// full context (nPast_ 4096 of 4096) or a failed decode is only logged, since the answer itself is
// already complete.
void NuvikLLMEngine::closeTurn(llama_token endToken) {
    llama_context* context = context_.get();
    if (static_cast<int64_t>(nPast_) + 1 > static_cast<int64_t>(llama_n_ctx(context))) {
        logLine(LogLevel::Warn, "[NuvikEngine] 컨텍스트가 가득 차 종료 토큰(id:%d)을 넣지 못함 (n_past=%d)", endToken, nPast_);
        return;
    }
    int32_t ret = decodeOneToken(context, endToken, nPast_);
    if (ret != 0) logLine(LogLevel::Error, "[NuvikEngine] 종료 토큰(id:%d) 디코드 실패: ret=%d", endToken, ret);
}

// Ends a turn that the assembler, not the sampler, stopped. The context should then end with the
// end-of-turn token, whether the stop token is still waiting or has already been decoded.
void NuvikLLMEngine::endOnStopToken() {
    stopWith("eot");
    const llama_token endOfTurn = llama_vocab_eot(vocab());
    if (handedOut_ >= 0 && endOfTurn != LLAMA_TOKEN_NULL && handedOut_ != endOfTurn) {
        // The stop token never reached the context: the end-of-turn token goes in its place.
        handedOut_ = -1;
        lastToken_ = -1;
        closeTurn(endOfTurn);
        return;
    }
    decodeHandedOut();
    // Nothing to replace when the model has no end-of-turn token, when no token of this turn is
    // known to be the last cell, or when that cell already holds the end-of-turn token. Otherwise,
    // with nPast_ 120, cell 119 is removed and the end-of-turn token is decoded there.
    if (endOfTurn == LLAMA_TOKEN_NULL || lastToken_ < 0 || lastToken_ == endOfTurn || nPast_ < 1) return;
    // The stop token would open a turn that never comes; the end-of-turn token takes its place.
    llama_memory_seq_rm(llama_get_memory(context_.get()), 0, nPast_ - 1, -1);
    --nPast_;
    lastToken_ = -1;
    closeTurn(endOfTurn);
}

// Returns the next piece of text as valid UTF-8, sampling as many tokens as that takes. False
// means the turn is over or never started; generationStats has the reason if one was recorded.
bool NuvikLLMEngine::fetchNextToken(std::string& piece) {
    piece.clear();
    if (!context_ || !sampler_) return false;
    // The piece handed out last goes into the context before anything else happens.
    if (!decodeHandedOut() || !generating_.load()) return false;
    llama_context* context = context_.get();
    const llama_vocab* vocabulary = vocab();
    std::string pending;
    while (true) {
        // Counts tokens, not pieces. A maxTokens below 1 sets no limit of its own and leaves
        // kHardCap as the bound.
        if (options_.maxTokens >= 1 && generatedCount_ >= options_.maxTokens) {
            logLine(LogLevel::Info, "[NuvikEngine] n_predict 도달: %d", options_.maxTokens);
            stopWith("n_predict");
            return false;
        }
        if (generatedCount_ >= kHardCap) {
            logLine(LogLevel::Warn, "[NuvikEngine] 생성 하드캡 도달(%d) — n_predict=%d 였음에도 강제 종료", kHardCap, options_.maxTokens);
            stopWith("hardcap");
            return false;
        }
        // Checked on each round, because an abort can arrive while the loop is still collecting
        // the bytes of one character.
        if (!generating_.load()) return false;

        // Index -1 takes the logits of the last decoded token, which is why the previous token
        // must be in the context by now. The call also records the new token in the chain's
        // history.
        const llama_token token = llama_sampler_sample(sampler_.get(), context, -1);
        if (llama_vocab_is_eog(vocabulary, token)) {
            if (endsTurn(token)) {
                const char* text = llama_vocab_get_text(vocabulary, token);
                logLine(LogLevel::Debug, "\n[NuvikEngine] EOT 감지(id:%d %s) → 생성 완료", token, text ? text : "");
                closeTurn(token);
                stopWith("eot");
                return false;
            }
            logLine(LogLevel::Info, "[NuvikEngine] EOG 스킵(id:%d) — EOT(id:%d)가 아님", token, llama_vocab_eot(vocabulary));
            // Decoded although it yields no text: the next sample needs fresh logits, and without
            // them the same distribution would be sampled again.
            int32_t ret = decodeOneToken(context, token, nPast_);
            if (ret != 0) {
                logLine(LogLevel::Error, "[NuvikEngine] llama_decode 실패: ret=%d", ret);
                stopWith("decode_error");
                return false;
            }
            continue;
        }

        char buffer[1024];
        // The final true renders control tokens as text, so an assembler can recognise its markers
        // in the pieces. A token that cannot be converted adds no text but still counts and is
        // still decoded.
        int32_t length = llama_token_to_piece(vocabulary, token, buffer, 1023, 0, true);
        if (length < 0) {
            logLine(LogLevel::Error, "[NuvikEngine] 토큰 변환 실패 (ID=%d)", token);
        } else {
            pending.append(buffer, static_cast<size_t>(length));
        }
        ++generatedCount_;
        handedOut_ = token;

        // One character can span tokens. If the first brings F0 9F and the second 98 80, the first
        // round decodes its token and loops, and the second returns the whole character;
        // generatedCount_ has then grown by 2 for one piece.
        if (!isValidUtf8(pending)) {
            // Wait for the rest of a character (which needs this token decoded); bytes that no
            // later byte can complete go out as U+FFFD instead of holding back all further text.
            if (completableUtf8Tail(pending) > 0) {
                if (!decodeHandedOut()) return false;
                continue;
            }
            pending = toValidUtf8(pending);
        }
        // The caller has the piece before this token's decode, which the next call does.
        piece = std::move(pending);
        logText(LogLevel::Info, "%s", piece.c_str());
        return true;
    }
}

// Hands out single tokens without the text handling of fetchNextToken: a piece may hold part of a
// character, and any end-of-generation token ends the turn.
bool NuvikLLMEngine::fetchNextRawToken(RawToken& token) {
    token = RawToken{};
    if (!context_ || !sampler_) return false;
    if (!decodeHandedOut() || !generating_.load()) return false;
    if (options_.maxTokens >= 1 && generatedCount_ >= options_.maxTokens) {
        logLine(LogLevel::Info, "[NuvikEngine] [raw] n_predict 도달: %d", options_.maxTokens);
        stopWith("n_predict");
        return false;
    }
    if (generatedCount_ >= kHardCap) {
        logLine(LogLevel::Warn, "[NuvikEngine] [raw] 생성 하드캡 도달(%d)", kHardCap);
        stopWith("hardcap");
        return false;
    }
    llama_context* context = context_.get();
    const llama_vocab* vocabulary = vocab();
    const llama_token id = llama_sampler_sample(sampler_.get(), context, -1);
    token.id = id;
    char buffer[1024];
    int32_t length = llama_token_to_piece(vocabulary, id, buffer, 1023, 0, true);
    if (length < 0) {
        logLine(LogLevel::Error, "[NuvikEngine] [raw] 토큰 변환 실패 (ID=%d)", id);
    } else {
        token.piece.assign(buffer, static_cast<size_t>(length));
    }
    token.isControl = llama_vocab_is_control(vocabulary, id);
    token.isEog = llama_vocab_is_eog(vocabulary, id);
    if (token.isEog) {
        logLine(LogLevel::Debug, "[NuvikEngine] [raw] EOG 감지(id:%d) → 생성 완료", id);
        // The end token goes into the context here and not through handedOut_. The caller still
        // receives it with true, and the next call returns false because the flag is cleared.
        closeTurn(id);
        stopWith("eot");
        return true;
    }
    // Decoded by the next call, after the caller has the token.
    ++generatedCount_;
    handedOut_ = id;
    return true;
}

// The assembler pulls pieces through fetchNextToken until it has its frames. The turn is closed
// before the frames go out, so an exception from onMessage cannot leave it open in the context.
void NuvikLLMEngine::runWithAssembler(ModelMessageAssembler& assembler, const SnapshotCallback& onSnapshot,
                                      const MessageCallback& onMessage) {
    std::vector<ModelMessage> frames =
        assembler.assemble([this](std::string& piece) { return fetchNextToken(piece); }, onSnapshot);
    // Still generating: the assembler met one of its stop tokens.
    if (generating_.load()) endOnStopToken();
    for (const ModelMessage& frame : frames) {
        logLine(LogLevel::Info, "[NuvikEngine] 프레임 완성: metaType=%s channel=%s tokens=%u", frame.metaType.c_str(),
                frame.channel.c_str(), static_cast<unsigned>(frame.tokens));
        onMessage(frame);
    }
}

// The lock keeps the reason from being read while an abort writes it. The reason is empty while a
// turn is still running.
GenerationStats NuvikLLMEngine::generationStats() {
    MutexLock lock(stopMutex_);
    GenerationStats stats;
    stats.prefillMs = prefillMs_;
    stats.generatedTokens = generatedCount_;
    stats.stopReason = stopReason_;
    return stats;
}

void NuvikLLMEngine::setSamplingOptions(const Json& options) {
    if (!context_) throw NuvikException(NuvikException::kRuntimeFailure, "context is not initialized");
    const int64_t nCtx = static_cast<int64_t>(llama_n_ctx(context_.get()));
    // Merges onto the current options, so members left out keep their values. If the merge throws,
    // neither options_ nor the sampler has changed.
    setOptions(mergeSamplingOptions(options_, options, maxTokensLimit(loadConfig_.nuvikProperties, nCtx)));
    renewSampler();
    logLine(LogLevel::Info, "[NuvikEngine] 샘플링 설정 적용: %s", samplingOptions().dump().c_str());
}

// Also works without a context; the sampler is then built once a context is ready.
void NuvikLLMEngine::resetSamplingOptions() {
    setOptions(defaultSamplingOptions(contextConfig_, loadConfig_.nuvikProperties));
    if (context_) renewSampler();
}

// Reads the published copy under its own lock, so a query from another thread does not touch
// options_ while the engine's thread uses it.
Json NuvikLLMEngine::samplingOptions() {
    MutexLock lock(optionsMutex_);
    return samplingOptionsJson(publishedOptions_);
}

// Options are changed through here so that both copies stay equal: options_ is read without a lock
// during generation, publishedOptions_ serves samplingOptions.
void NuvikLLMEngine::setOptions(SamplingOptions options) {
    options_ = options;
    MutexLock lock(optionsMutex_);
    publishedOptions_ = options;
}

}  // namespace ostrel
