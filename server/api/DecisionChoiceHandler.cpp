/*
 * Answers a choice request by rendering a prompt, scoring one marker per choice and turning the
 * scores into probabilities. The prompt goes from the renderer to the engine's tokenizer and back
 * to the same renderer's layout, whose tokens, marker positions and column feed the scoring. One
 * limit, read once, serves two checks: a byte check before tokenizing and an exact token count
 * after layout. The caller's claim must last until the engine and its model info are no longer
 * needed, which is just before the reply is sent.
 */
#include "server/api/DecisionChoiceHandler.h"

#include <cstdint>
#include <memory>
#include <stdexcept>

#include "server/api/ChoiceScoring.h"
#include "server/api/InstanceApiSupport.h"
#include "server/engines/DecisionModelInfo.h"
#include "server/engines/NuvikDecisionEngine.h"
#include "server/engines/NuvikException.h"
#include "server/engines/PromptBudget.h"
#include "server/foundation/Clock.h"
#include "server/foundation/Logger.h"
#include "server/net/HttpError.h"
#include "server/net/HttpReplies.h"
#include "server/prompts/DecisionPromptRenderer.h"

namespace ostrel {

namespace {

// The most tokens the engine decodes as one batch: the context's own n_ubatch (or a smaller
// n_batch or n_ctx) for the decision engine, the configured n_ubatch for any other engine.
// 0 when the engine has no context; scoring then reports that itself.
int64_t promptTokenLimit(Nuvik& instance, NuvikEngine& engine) {
    if (const auto* decision = dynamic_cast<const NuvikDecisionEngine*>(&engine)) {
        return decision->maxPromptTokens();
    }
    return instance.config()->contextConfig.nUbatch;
}

}  // namespace

void handleDecisionChoice(HttpRequestHandler& connection, Response& response, Nuvik& instance,
                          RunClaim& run, const std::string& nuvikId, const std::string& instruction,
                          const OrderedJson& query, const std::vector<std::string>& choices, double temperature) {
    NuvikEngine& engine = run.engine();
    const DecisionModelInfo* info = engine.decisionInfo();
    if (!info) {
        throw HttpError(500, "internal_error", "Decision model info is not loaded");
    }
    std::unique_ptr<DecisionPromptRenderer> renderer = createDecisionPrompt(*info);
    if (!renderer) {
        throw HttpError(500, "internal_error", "Unsupported decision type: " + info->type);
    }

    const int64_t started = nowMs();
    const DecisionQuestion question{instruction, query, choices};
    DecisionLayout layout;
    LabelScores scores;
    try {
        const std::string prompt = renderer->render(question, *info);
        logLine(LogLevel::Debug, "[POST /v1/%s/choice] zelto prompt:", nuvikId.c_str());
        logLine(LogLevel::Library, "%s", prompt.c_str());
        const int64_t limit = promptTokenLimit(instance, engine);
        // Refuses a hopelessly long prompt by its byte length, before any work is spent on
        // tokenizing it. The limit is clamped first because a 64-bit value such as 2147483648 does
        // not fit the 32-bit argument. A limit of 0 skips this check and the one below.
        if (limit > 0 && prompt.size() > promptByteLimit(static_cast<int32_t>(std::min<int64_t>(limit, INT32_MAX)))) {
            throw HttpError(400, "bad_request",
                            "prompt is too long: " + std::to_string(prompt.size()) + " bytes > n_ubatch " +
                                std::to_string(limit) + " tokens");
        }
        const std::vector<int32_t> tokens = engine.tokenizeText(prompt, false, true);
        layout = renderer->layout(tokens, choices.size(), *info);

        // Counts the laid-out tokens, not the tokenizer's output, since these are what gets
        // scored. With a limit of 512, 512 tokens pass and 513 are refused.
        const auto count = static_cast<int64_t>(layout.tokens.size());
        if (limit > 0 && count > limit) {
            throw HttpError(400, "bad_request",
                          "prompt is too long: " + std::to_string(count) + " tokens > n_ubatch " +
                              std::to_string(limit));
        }
        scores = engine.scoreMarkers(layout.tokens, layout.markerPositions, layout.column);
    } catch (const NuvikException& e) {
        logLine(LogLevel::Error, "[POST /v1/%s/choice] zelto 판정 실패: %s", nuvikId.c_str(), e.what());
        throw HttpError(500, "internal_error", e.message);
    }
    // The code below indexes the probabilities by choice, so a shorter score list would be read
    // past its end.
    if (scores.scores.size() != choices.size()) {
        throw std::runtime_error("marker scoring returned " + std::to_string(scores.scores.size()) +
                                 " scores for " + std::to_string(choices.size()) + " choices");
    }

    // A request value of 0.7 is used as it is; 0 or a negative value falls back to the model's
    // temperature for this number of choices.
    const double used = temperature > 0 ? temperature : static_cast<double>(choiceTemperature(*info, choices.size()));
    const std::vector<double> probabilities = softmaxAt(scores.scores, used);
    // Needs at least one choice, because the index is used on both the choices and the
    // probabilities.
    const size_t best = bestChoiceIndex(probabilities);

    OrderedJson byChoice = OrderedJson::object();
    // Equal choice texts would share one member that keeps the later probability, while the best
    // choice and its confidence are still picked by index.
    for (size_t i = 0; i < choices.size(); ++i) byChoice[choices[i]] = probabilities[i];
    OrderedJson reply = OrderedJson::object();
    reply["nuvikId"] = nuvikId;
    reply["method"] = info->type;
    reply["best_choice"] = choices[best];
    reply["confidence"] = probabilities[best];
    reply["probabilities"] = std::move(byChoice);
    reply["truncated"] = layout.truncated;
    reply["usage"] = OrderedJson::object();
    reply["usage"]["input_tokens"] = scores.promptTokens;
    // The time runs from just before rendering, so claiming the instance and sending the reply are
    // not counted.
    reply["usage"]["elapsed_ms"] = nowMs() - started;
    reply["usage"]["passes"] = 1;

    logLine(LogLevel::Info, "[POST /v1/%s/choice] zelto best=%s confidence=%.4f T=%.4f truncated=%s", nuvikId.c_str(),
            choices[best].c_str(), probabilities[best], used, layout.truncated ? "true" : "false");
    // By now the reply holds its own copies of all it needs, including the decision type, so
    // nothing below touches the engine and a slow client does not keep the instance claimed.
    run.release();
    sendJsonReply(connection, response, 200, reply);
}

}  // namespace ostrel
