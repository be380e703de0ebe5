#include "server/api/MessagesHandler.h"

#include <algorithm>
#include <memory>
#include <utility>
#include <vector>

#include "server/api/ContentBlocks.h"
#include "server/api/InstanceApiSupport.h"
#include "server/api/ReplyIds.h"
#include "server/engines/NuvikEngine.h"
#include "server/engines/NuvikException.h"
#include "server/engines/PromptBudget.h"
#include "server/foundation/Clock.h"
#include "server/foundation/EventManager.h"
#include "server/foundation/Logger.h"
#include "server/instances/Nuvik.h"
#include "server/net/EventStreamWriter.h"
#include "server/net/HttpError.h"
#include "server/net/HttpReplies.h"
#include "server/net/RouteHelpers.h"
#include "server/prompts/AssemblerFactory.h"
#include "server/prompts/LLMChatPromptRenderer.h"
#include "server/prompts/ModelMessageAssembler.h"

namespace ostrel {
namespace {

const char* trueFalse(bool value) { return value ? "true" : "false"; }

int32_t msSince(int64_t startMs) { return static_cast<int32_t>(nowMs() - startMs); }

// The bookkeeping of one generation: the reply's content blocks, token counts and deltas.
// Without an event stream it only collects. The instance's output-token counters follow the
// generation pull by pull; when it ends (settleOutputTokens, or the destructor after a failure)
// they come to the blocks' token count that the reply reports.
class ChatTurn {
public:
    ChatTurn(const std::string& routeId, Nuvik& nuvik, NuvikEngine& engine, EventStreamWriter* events,
             bool keepRawOutput)
        : routeId_(routeId), nuvik_(nuvik), engine_(engine), events_(events), keepRawOutput_(keepRawOutput) {}
    ~ChatTurn() { settleOutputTokens(); }
    ChatTurn(const ChatTurn&) = delete;
    ChatTurn& operator=(const ChatTurn&) = delete;

    void begin(int64_t generationStartMs) {
        generationStartMs_ = generationStartMs;
        lastBlockEndMs_ = generationStartMs;
    }

    void onSnapshot(const AssemblingSnapshot& snapshot) {
        publishOutputTokens(snapshot.tokens);
        if (keepRawOutput_) rawOutput_ += snapshot.lastPiece;
        if (nuvik_.stopRequested()) {
            engine_.abortGeneration();
            return;
        }
        if (!events_) return;
        if (snapshot.metaType == "thought" && !snapshot.lastPiece.empty()) {
            sendDelta("thinking", snapshot.lastPiece);
        } else if (!snapshot.delta.empty()) {
            sendDelta("text", snapshot.delta);
        }
    }

    void onMessage(const ModelMessage& message) {
        const int32_t n = message.tokens - previousBlockTokens_;
        previousBlockTokens_ = message.tokens;
        outputTokens_ += n;

        Json done = Json::object();
        if (events_) done["elapsed_ms"] = msSince(lastBlockEndMs_);
        done["token_count"] = n;
        if (message.metaType == "thought") {
            content_.push_back(Json{{"signature", ""}, {"thinking", message.content}, {"type", "thinking"}});
            done["type"] = "thinking";
        } else if (message.metaType == "tool_call") {
            const std::string id = newToolUseId();
            if (events_) {
                logLine(LogLevel::Info, "[POST /v1/%s/messages] tool_call 수신됨", routeId_.c_str());
                logLine(LogLevel::Info, "%s", message.content.c_str());
            }
            content_.push_back(Json{{"id", id}, {"raw", message.content}, {"type", "tool_use"}});
            done["type"] = "tool_use";
            done["id"] = id;
            done["raw"] = message.content;
        } else {
            content_.push_back(Json{{"text", message.content}, {"type", "text"}});
            done["type"] = "text";
        }
        if (events_) {
            events_->event("message.block_done", done);
            lastBlockEndMs_ = nowMs();
        }
    }

    // The instance's counters end at the blocks' token count.
    void settleOutputTokens() { publishOutputTokens(previousBlockTokens_); }

    // The reply message; reads the engine's statistics, so it is built while the run is owned.
    Json replyMessage(const std::string& messageId, int32_t inputTokens, const std::string* prompt) {
        Json usage = Json::object();
        usage["elapsed_ms"] = msSince(generationStartMs_);
        usage["input_tokens"] = inputTokens;
        usage["output_tokens"] = outputTokens_;
        addGenerationStats(usage, engine_);
        Json message = Json::object();
        message["content"] = content_;
        message["id"] = messageId;
        message["role"] = "assistant";
        message["usage"] = std::move(usage);
        if (prompt) {
            message["input_raw_prompt"] = *prompt;
            message["output_raw_prompt"] = rawOutput_;
        }
        return message;
    }

private:
    // Moves the instance's counters by what this generation has counted since the last call.
    void publishOutputTokens(int64_t tokens) {
        const int32_t n = static_cast<int32_t>(tokens) - publishedTokens_;
        if (n == 0) return;
        publishedTokens_ += n;
        nuvik_.addOutputTokens(n);
    }

    void sendDelta(const char* type, const std::string& text) {
        events_->event("message.delta", Json{{"delta", text}, {"delta_index", deltaIndex_}, {"type", type}});
        ++deltaIndex_;
    }

    const std::string& routeId_;
    Nuvik& nuvik_;
    NuvikEngine& engine_;
    EventStreamWriter* events_;
    bool keepRawOutput_;
    int64_t generationStartMs_ = 0;
    int64_t lastBlockEndMs_ = 0;
    int32_t deltaIndex_ = 0;
    int32_t previousBlockTokens_ = 0;
    int32_t outputTokens_ = 0;
    int32_t publishedTokens_ = 0;  // added to the instance's counters so far
    Json content_ = Json::array();
    std::string rawOutput_;
};

// The claim of the instance for one turn of `conversationId`. A load failure is logged and
// answered 500 by the caller through `loadFailure`.
RunClaim claimTurn(Nuvik& nuvik, const std::string& routeId, const std::string& conversationId, bool nuvikReset,
                   std::optional<std::string>& loadFailure) {
    RunRequest request;
    request.conversationId = conversationId;
    request.takeOver = nuvikReset;
    try {
        return nuvik.claimRun(request);
    } catch (const NuvikException& e) {
        logLine(LogLevel::Error, "[POST /v1/%s/messages] 모델 로드 실패: %s", routeId.c_str(), e.what());
        loadFailure = e.what();
    } catch (const std::exception& e) {
        logLine(LogLevel::Error, "[POST /v1/%s/messages] 모델 로드 중 예외: %s", routeId.c_str(), e.what());
        loadFailure = e.what();
    }
    return RunClaim();
}

// The end of a completed generation: counters, last response and generation count, then the
// instance is idle again, before the client sees the end of the reply (so that its next turn
// finds the instance free).
void finishRun(Nuvik& nuvik, const std::string& routeId, const std::string& messageId, RunClaim& run) {
    logLine(LogLevel::Info, "[POST /v1/%s/messages] generation end.", routeId.c_str());
    nuvik.finishResponse(messageId);
    run.release();
}

}  // namespace

std::optional<std::string> readMessageOptions(const Json& options, MessageOptions& out) {
    if (!options.is_object()) return std::nullopt;
    auto applySampling = options.find("apply_sampling");
    if (applySampling != options.end() && !applySampling->is_null() && !applySampling->is_boolean()) {
        return std::string("\"apply_sampling\" must be a boolean");
    }
    out.applySampling = applySampling != options.end() && applySampling->is_boolean() && applySampling->get<bool>();
    out.nuvikReset = options.value("nuvik_reset", false);
    out.stream = options.value("stream", false);
    out.debugPrompt = options.value("debug_prompt", false);
    out.think = 1;
    auto think = options.find("think");
    if (think != options.end()) {
        if (think->is_boolean()) {
            out.think = think->get<bool>() ? 1 : 0;
        } else if (think->is_number_unsigned()) {
            out.think = static_cast<int32_t>(std::min<uint64_t>(think->get<uint64_t>(), 2));
        } else if (think->is_number_integer()) {
            out.think = static_cast<int32_t>(std::clamp<int64_t>(think->get<int64_t>(), 0, 2));
        }
    }
    return std::nullopt;
}

void addGenerationStats(Json& usage, NuvikEngine& engine) {
    const GenerationStats stats = engine.generationStats();
    usage["prefill_ms"] = stats.prefillMs;
    usage["stop_reason"] = stats.stopReason;
    const ContextStatus context = engine.contextStatus();
    usage["ctx_used"] = context.nPast;
    usage["ctx_size"] = context.nCtx;
    Json sampling = engine.samplingOptions();
    if (!sampling.is_null()) usage["sampling"] = std::move(sampling);
}

void handleMessages(HttpRequestHandler& connection, const Request& request, Response& response,
                    const std::string& nuvikId) {
    const char* id = nuvikId.c_str();
    logLine(LogLevel::Debug, "[POST /v1/%s/messages] 웹 요청 body:", id);
    logLine(LogLevel::Library, "%s", request.body.c_str());

    Json body;
    try {
        body = parseJson(request.body);
    } catch (const Json::parse_error&) {
        throw HttpError(400, "bad_request", "Invalid JSON");
    }
    const std::string conversationId = body.value("conversationId", std::string());
    if (conversationId.empty()) {
        throw HttpError(400, "bad_request", "conversationId is required");
    }
    auto messagesIt = body.find("messages");
    if (messagesIt == body.end() || !messagesIt->is_array() || messagesIt->empty()) {
        throw HttpError(400, "bad_request", "messages array is required");
    }
    MessageOptions options;
    const Json optionsObject = body.value("options", Json());
    if (std::optional<std::string> refusal = readMessageOptions(optionsObject, options)) {
        throw HttpError(400, "bad_request", *refusal);
    }
    Json tools = Json::array();
    if (auto it = body.find("tools"); it != body.end() && it->is_array()) tools = *it;
    logLine(LogLevel::Info, "[POST /v1/%s/messages] conversationId=%s nuvik_reset=%s stream=%s", id, conversationId.c_str(),
            trueFalse(options.nuvikReset), trueFalse(options.stream));

    std::shared_ptr<Nuvik> nuvik = registeredNuvik(nuvikId);
    if (!nuvik) {
        logLine(LogLevel::Debug, "[POST /v1/%s/messages] Nuvik Not found :%s", id, id);
        throw nuvikNotFound(nuvikId);
    }
    checkFamily(*nuvik, {"LLM"}, "messages");

    Json& messages = *messagesIt;
    ConvertedBlocks blocks;
    convertMessageBlocks(*nuvik, messages, blocks);

    std::optional<std::string> loadFailure;
    RunClaim run = claimTurn(*nuvik, nuvikId, conversationId, options.nuvikReset, loadFailure);
    if (loadFailure) {
        throw HttpError(500, "internal_error", *loadFailure);
    }
    if (run.loadedEngine()) {
        logLine(LogLevel::Info, "[POST /v1/%s/messages] 모델 로드 완료: conversationId=%s", id, conversationId.c_str());
        if (eventManager) eventManager->add("info", "nuvik", nuvikId, "Nuvik started", "model=" + nuvik->config().modelPath);
    }
    switch (run.outcome()) {
        case ClaimOutcome::Claimed:
            break;
        case ClaimOutcome::Occupied:
            logLine(LogLevel::Debug, "[POST /v1/%s/messages] Nuvik is currently in use by conversation: %s", id,
                    run.otherConversation().c_str());
            throw HttpError(409, "nuvik_occupied",
                          "Nuvik is currently in use by conversation: " + run.otherConversation());
        case ClaimOutcome::Busy:
        case ClaimOutcome::NotLoaded:
            logLine(LogLevel::Debug, "[POST /v1/%s/messages] Nuvik is already in progress", id);
            throw HttpError(409, "nuvik_inferring", "Inference in progress");
    }
    NuvikEngine& engine = run.engine();
    if (run.switchedConversation()) {
        logLine(LogLevel::Info, "[POST /v1/%s/messages] conversationId 전환: [%s] → [%s]", id, run.otherConversation().c_str(),
                conversationId.c_str());
    }
    if (options.nuvikReset) {
        engine.resetContext(nuvik->config().contextConfig);
        logLine(LogLevel::Info, "[POST /v1/%s/messages] nuvik_reset: KV 캐시 초기화", id);
    }
    if (options.applySampling) {
        try {
            engine.setSamplingOptions(optionsObject);
        } catch (const NuvikException& e) {
            throw HttpError(400, "bad_request", e.what());
        }
    }

    const AssemblerConfig& assemblerConfig = nuvik->config().modelLoadConfig.assemblerConfig;
    const std::string& assemblerKey = assemblerConfig.assembler;
    std::unique_ptr<LLMChatPromptRenderer> renderer = createChatPromptRenderer(assemblerKey);
    RenderOptions renderOptions;
    renderOptions.thinkLevel = options.think;
    renderOptions.tools = tools;
    renderOptions.noThinking = false;
    renderOptions.maxTextBytes = promptByteLimit(engine.contextStatus().nCtx);
    const std::vector<Json> history(messages.begin(), messages.end());
    RenderedPrompt rendered;
    try {
        rendered = renderer->renderPrompt(history, renderOptions);
    } catch (const NuvikException& e) {
        // Answered as a prompt whose tokens do not fit the context.
        logLine(LogLevel::Error, "[POST /v1/%s/messages] startGeneration 실패: %s", id, e.what());
        throw HttpError(500, "internal_error", e.what());
    }
    const std::string& prompt = rendered.text;
    logLine(LogLevel::Debug, "[POST /v1/%s/messages] assembler=%s messages=%zu", id, assemblerKey.c_str(), history.size());
    logLine(LogLevel::Debug, "[POST /v1/%s/messages] rawPrompt:", id);
    logLine(LogLevel::Library, "%s", prompt.c_str());
    logLine(LogLevel::Library, "제너레이션 시작");

    int32_t inputTokens = 0;
    const bool withImages = !blocks.images.empty();
    try {
        if (!withImages) {
            const std::vector<int32_t> tokens = engine.tokenizeRenderedPrompt(rendered, {});
            inputTokens = static_cast<int32_t>(tokens.size());
            engine.startGeneration(tokens);
        } else {
            if (!engine.supportsImageInput()) {
                throw HttpError(400, "bad_request",
                              "this Nuvik does not accept image input (vision encoder is not loaded)");
            }
            requirePlainDocumentsWithImages(engine, blocks);
            inputTokens = engine.startGenerationWithImages(prompt, blocks.images);
        }
    } catch (const NuvikException& e) {
        if (withImages && (e.code == NuvikException::kInputTooLong || e.code == NuvikException::kInvalidArgument)) {
            logLine(LogLevel::Warn, "[POST /v1/%s/messages] 이미지 입력 거절: %s", id, e.what());
            throw HttpError(400, "bad_request", e.what());
        }
        logLine(LogLevel::Error, "[POST /v1/%s/messages] startGeneration 실패: %s", id, e.what());
        throw HttpError(500, "internal_error", e.what());
    }

    const std::string messageId = newMessageId();
    const int64_t generationStartMs = nowMs();
    logLine(LogLevel::Library, "Assembler creating");
    logLine(LogLevel::Library, "AssemberType:%s", assemblerKey.c_str());
    std::unique_ptr<ModelMessageAssembler> assembler = createAssembler(assemblerKey, &assemblerConfig);
    logLine(LogLevel::Library, "Assembler Created");
    assembler->primeFromRawPrompt(prompt);
    nuvik->beginOutputCount();
    logLine(LogLevel::Info, "[POST /v1/%s/messages] generation start", id);
    const std::string* debugPrompt = options.debugPrompt ? &prompt : nullptr;

    if (!options.stream) {
        ChatTurn turn(nuvikId, *nuvik, engine, nullptr, options.debugPrompt);
        turn.begin(generationStartMs);
        engine.runWithAssembler(
            *assembler, [&turn](const AssemblingSnapshot& s) { turn.onSnapshot(s); },
            [&turn](const ModelMessage& m) { turn.onMessage(m); });
        Json reply = Json::object();
        reply["conversationId"] = conversationId;
        reply["message"] = turn.replyMessage(messageId, inputTokens, debugPrompt);
        reply["nuvikId"] = nuvikId;
        turn.settleOutputTokens();
        finishRun(*nuvik, nuvikId, messageId, run);
        response.setBody(reply.dump(2, ' ', false, Json::error_handler_t::replace));
        response.headers["Content-Type"] = "application/json";
        sendResponse(connection, response);
        return;
    }

    // The first failed write aborts the generation; the failure is raised once it has returned.
    EventStreamWriter events(connection, [&engine] { engine.abortGeneration(); });
    events.begin(response);
    events.event("message.created",
                 Json{{"conversationId", conversationId}, {"message_id", messageId}, {"nuvikId", nuvikId}});
    ChatTurn turn(nuvikId, *nuvik, engine, &events, options.debugPrompt);
    turn.begin(generationStartMs);
    try {
        engine.runWithAssembler(
            *assembler, [&turn](const AssemblingSnapshot& s) { turn.onSnapshot(s); },
            [&turn](const ModelMessage& m) { turn.onMessage(m); });
    } catch (const NuvikException& e) {
        if (events.clientGone()) events.raise();
        logLine(LogLevel::Error, "[POST /v1/%s/messages] 생성 중 오류: %s", id, e.what());
        events.event("error", Json{{"message", e.what()}});
        events.done();
        if (events.clientGone()) events.raise();
        events.end();
        return;
    }
    if (events.clientGone()) {
        logLine(LogLevel::Warn, "[POST /v1/%s/messages] 클라이언트 연결 끊김 → 생성 중단", id);
        events.raise();
    }
    Json completed = Json::object();
    completed["conversationId"] = conversationId;
    completed["message"] = turn.replyMessage(messageId, inputTokens, debugPrompt);
    completed["nuvikId"] = nuvikId;
    turn.settleOutputTokens();
    finishRun(*nuvik, nuvikId, messageId, run);
    events.event("message.completed", completed);
    events.done();
    if (events.clientGone()) events.raise();
    events.end();
}

}  // namespace ostrel
