/*
 * Answers with the token ids of a text, computed by the engine of the named instance. The body is
 * checked first, then the instance and its family, and the engine is used only inside the
 * withEngine callback, which fills a vector that outlives it for the reply.
 */
#include "server/api/TokenizeHandler.h"

#include <memory>
#include <vector>

#include "server/api/InstanceApiSupport.h"
#include "server/foundation/Logger.h"
#include "server/net/HttpError.h"
#include "server/net/HttpReplies.h"
#include "server/net/RequestKit.h"

namespace ostrel {

void handleTokenize(HttpRequestHandler& connection, const Request& request, Response& response,
                    const std::string& nuvikId) {
    const Json body = requireJsonBody(request.body, JsonComments::Skipped, "Invalid JSON");
    // Points into body, so body must stay alive and unchanged until the callback below has read
    // the text.
    const Json* text = findMember(body, "text");
    if (!text || !text->is_string()) {
        throw HttpError(400, "bad_request", "Missing required field: text");
    }
    bool autoLoad = false;
    const Json* options = findMember(body, "options");
    // Options that are missing or not an object leave autoLoad false, so no load is asked for by
    // accident.
    if (options && options->is_object()) autoLoad = options->value("autoLoad", false);

    std::shared_ptr<Nuvik> nuvik = findNuvik(nuvikId);
    checkFamily(*nuvik, {"LLM", "DECISION"}, "tokenize");

    std::vector<int32_t> tokens;
    // Under the instance mutex until the tokens are known, so that the engine cannot be
    // removed meanwhile.
    const bool tokenized = nuvik->withEngine(LoadWait::Await, autoLoad, [&](NuvikEngine& engine, bool loadedNow) {
        if (loadedNow) logLine(LogLevel::Info, "[POST /v1/%s/tokenize] autoLoad로 모델 로드 완료", nuvikId.c_str());
        tokens = engine.tokenizePrompt(text->get<std::string>(), {});
    });
    // False means the callback did not run for want of an engine; an empty token list alone is
    // still a success.
    if (!tokenized) {
        throw HttpError(409, "nuvik_not_running",
                      "Nuvik is not loaded: " + nuvikId + " (pass options.autoLoad=true to load automatically)");
    }

    Json reply;
    reply["count"] = tokens.size();
    reply["nuvikId"] = nuvikId;
    reply["tokens"] = tokens;
    sendJsonReply(connection, response, 200, reply);
}

}  // namespace ostrel
