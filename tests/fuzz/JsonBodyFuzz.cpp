// Fuzz target: a request body of the chat and choice routes, taken as those routes take it:
// parsed with the nesting limit, then copied, dumped and walked, and rendered as a prompt by
// every chat renderer (tools included) within a text budget.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/engines/NuvikException.h"
#include "server/foundation/Json.h"
#include "server/foundation/Logger.h"
#include "server/net/RequestKit.h"
#include "server/prompts/LLMChatPromptRenderer.h"

namespace {

void check(bool condition) {
    if (!condition) std::abort();
}

void render(const ostrel::Json& body) {
    using namespace ostrel;
    auto messages = body.find("messages");
    if (messages == body.end() || !messages->is_array()) return;
    const std::vector<Json> history(messages->begin(), messages->end());
    RenderOptions options;
    if (auto tools = body.find("tools"); tools != body.end() && tools->is_array()) options.tools = *tools;
    options.maxTextBytes = 1u << 16;
    for (const char* key : {"qwen3", "qwen35", "gemma4", "gpt-oss", "default"}) {
        try {
            const RenderedPrompt prompt = createChatPromptRenderer(key)->renderPrompt(history, options);
            check(prompt.text.size() <= options.maxTextBytes + 4096);
        } catch (const NuvikException& e) {
            check(e.code == NuvikException::kInputTooLong);
        } catch (const Json::exception&) {
            // Message data of the wrong type is the renderer's documented refusal.
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    ostrel::setLogLevel(0);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace ostrel;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const std::optional<Json> parsed = parseJsonBody(std::string(text), JsonComments::Skipped);
    if (!parsed) return 0;
    const Json& body = *parsed;
    check(jsonDepth(body) <= kMaxJsonDepth);
    // What the handlers do with client JSON: copies, compact dumps; the choice route's ordered
    // parse, whose query it copies into a sorted value.
    const Json copy = body;
    check(copy == body);
    const std::string dumped = dumpCompact(body);
    if (body.is_object()) {
        dumpCompact(body.value("options", Json()));
        dumpCompact(body.value("query", Json()));
        const OrderedJson ordered = parseOrderedJson(text, false);
        check(!ordered.is_discarded());
        dumpCompact(ordered);
        check(Json(ordered.value("query", OrderedJson())) == body.value("query", Json()));
        render(body);
    }
    return 0;
}
