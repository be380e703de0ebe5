/*
 * Picks the renderer for a family key from a constant table, falling back to the plain-text one,
 * and supplies the steps renderers share. Message content is flattened to text by
 * messageContentText, whose helpers handle tool results and tool calls. Client text enters a
 * RenderedPrompt through appendClientText, which checks the size limit and keeps the byte ranges
 * in step with the text. The default renderPrompt instead wraps renderMessages, checks the size
 * once at the end and records no ranges.
 */
#include "server/prompts/LLMChatPromptRenderer.h"

#include <string_view>

#include "server/engines/PromptBudget.h"
#include "server/foundation/Logger.h"
#include "server/prompts/Gemma4Renderer.h"
#include "server/prompts/GptOssRenderer.h"
#include "server/prompts/Qwen3Renderer.h"
#include "server/prompts/RawRenderer.h"

namespace ostrel {
namespace {

using RendererMaker = std::unique_ptr<LLMChatPromptRenderer> (*)();

// Gives every renderer class the same function signature, so that the table can hold plain
// function pointers. T needs a default constructor.
template <class T>
std::unique_ptr<LLMChatPromptRenderer> make() {
    return std::make_unique<T>();
}

struct RendererEntry {
    std::string_view key;
    RendererMaker make;
};

// One row per family key.
constexpr RendererEntry kRenderers[] = {
    {"qwen3", make<Qwen3Renderer>},
    {"qwen35", make<Qwen3Renderer>},
    {"gemma4", make<Gemma4Renderer>},
    {"gpt-oss", make<GptOssRenderer>},
    {"default", make<RawRenderer>},
};

// Adds nothing for a result without "content". In an array, inner parts of a type other than
// "text" are skipped.
void appendToolResultText(std::string& out, const Json& part) {
    auto content = part.find("content");
    if (content == part.end()) return;
    if (content->is_string()) {
        out += content->get_ref<const std::string&>();
    } else if (content->is_array()) {
        for (const Json& inner : *content) {
            if (inner.value("type", std::string()) == "text") out += inner.value("text", std::string());
        }
    }
}

void appendToolUseText(std::string& out, const Json& part) {
    Json call = Json::object();
    auto input = part.find("input");
    // A call without "input" is written with empty arguments, {}, so that the "arguments" key is
    // always present.
    call["arguments"] = input != part.end() ? *input : Json::object();
    call["name"] = part.value("name", std::string());
    out += call.dump();
}

}  // namespace

LLMChatPromptRenderer::~LLMChatPromptRenderer() = default;

RenderedPrompt LLMChatPromptRenderer::renderPrompt(const std::vector<Json>& messages,
                                                   const RenderOptions& options) const {
    RenderedPrompt prompt{renderMessages(messages, options), {}};
    requirePromptWithin(prompt.text.size(), options.maxTextBytes);
    return prompt;
}

void appendClientText(RenderedPrompt& prompt, std::string_view text) {
    if (text.empty()) return;
    // Checked before the append, so a refused text leaves both the prompt and its ranges
    // unchanged. Template text is not checked when it is added, but it counts in the size tested
    // here.
    requirePromptWithin(prompt.text.size() + text.size(), prompt.textLimit);
    std::vector<TextSpan>& spans = prompt.clientSpans;
    // Must be taken before the append, since it is the start of the new range.
    const size_t offset = prompt.text.size();
    prompt.text.append(text);
    // Adjoining client texts share one range.
    if (!spans.empty() && spans.back().offset + spans.back().length == offset) {
        // With a last range of offset 10 and length 5, three more bytes at offset 15 extend it to
        // length 8.
        spans.back().length += text.size();
    } else {
        spans.push_back({offset, text.size()});
    }
}

std::unique_ptr<LLMChatPromptRenderer> createChatPromptRenderer(const std::string& key) {
    logLine(LogLevel::Debug, "[LLMChatPromptRenderer] 생성: %s", key.c_str());
    for (const RendererEntry& entry : kRenderers) {
        if (entry.key == key) return entry.make();
    }
    logLine(LogLevel::Warn, "[LLMChatPromptRenderer] 알 수 없는 타입: %s → raw 사용", key.c_str());
    return std::make_unique<RawRenderer>();
}

std::string messageContentText(const Json& message) {
    if (!message.is_object()) return {};
    auto content = message.find("content");
    if (content == message.end()) return {};
    if (content->is_string()) return content->get<std::string>();
    if (!content->is_array()) return {};
    std::string text;
    for (const Json& part : *content) {
        // Bare strings and other non-object entries in the array are skipped, while a part with an
        // unknown type contributes nothing.
        if (!part.is_object()) continue;
        const std::string type = part.value("type", std::string());
        if (type == "text") {
            text += part.value("text", std::string());
        } else if (type == "tool_result") {
            appendToolResultText(text, part);
        } else if (type == "tool_use") {
            appendToolUseText(text, part);
        }
    }
    return text;
}

void toolsSection(std::string& text, const Json& tools) {
    if (!tools.is_array() || tools.empty()) return;
    text += "\n\n## Available Tools\n\n";
    text += tools.dump(2);
}

void toolsSection(RenderedPrompt& prompt, const Json& tools) {
    if (!tools.is_array() || tools.empty()) return;
    // Serialised before the heading is written, so that a type error from invalid UTF-8 leaves the
    // prompt without a heading that has no list.
    const std::string json = tools.dump(2);
    prompt.text += "\n\n## Available Tools\n\n";
    appendClientText(prompt, json);
}

}  // namespace ostrel
