/*
 * Streams the tokens an instance generates from an untemplated prompt to the client as server-sent
 * events. handleRawPromptStream checks the body, claims the instance and starts generation before
 * any part of the stream is written, so its failures can still become plain HTTP errors.
 * streamRawTokens then runs the token loop, gathering pieces in a RawTokenRun until their bytes
 * form whole UTF-8 and the run can leave as one event. The claim decides how long the engine may
 * be touched: once it is released, nothing here may abort the generation.
 */
#include "server/api/RawPromptHandler.h"

#include <memory>

#include "server/api/InstanceApiSupport.h"
#include "server/engines/NuvikException.h"
#include "server/engines/PromptBudget.h"
#include "server/foundation/Clock.h"
#include "server/foundation/Logger.h"
#include "server/foundation/Text.h"
#include "server/foundation/Utf8.h"
#include "server/net/EventStreamWriter.h"
#include "server/net/HttpError.h"
#include "server/net/HttpReplies.h"
#include "server/net/RequestKit.h"

namespace ostrel {

// The check for valid UTF-8 comes first, so the byte-wise switch cannot damage a character: the
// bytes of a multi-byte character are all 0x80 or above and match none of the cases. The lone
// bytes E2 82 give "hex:e282".
std::string tokenPieceForLog(const std::string& piece) {
    if (!isValidUtf8(piece)) return "hex:" + hexBytes(piece);
    std::string out;
    out.reserve(piece.size());
    for (char c : piece) {
        switch (c) {
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default: out.push_back(c);
        }
    }
    return out;
}

// The flags are ORed, so one control or end token marks the whole run until clear(), even when
// ordinary tokens follow it in the same run.
void RawTokenRun::add(const RawToken& token) {
    ids_.push_back(token.id);
    text_ += token.piece;
    hasSpecial_ = hasSpecial_ || token.isControl;
    hasEog_ = hasEog_ || token.isEog;
}

bool RawTokenRun::complete() const {
    return isValidUtf8(text_);
}

// Not the opposite of complete(): a run can be neither. The bytes E2 82 are an unfinished
// three-byte character, so the run waits; adding AC completes it, while a byte FF can never be
// part of UTF-8 and makes it broken.
bool RawTokenRun::broken() const {
    return !mayBecomeUtf8(text_);
}

void RawTokenRun::clear() {
    ids_.clear();
    text_.clear();
    hasSpecial_ = false;
    hasEog_ = false;
}

Json RawTokenRun::event() const {
    Json data;
    data["hasEog"] = hasEog_;
    data["hasSpecial"] = hasSpecial_;
    data["text"] = text_;
    data["tokenIds"] = ids_;
    return data;
}

// The bytes travel as hex because a JSON string must hold valid Unicode. The text member stays
// present but empty, so a client that joins the texts of all events needs no special case.
Json RawTokenRun::incompleteEvent() const {
    Json data;
    data["hasEog"] = hasEog_;
    data["hasSpecial"] = hasSpecial_;
    data["incomplete"] = true;
    data["text"] = "";
    data["textHex"] = hexBytes(text_);
    data["tokenIds"] = ids_;
    return data;
}

namespace {

// The token loop of a claimed instance whose generation has started. The stream head has not
// been written yet. A completed run is released before the "done" event, so that a client that
// has read the whole stream finds the instance idle; the engine is not touched after that.
void streamRawTokens(HttpRequestHandler& connection, Response& response, Nuvik& nuvik, NuvikEngine& engine,
                     RunClaim& claim, const std::string& nuvikId) {
    // Shared by reference with the disconnect callback and read again by the outer catch. Once the
    // claim is released another request may own the engine, and an abort from here would stop that
    // request's generation.
    bool released = false;
    // A client that has gone stops the generation: it must not outlive the request that owns it.
    EventStreamWriter events(connection, [&engine, &released] {
        if (!released) engine.abortGeneration();
    });
    try {
        events.begin(response);
        const int64_t startMs = nowMs();
        RawTokenRun run;
        // Counts events, not tokens: a character split over two tokens raises tokenNumber by 2 and
        // this by 1. The "done" event reports this count.
        int32_t eventCount = 0;
        int32_t tokenNumber = 0;
        try {
            // A stop request and the engine's own end both leave the loop normally and still lead
            // to a "done" event.
            while (!nuvik.stopRequested() && !events.clientGone()) {
                RawToken token;
                if (!engine.fetchNextRawToken(token)) break;
                if (logEnabledFor(LogLevel::Trace)) {
                    logLine(LogLevel::Trace, "[rawPromptStream] tok #%d id=%d%s%s \"%s\"", tokenNumber, token.id,
                            token.isControl ? " [special]" : "", token.isEog ? " [eog]" : "",
                            tokenPieceForLog(token.piece).c_str());
                }
                ++tokenNumber;
                run.add(token);
                if (run.complete()) {
                    events.event("token", run.event());
                    ++eventCount;
                    run.clear();
                } else if (run.broken()) {
                    // No later token can complete these bytes: send them now rather than
                    // holding back the rest of the stream.
                    logLine(LogLevel::Warn, "[POST /v1/%s/rawPromptStream] 잘못된 UTF-8 조각(tokenIds=%zu개) — text 대신 hex로 대체",
                            nuvikId.c_str(), run.ids().size());
                    events.event("token", run.incompleteEvent());
                    ++eventCount;
                    run.clear();
                }
            }
            // Tested before the leftover is looked at, because the loop also ends when the client
            // has gone.
            if (events.clientGone()) events.raise();
            // Complete and broken runs were cleared inside the loop, so what is left here can only
            // be the start of an unfinished character.
            if (!run.empty()) {
                logLine(LogLevel::Warn, "[POST /v1/%s/rawPromptStream] 미완성 UTF-8 조각(tokenIds=%zu개) — text 대신 hex로 대체",
                        nuvikId.c_str(), run.ids().size());
                events.event("token", run.incompleteEvent());
                ++eventCount;
            }
            Json done;
            done["elapsed_ms"] = static_cast<int32_t>(nowMs() - startMs);
            done["tokenCount"] = eventCount;
            claim.release();
            released = true;
            events.event("done", done);
            events.done();
            events.end();
            if (events.clientGone()) events.raise();
            logLine(LogLevel::Info, "[POST /v1/%s/rawPromptStream] generation end. tokens=%d", nuvikId.c_str(), eventCount);
        } catch (const NuvikException& e) {
            // The stream head is already out, so the status code can no longer change; the failure
            // is told as an "error" event and the stream is then closed in the usual way.
            logLine(LogLevel::Error, "[POST /v1/%s/rawPromptStream] NuvikException: %s", nuvikId.c_str(), e.what());
            engine.abortGeneration();
            Json error;
            error["message"] = e.what();
            events.event("error", error);
            events.done();
            events.end();
            if (events.clientGone()) events.raise();
        }
    } catch (...) {
        // The stream failed: the generation must not outlive the request that owns it.
        if (!released) engine.abortGeneration();
        throw;
    }
}

}  // namespace

void handleRawPromptStream(HttpRequestHandler& connection, const Request& request, Response& response,
                           const std::string& nuvikId) {
    logLine(LogLevel::Debug, "[POST /v1/%s/rawPromptStream] 웹 요청 body:", nuvikId.c_str());
    logLine(LogLevel::Library, "%s", request.body.c_str());

    const Json body = requireJsonBody(request.body, JsonComments::Skipped, "Invalid JSON");
    const std::string rawPrompt = body.value("rawPrompt", std::string());
    if (rawPrompt.empty()) {
        throw HttpError(400, "bad_request", "rawPrompt is required");
    }
    logLine(LogLevel::Debug, "[POST /v1/%s/rawPromptStream] rawPrompt:", nuvikId.c_str());
    logLine(LogLevel::Library, "%s", rawPrompt.c_str());

    // This shared pointer keeps the instance alive for the whole stream, since streamRawTokens
    // gets only a reference.
    std::shared_ptr<Nuvik> nuvik = findNuvik(nuvikId);
    checkFamily(*nuvik, {"LLM"}, "rawPromptStream");

    RunClaim run = nuvik->claimRun();
    if (run.loadedEngine()) logLine(LogLevel::Info, "[POST /v1/%s/rawPromptStream] 모델 로드 완료", nuvikId.c_str());
    // A busy instance is refused instead of waited for. The test must stay ahead of run.engine(),
    // which needs a claim that was obtained.
    if (!run) {
        throw HttpError(409, "nuvik_inferring", "Inference in progress");
    }
    NuvikEngine& engine = run.engine();

    try {
        // The limit is in bytes and comes from the context size, so the prompt's length is judged
        // before any work goes into tokenizing it.
        requirePromptWithin(rawPrompt.size(), promptByteLimit(engine.contextStatus().nCtx));
        std::vector<int32_t> tokens = engine.tokenizePrompt(rawPrompt, {});
        logLine(LogLevel::Info, "[POST /v1/%s/rawPromptStream] rawPrompt 토크나이즈 완료: %zu 토큰", nuvikId.c_str(), tokens.size());
        engine.startGeneration(tokens);
    } catch (const NuvikException& e) {
        logLine(LogLevel::Error, "[POST /v1/%s/rawPromptStream] NuvikException: %s", nuvikId.c_str(), e.what());
        // Only the preparation is covered by this try. Errors raised while streaming are handled
        // in streamRawTokens, where a 500 reply would come too late.
        throw HttpError(500, "internal_error", e.what());
    }
    streamRawTokens(connection, response, *nuvik, engine, run, nuvikId);
}

}  // namespace ostrel
