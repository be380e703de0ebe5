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
#include "server/net/RequestKit.h"
#include "server/net/RouteHelpers.h"
#include "server/prompts/AssemblerFactory.h"
#include "server/prompts/LLMChatPromptRenderer.h"
#include "server/prompts/ModelMessageAssembler.h"

namespace ostrel {
namespace {

const char* trueFalse(bool value) { return value ? "true" : "false"; }

// The 32-bit result holds about 24 days of milliseconds.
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
    // Covers the paths where an exception skips completedReply. After a normal end the counts
    // already agree and nothing is added, which matters because the instance may then belong to
    // another run.
    ~ChatTurn() { settleOutputTokens(); }
    ChatTurn(const ChatTurn&) = delete;
    ChatTurn& operator=(const ChatTurn&) = delete;

    // Both clocks start together, so the first block's elapsed time counts from the start of the
    // generation.
    void begin(int64_t generationStartMs) {
        generationStartMs_ = generationStartMs;
        lastBlockEndMs_ = generationStartMs;
    }

    void onSnapshot(const AssemblingSnapshot& snapshot) {
        // Comes before the stop check so that the tokens of the snapshot at which a stop is
        // noticed still count.
        publishOutputTokens(snapshot.tokens);
        if (keepRawOutput_) rawOutput_ += snapshot.lastPiece;
        // A stop request from another thread is acted on here, between pulls. Returning at once
        // keeps further text from the client after the stop.
        if (nuvik_.stopRequested()) {
            engine_.abortGeneration();
            return;
        }
        if (!events_) return;
        // Thoughts are streamed from the raw piece and other output from the assembled delta. A
        // thought snapshot with an empty piece falls to the second test, so a delta it carries
        // would go out as text.
        if (snapshot.metaType == "thought" && !snapshot.lastPiece.empty()) {
            sendDelta("thinking", snapshot.lastPiece);
        } else if (!snapshot.delta.empty()) {
            sendDelta("text", snapshot.delta);
        }
    }

    void onMessage(const ModelMessage& message) {
        // The message's token count runs over the whole generation, so a block's own count is the
        // difference to the previous one. Messages arriving with 40 and then 100 tokens give
        // blocks of 40 and 60, and outputTokens_ ends at 100.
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
            // One id serves both the final content and the block event, so a client can match the
            // two.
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
            // Other meta types are kept as plain text. The event for such a block carries no text,
            // since the deltas have already delivered it.
            content_.push_back(Json{{"text", message.content}, {"type", "text"}});
            done["type"] = "text";
        }
        if (events_) {
            events_->event("message.block_done", done);
            // Taken after the event is written, so the time spent sending it is not charged to the
            // next block.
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
        // The prompt pointer and keepRawOutput come from the same debug option, so rawOutput_ has
        // been collected whenever it is shown here.
        if (prompt) {
            message["input_raw_prompt"] = *prompt;
            message["output_raw_prompt"] = rawOutput_;
        }
        return message;
    }

private:
    // Moves the instance's counters by what this generation has counted since the last call.
    void publishOutputTokens(int64_t tokens) {
        // The step can be negative. If the last snapshot counted 12 tokens but the blocks add up
        // to 10, settling moves the instance's counters by -2.
        const int32_t n = static_cast<int32_t>(tokens) - publishedTokens_;
        if (n == 0) return;
        publishedTokens_ += n;
        nuvik_.addOutputTokens(n);
    }

    void sendDelta(const char* type, const std::string& text) {
        // Thinking and text deltas share one index that starts at 0, which gives the client a
        // single order across both.
        events_->event("message.delta", Json{{"delta", text}, {"delta_index", deltaIndex_}, {"type", type}});
        ++deltaIndex_;
    }

    // The id, instance and engine are borrowed, and so is the event writer; a turn must not
    // outlive the handler call that owns them.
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
    // A request with nuvik_reset asks to take the instance over, so the flag already matters here,
    // before prepareEngine resets the context.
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
    // An empty claim, reached only after a failure. The caller must look at loadFailure before it
    // reads the outcome.
    return RunClaim();
}

// The end of a completed generation: counters, last response and generation count, then the
// instance is idle again, before the client sees the end of the reply (so that its next turn
// finds the instance free).
void finishRun(Nuvik& nuvik, const std::string& routeId, const std::string& messageId, RunClaim& run) {
    logLine(LogLevel::Info, "[POST /v1/%s/messages] generation end.", routeId.c_str());
    // Recorded while the run is still owned; after the release another turn could claim the
    // instance and its last response would be overwritten out of order.
    nuvik.finishResponse(messageId);
    run.release();
}

// What a messages request asks for, read and checked before the instance is looked up.
struct MessagesInput {
    std::string conversationId;
    Json messages;       // a non-empty array
    Json optionsObject;  // "options" as sent (null when absent)
    MessageOptions options;
    Json tools = Json::array();
};

MessagesInput readMessagesInput(const Request& request, const char* id) {
    Json body = requireJsonBody(request.body, JsonComments::Skipped, "Invalid JSON");
    MessagesInput input;
    // A missing id becomes empty and is refused below; an id of another type raises the JSON
    // library's type error instead.
    input.conversationId = body.value("conversationId", std::string());
    if (input.conversationId.empty()) {
        throw HttpError(400, "bad_request", "conversationId is required");
    }
    auto messagesIt = body.find("messages");
    if (messagesIt == body.end() || !messagesIt->is_array() || messagesIt->empty()) {
        throw HttpError(400, "bad_request", "messages array is required");
    }
    input.optionsObject = body.value("options", Json());
    if (std::optional<std::string> refusal = readMessageOptions(input.optionsObject, input.options)) {
        throw HttpError(400, "bad_request", *refusal);
    }
    // Tools that are not an array are ignored without an error, leaving the empty default.
    if (auto it = body.find("tools"); it != body.end() && it->is_array()) input.tools = *it;
    // Moves the array out of the body, which is not read again after this.
    input.messages = std::move(*messagesIt);
    logLine(LogLevel::Info, "[POST /v1/%s/messages] conversationId=%s nuvik_reset=%s stream=%s", id,
            input.conversationId.c_str(), trueFalse(input.options.nuvikReset), trueFalse(input.options.stream));
    return input;
}

// The registered "LLM" instance; 404 or 400 otherwise.
std::shared_ptr<Nuvik> findChatNuvik(const std::string& nuvikId) {
    std::shared_ptr<Nuvik> nuvik = registeredNuvik(nuvikId);
    if (!nuvik) {
        logLine(LogLevel::Debug, "[POST /v1/%s/messages] Nuvik Not found :%s", nuvikId.c_str(), nuvikId.c_str());
        throw nuvikNotFound(nuvikId);
    }
    checkFamily(*nuvik, {"LLM"}, "messages");
    return nuvik;
}

// The claimed run of the turn, its engine loaded; 500 for a load failure, 409 while the
// instance serves another conversation or another run.
RunClaim claimChatTurn(Nuvik& nuvik, const std::string& nuvikId, const std::string& conversationId, bool nuvikReset) {
    const char* id = nuvikId.c_str();
    std::optional<std::string> loadFailure;
    RunClaim run = claimTurn(nuvik, nuvikId, conversationId, nuvikReset, loadFailure);
    if (loadFailure) {
        throw HttpError(500, "internal_error", *loadFailure);
    }
    if (run.loadedEngine()) {
        logLine(LogLevel::Info, "[POST /v1/%s/messages] 모델 로드 완료: conversationId=%s", id, conversationId.c_str());
        if (eventManager) eventManager->add("info", "nuvik", nuvikId, "Nuvik started", "model=" + nuvik.config()->modelPath);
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
    if (run.switchedConversation()) {
        logLine(LogLevel::Info, "[POST /v1/%s/messages] conversationId 전환: [%s] → [%s]", id, run.otherConversation().c_str(),
                conversationId.c_str());
    }
    return run;
}

// The reset and the sampling options the request asks of the engine.
void prepareEngine(Nuvik& nuvik, NuvikEngine& engine, const MessagesInput& input, const char* id) {
    if (input.options.nuvikReset) {
        engine.resetContext(nuvik.config()->contextConfig);
        logLine(LogLevel::Info, "[POST /v1/%s/messages] nuvik_reset: KV 캐시 초기화", id);
    }
    if (input.options.applySampling) {
        try {
            engine.setSamplingOptions(input.optionsObject);
        } catch (const NuvikException& e) {
            throw HttpError(400, "bad_request", e.what());
        }
    }
}

// The conversation rendered as the model's prompt; a prompt too long for the context is 500.
RenderedPrompt renderChatPrompt(NuvikEngine& engine, const std::string& assemblerKey, const MessagesInput& input,
                                const char* id) {
    std::unique_ptr<LLMChatPromptRenderer> renderer = createChatPromptRenderer(assemblerKey);
    RenderOptions renderOptions;
    renderOptions.thinkLevel = input.options.think;
    renderOptions.tools = input.tools;
    renderOptions.noThinking = false;
    // Bounds the text by the context size, so an oversized conversation fails while rendering,
    // before it is tokenized.
    renderOptions.maxTextBytes = promptByteLimit(engine.contextStatus().nCtx);
    const std::vector<Json> history(input.messages.begin(), input.messages.end());
    RenderedPrompt rendered;
    try {
        rendered = renderer->renderPrompt(history, renderOptions);
    } catch (const NuvikException& e) {
        // Answered as a prompt whose tokens do not fit the context.
        logLine(LogLevel::Error, "[POST /v1/%s/messages] startGeneration 실패: %s", id, e.what());
        throw HttpError(500, "internal_error", e.what());
    }
    logLine(LogLevel::Debug, "[POST /v1/%s/messages] assembler=%s messages=%zu", id, assemblerKey.c_str(), history.size());
    logLine(LogLevel::Debug, "[POST /v1/%s/messages] rawPrompt:", id);
    logLine(LogLevel::Library, "%s", rendered.text.c_str());
    logLine(LogLevel::Library, "제너레이션 시작");
    return rendered;
}

// Starts the generation of the prompt, with the request's images when it has any; returns the
// input token count. Refused images are 400, any other engine failure 500.
int32_t startChatGeneration(NuvikEngine& engine, const RenderedPrompt& rendered, const ConvertedBlocks& blocks,
                            const char* id) {
    const bool withImages = !blocks.images.empty();
    try {
        // Without images the prompt is tokenized here and the vector's size is the input count.
        // With images the engine takes the text itself and reports the count.
        if (!withImages) {
            const std::vector<int32_t> tokens = engine.tokenizeRenderedPrompt(rendered, {});
            engine.startGeneration(tokens);
            return static_cast<int32_t>(tokens.size());
        }
        if (!engine.supportsImageInput()) {
            throw HttpError(400, "bad_request", "this Nuvik does not accept image input (vision encoder is not loaded)");
        }
        requirePlainDocumentsWithImages(engine, blocks);
        return engine.startGenerationWithImages(rendered.text, blocks.images);
    } catch (const NuvikException& e) {
        // The same engine error has two answers: a prompt that is too long is 400 when images came
        // with it and 500 when it is text only.
        if (withImages && (e.code == NuvikException::kInputTooLong || e.code == NuvikException::kInvalidArgument)) {
            logLine(LogLevel::Warn, "[POST /v1/%s/messages] 이미지 입력 거절: %s", id, e.what());
            throw HttpError(400, "bad_request", e.what());
        }
        logLine(LogLevel::Error, "[POST /v1/%s/messages] startGeneration 실패: %s", id, e.what());
        throw HttpError(500, "internal_error", e.what());
    }
}

// The assembler of the model's output, primed with the prompt.
std::unique_ptr<ModelMessageAssembler> primedAssembler(const AssemblerConfig& config, const std::string& prompt) {
    logLine(LogLevel::Library, "Assembler creating");
    logLine(LogLevel::Library, "AssemberType:%s", config.assembler.c_str());
    std::unique_ptr<ModelMessageAssembler> assembler = createAssembler(config.assembler, &config);
    logLine(LogLevel::Library, "Assembler Created");
    // Has to happen before the first output is assembled, since the assembler takes its starting
    // state from the prompt.
    assembler->primeFromRawPrompt(prompt);
    return assembler;
}

// One started generation, as both reply forms run and finish it.
struct StartedChat {
    // The references point at the handler's locals and arguments, so this struct is valid only
    // within that call and must not be stored.
    const std::string& nuvikId;
    const std::string& conversationId;
    Nuvik& nuvik;
    NuvikEngine& engine;
    ModelMessageAssembler& assembler;
    RunClaim& run;
    std::string messageId;
    int32_t inputTokens = 0;
    int64_t generationStartMs = 0;
    bool keepRawOutput = false;
    const std::string* debugPrompt = nullptr;  // the rendered prompt when the reply shows it
};

// The callbacks borrow the turn, and the call returns only when the generation has ended, so
// callers may read the turn's totals right afterwards.
void runTurn(StartedChat& chat, ChatTurn& turn) {
    chat.engine.runWithAssembler(
        chat.assembler, [&turn](const AssemblingSnapshot& s) { turn.onSnapshot(s); },
        [&turn](const ModelMessage& m) { turn.onMessage(m); });
}

// The completed reply; the counters settle and the instance is idle again.
Json completedReply(StartedChat& chat, ChatTurn& turn) {
    // The message reads engine statistics and therefore comes first. The counters settle next,
    // while the instance still belongs to this run, and finishRun gives it up last.
    Json reply = Json::object();
    reply["conversationId"] = chat.conversationId;
    reply["message"] = turn.replyMessage(chat.messageId, chat.inputTokens, chat.debugPrompt);
    reply["nuvikId"] = chat.nuvikId;
    turn.settleOutputTokens();
    finishRun(chat.nuvik, chat.nuvikId, chat.messageId, chat.run);
    return reply;
}

// Nothing is sent until the generation has finished, so a failure in it can leave as an exception
// and still be answered with an error status.
void replyWhole(HttpRequestHandler& connection, Response& response, StartedChat& chat) {
    ChatTurn turn(chat.nuvikId, chat.nuvik, chat.engine, nullptr, chat.keepRawOutput);
    turn.begin(chat.generationStartMs);
    runTurn(chat, turn);
    const Json reply = completedReply(chat, turn);
    // Model output may hold invalid UTF-8, for instance a character cut off by an abort. The
    // replace handler substitutes it, where the default would throw after the run has already been
    // finished.
    response.setBody(reply.dump(2, ' ', false, Json::error_handler_t::replace));
    response.headers["Content-Type"] = "application/json";
    sendResponse(connection, response);
}

// Once the stream has begun the status can no longer change, so engine errors are reported as an
// "error" event followed by the normal end of the stream.
void replyStreamed(HttpRequestHandler& connection, Response& response, StartedChat& chat) {
    const char* id = chat.nuvikId.c_str();
    NuvikEngine& engine = chat.engine;
    // The first failed write aborts the generation; the failure is raised once it has returned.
    EventStreamWriter events(connection, [&engine] { engine.abortGeneration(); });
    events.begin(response);
    events.event("message.created",
                 Json{{"conversationId", chat.conversationId}, {"message_id", chat.messageId}, {"nuvikId", chat.nuvikId}});
    ChatTurn turn(chat.nuvikId, chat.nuvik, engine, &events, chat.keepRawOutput);
    turn.begin(chat.generationStartMs);
    try {
        runTurn(chat, turn);
    } catch (const NuvikException& e) {
        // The abort caused by a lost client can surface as an engine exception. Checking the
        // connection first reports the real cause and avoids writing to a closed stream.
        if (events.clientGone()) events.raise();
        logLine(LogLevel::Error, "[POST /v1/%s/messages] 생성 중 오류: %s", id, e.what());
        events.event("error", Json{{"message", e.what()}});
        events.done();
        // Checked again because the error event or the closing marker may be the write that
        // failed.
        if (events.clientGone()) events.raise();
        events.end();
        return;
    }
    // The generation can also return normally after a lost connection. Raising here skips
    // completedReply, so the response is not recorded as finished, and the turn's destructor
    // settles the counters.
    if (events.clientGone()) {
        logLine(LogLevel::Warn, "[POST /v1/%s/messages] 클라이언트 연결 끊김 → 생성 중단", id);
        events.raise();
    }
    // The argument is evaluated before the event is written, so the instance is already free when
    // the client reads it and can take the next turn at once.
    events.event("message.completed", completedReply(chat, turn));
    events.done();
    if (events.clientGone()) events.raise();
    events.end();
}

}  // namespace

std::optional<std::string> readMessageOptions(const Json& options, MessageOptions& out) {
    // Absent options, or ones that are not an object, are accepted and leave the output at its
    // defaults.
    if (!options.is_object()) return std::nullopt;
    auto applySampling = options.find("apply_sampling");
    // A null counts as absent here, and a wrong type gives a refusal text. The flags read with
    // value() below differ: a null or another type raises the JSON library's type error.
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

// Reads the live engine, so the caller must still own the run. "sampling" is left out when the
// engine has none to report.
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
    MessagesInput input = readMessagesInput(request, id);

    std::shared_ptr<Nuvik> nuvik = findChatNuvik(nuvikId);
    ConvertedBlocks blocks;
    convertMessageBlocks(*nuvik, input.messages, blocks);
    RunClaim run = claimChatTurn(*nuvik, nuvikId, input.conversationId, input.options.nuvikReset);
    NuvikEngine& engine = run.engine();
    prepareEngine(*nuvik, engine, input, id);

    // One snapshot for the render and the assembler; assemblerConfig refers into it.
    const std::shared_ptr<const NuvikConfig> config = nuvik->config();
    const AssemblerConfig& assemblerConfig = config->modelLoadConfig.assemblerConfig;
    const RenderedPrompt rendered = renderChatPrompt(engine, assemblerConfig.assembler, input, id);
    const int32_t inputTokens = startChatGeneration(engine, rendered, blocks, id);

    const std::string messageId = newMessageId();
    const int64_t generationStartMs = nowMs();
    std::unique_ptr<ModelMessageAssembler> assembler = primedAssembler(assemblerConfig, rendered.text);
    nuvik->beginOutputCount();
    logLine(LogLevel::Info, "[POST /v1/%s/messages] generation start", id);

    StartedChat chat{nuvikId, input.conversationId, *nuvik, engine, *assembler, run};
    chat.messageId = messageId;
    chat.inputTokens = inputTokens;
    chat.generationStartMs = generationStartMs;
    chat.keepRawOutput = input.options.debugPrompt;
    chat.debugPrompt = input.options.debugPrompt ? &rendered.text : nullptr;
    if (input.options.stream) replyStreamed(connection, response, chat);
    else replyWhole(connection, response, chat);
}

}  // namespace ostrel
