#include "server/prompts/Qwen3Renderer.h"

#include <string_view>

namespace ostrel {
namespace {

constexpr std::string_view kBlockOpen = "<|im_start|>";
constexpr std::string_view kBlockClose = "\n<|im_end|>\n";
constexpr std::string_view kDefaultSystem = "You are a helpful assistant.";

// The tail after the open assistant block: an empty closed thought switches thinking off,
// nothing leaves it to the model, an opened thought starts it.
std::string_view thinkingTail(const RenderOptions& options) {
    if (options.noThinking || options.thinkLevel <= 0) return "<think>\n\n</think>\n\n";
    if (options.thinkLevel == 1) return {};
    return "<think>\n";
}

// A system block; `clientText` says whether the text is the client's or the default one.
void appendSystemBlock(RenderedPrompt& prompt, std::string_view text, bool clientText, const Json& tools) {
    prompt.text += kBlockOpen;
    prompt.text += "system\n";
    if (clientText) {
        appendClientText(prompt, text);
    } else {
        prompt.text += text;
    }
    toolsSection(prompt, tools);
    prompt.text += kBlockClose;
}

}  // namespace

RenderedPrompt Qwen3Renderer::renderPrompt(const std::vector<Json>& messages, const RenderOptions& options) const {
    bool hasSystem = false;
    for (const Json& message : messages) {
        if (message.value("role", std::string()) == "system") hasSystem = true;
    }
    RenderedPrompt prompt;
    prompt.textLimit = options.maxTextBytes;
    if (!hasSystem) appendSystemBlock(prompt, kDefaultSystem, false, options.tools);
    for (const Json& message : messages) {
        const std::string role = message.value("role", std::string("user"));
        if (role == "system") {
            appendSystemBlock(prompt, messageContentText(message), true, options.tools);
            continue;
        }
        prompt.text += kBlockOpen;
        appendClientText(prompt, role);
        prompt.text += '\n';
        appendClientText(prompt, messageContentText(message));
        prompt.text += kBlockClose;
    }
    prompt.text += kBlockOpen;
    prompt.text += "assistant\n";
    prompt.text += thinkingTail(options);
    return prompt;
}

std::string Qwen3Renderer::renderMessages(const std::vector<Json>& messages, const RenderOptions& options) const {
    return renderPrompt(messages, options).text;
}

}  // namespace ostrel
