/*
 * Answers a choice request by checking it, resolving its query to text, claiming the instance and
 * then branching on the kind of instance. handleChoice drives these steps and hands decision
 * instances to handleDecisionChoice and the others to answerWithLabels, which scores option
 * letters in one or two passes. The checks run before the claim, because claiming may load a
 * model. Refusals and expected failures travel as HttpErrors, so nothing is written to the
 * response until a result exists.
 */
#include "server/api/ChoiceHandler.h"

#include <cstdint>
#include <memory>
#include <set>
#include <stdexcept>
#include <utility>

#include "server/api/ChoiceScoring.h"
#include "server/api/ContentBlocks.h"
#include "server/api/DecisionChoiceHandler.h"
#include "server/api/InstanceApiSupport.h"
#include "server/engines/NuvikException.h"
#include "server/foundation/Clock.h"
#include "server/foundation/Logger.h"
#include "server/net/HttpError.h"
#include "server/net/HttpReplies.h"
#include "server/net/RequestKit.h"
#include "server/net/RouteHelpers.h"
#include "server/prompts/LLMChatPromptRenderer.h"

namespace ostrel {

namespace {

constexpr size_t kMaxChoices = 255;
// Labels are built as 'A' + k, so index 25 gives 'Z' and a larger one would leave the alphabet.
// Decision instances are not held to this limit.
constexpr size_t kMaxLabelChoices = 26;  // one letter per option

std::string countRule(size_t most) {
    return "\"choices\" must have 2 to " + std::to_string(most) + " items";
}

// Claims a run of the instance, loading its engine when none is installed; load failures
// and a busy instance are thrown as HttpErrors.
RunClaim claimInstance(Nuvik& instance, const std::string& nuvikId) {
    RunClaim run;
    try {
        // An engine that cannot be loaded throws, while a busy instance yields an empty claim. The
        // first becomes a 500 and the second a 409, so a client can tell a retry from a broken
        // model.
        run = instance.claimRun();
    } catch (const std::exception& e) {
        logLine(LogLevel::Error, "[POST /v1/%s/choice] 모델 로드 실패: %s", nuvikId.c_str(), e.what());
        throw HttpError(500, "internal_error", e.what());
    }
    if (run.loadedEngine()) logLine(LogLevel::Info, "[POST /v1/%s/choice] 모델 로드 완료", nuvikId.c_str());
    if (!run) throw HttpError(409, "nuvik_inferring", "Inference in progress");
    return run;
}

// The query after its file blocks were resolved: a string when they were, otherwise the
// value as sent (object members in request order).
OrderedJson resolveQuery(Nuvik& instance, const OrderedJson& query) {
    Json resolved = resolveQueryBlocks(instance, Json(query));
    // A string result for a query that was not a string means that file blocks were turned into
    // text. Otherwise the original is returned, not the converted copy, since that copy need not
    // keep the member order.
    if (resolved.is_string() && !query.is_string()) return resolved.get<std::string>();
    return query;
}

// The label-choice answer of a chat model; the run ends before the reply is written. Scoring
// failures are answered here; anything else that throws leaves the handler.
void answerWithLabels(HttpRequestHandler& connection, Response& response, Nuvik& instance, RunClaim& run,
                      const std::string& nuvikId, const ChoiceRequest& request, const std::string& queryText) {
    const std::vector<std::string>& choices = request.choices;
    const size_t n = choices.size();
    std::unique_ptr<LLMChatPromptRenderer> renderer =
        createChatPromptRenderer(instance.config()->modelLoadConfig.assemblerConfig.assembler);
    RenderOptions options;
    // The engine scores the token that directly follows the prompt, so the rendering asks for no
    // thinking and offers no tools; the letter has to be the next thing the model would write.
    options.thinkLevel = 0;
    options.tools = Json::array();
    options.noThinking = true;

    std::vector<std::string> labels;
    for (size_t k = 0; k < n; ++k) labels.emplace_back(1, static_cast<char>('A' + k));
    const int passes = request.debias ? 2 : 1;
    // A stored temperature of 0 means that the request gave none; dividing by it is avoided by
    // using 1.0.
    const double temperature = request.temperature > 0 ? request.temperature : 1.0;
    const int64_t started = nowMs();
    std::vector<double> probabilities(n, 0.0);
    int64_t inputTokens = 0;

    for (int pass = 1; pass <= passes; ++pass) {
        std::vector<size_t> order(n);
        // order[k] is the choice shown at letter 'A' + k. With three choices the first pass uses
        // 0, 1, 2 and the second 2, 1, 0, so a model's liking for an early letter benefits
        // opposite ends of the list.
        for (size_t k = 0; k < n; ++k) order[k] = pass == 1 ? k : n - 1 - k;
        const std::vector<Json> messages = {
            Json{{"role", "user"}, {"content", buildChoicePrompt(request.instruction, queryText, choices, order)}}};
        const std::string prompt = renderer->renderMessages(messages, options);
        logLine(LogLevel::Debug, "[POST /v1/%s/choice] pass %d rawPrompt:", nuvikId.c_str(), pass);
        logLine(LogLevel::Library, "%s", prompt.c_str());

        LabelScores scores;
        try {
            scores = run.engine().scoreLabels(prompt, labels);
        } catch (const NuvikException& e) {
            logLine(LogLevel::Error, "[POST /v1/%s/choice] 판정 실패: %s", nuvikId.c_str(), e.what());
            throw HttpError(500, "internal_error", e.message);
        }
        // The loop below indexes shares by letter, so a score count other than n must stop here.
        // This is not an HttpError and leaves the handler as a plain exception.
        if (scores.scores.size() != n) {
            throw std::runtime_error("label scoring returned " + std::to_string(scores.scores.size()) +
                                     " scores for " + std::to_string(n) + " labels");
        }
        inputTokens += scores.promptTokens;
        const std::vector<double> shares = softmaxAt(scores.scores, temperature);
        // Scores come back by letter and are added up by choice. In a reversed pass over three
        // choices, a share of 0.5 for "A" adds 0.25 to choice 2. Dividing by the number of passes
        // keeps the total at about 1.
        for (size_t k = 0; k < n; ++k) probabilities[order[k]] += shares[k] / passes;
    }
    const int64_t elapsed = nowMs() - started;
    // The winner is picked from the averaged probabilities, so it may differ from the favourite of
    // a single pass.
    const size_t best = bestChoiceIndex(probabilities);

    OrderedJson byChoice = OrderedJson::object();
    // Choice texts serve as object keys; validateChoiceRequest has refused duplicates, which would
    // otherwise overwrite one another here.
    for (size_t i = 0; i < n; ++i) byChoice[choices[i]] = probabilities[i];
    OrderedJson reply = OrderedJson::object();
    reply["nuvikId"] = nuvikId;
    reply["method"] = "llm_label";
    reply["best_choice"] = choices[best];
    reply["confidence"] = probabilities[best];
    reply["probabilities"] = std::move(byChoice);
    reply["usage"] = OrderedJson::object();
    reply["usage"]["input_tokens"] = inputTokens;
    reply["usage"]["elapsed_ms"] = elapsed;
    reply["usage"]["passes"] = passes;

    logLine(LogLevel::Info, "[POST /v1/%s/choice] best=%s confidence=%.4f passes=%d", nuvikId.c_str(), choices[best].c_str(),
            probabilities[best], passes);
    // The reply is complete in local values by now, so nothing after the release needs the engine.
    run.release();
    sendJsonReply(connection, response, 200, reply);
}

}  // namespace

std::string buildChoicePrompt(const std::string& instruction, const std::string& query,
                              const std::vector<std::string>& choices, const std::vector<size_t>& order) {
    std::string text = instruction + "\n\n" + query + "\n\nOptions:\n";
    for (size_t k = 0; k < order.size(); ++k) {
        text += static_cast<char>('A' + k);
        text += ". ";
        // With choices "red", "blue" and order 1, 0 the lines read "A. blue" and "B. red". An
        // index outside the choices makes at() throw.
        text += choices.at(order[k]);
        text += "\n";
    }
    text += "\nAnswer with the letter of the best option only.";
    return text;
}

// Members are stored as they pass, so after a refusal `out` may be partly filled and should be
// discarded. A null optional member counts as absent.
std::optional<std::string> validateChoiceRequest(const OrderedJson& body, ChoiceRequest& out) {
    auto query = body.is_object() ? body.find("query") : body.end();
    if (!body.is_object() || query == body.end() || query->is_null()) return "\"query\" is required";

    auto instruction = body.find("instruction");
    if (instruction != body.end() && !instruction->is_null()) {
        if (!instruction->is_string()) return "\"instruction\" must be a string";
        // An empty instruction leaves the default sentence of ChoiceRequest in place.
        if (!instruction->get_ref<const std::string&>().empty()) out.instruction = instruction->get<std::string>();
    }

    auto choices = body.find("choices");
    if (choices == body.end() || !choices->is_array()) return "\"choices\" must be an array of strings";
    std::set<std::string> seen;
    out.choices.clear();
    for (const OrderedJson& element : *choices) {
        if (!element.is_string() || element.get_ref<const std::string&>().empty()) {
            return "\"choices\" must contain non-empty strings";
        }
        const std::string& text = element.get_ref<const std::string&>();
        if (!seen.insert(text).second) return "duplicate choice: " + text;
        out.choices.push_back(text);
    }
    // The count is checked after the elements, so a bad or repeated element is reported first. An
    // empty array passes through the loop and is refused here.
    if (out.choices.size() < 2 || out.choices.size() > kMaxChoices) return countRule(kMaxChoices);

    auto temperature = body.find("temperature");
    if (temperature != body.end() && !temperature->is_null()) {
        // Written as a negated comparison so that a NaN would be refused as well.
        if (!temperature->is_number() || !(temperature->get<double>() > 0)) return "\"temperature\" must be a number > 0";
        out.temperature = temperature->get<double>();
    }

    auto debias = body.find("debias");
    if (debias != body.end() && !debias->is_null()) {
        if (!debias->is_boolean()) return "\"debias\" must be a boolean";
        out.debias = debias->get<bool>();
    }
    return std::nullopt;
}

void handleChoice(HttpRequestHandler& connection, const Request& request, Response& response,
                  const std::string& nuvikId) {
    logLine(LogLevel::Debug, "[POST /v1/%s/choice] 웹 요청 body:", nuvikId.c_str());
    logLine(LogLevel::Library, "%s", request.body.c_str());

    const OrderedJson body = requireOrderedJsonBody(request.body, JsonComments::Skipped, "Invalid JSON");
    ChoiceRequest choice;
    if (std::optional<std::string> refusal = validateChoiceRequest(body, choice)) {
        throw HttpError(400, "bad_request", *refusal);
    }

    std::shared_ptr<Nuvik> instance = findNuvik(nuvikId);
    checkFamily(*instance, {"LLM", "DECISION"}, "choice");

    const OrderedJson query = resolveQuery(*instance, body.at("query"));
    // The label prompt needs text, so an object, array or number is written out as compact JSON.
    const std::string queryText = query.is_string() ? query.get<std::string>() : dumpCompact(query);

    const bool decision = instance->isDecision();
    // This limit depends on the instance and so cannot be part of validateChoiceRequest: 30
    // choices pass there, but an LLM instance refuses them here with "2 to 26 items".
    if (!decision && choice.choices.size() > kMaxLabelChoices) {
        throw HttpError(400, "bad_request", countRule(kMaxLabelChoices));
    }

    RunClaim run = claimInstance(*instance, nuvikId);
    if (decision) {
        // The decision path receives the query in its JSON form, not the flattened text, and a
        // temperature of 0 when none was given. "debias" is not passed on.
        handleDecisionChoice(connection, response, *instance, run, nuvikId, choice.instruction, query, choice.choices,
                             choice.temperature);
        return;
    }
    answerWithLabels(connection, response, *instance, run, nuvikId, choice, queryText);
}

}  // namespace ostrel
