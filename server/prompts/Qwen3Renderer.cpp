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

void appendSystemBlock(std::string& prompt, std::string text, const Json& tools) {
    toolsSection(text, tools);
    prompt += kBlockOpen;
    prompt += "system\n";
    prompt += text;
    prompt += kBlockClose;
}

}  // namespace

std::string Qwen3Renderer::renderMessages(const std::vector<Json>& messages, const RenderOptions& options) const {
    bool hasSystem = false;
    for (const Json& message : messages) {
        if (message.value("role", std::string()) == "system") hasSystem = true;
    }
    std::string prompt;
    if (!hasSystem) appendSystemBlock(prompt, std::string(kDefaultSystem), options.tools);
    for (const Json& message : messages) {
        const std::string role = message.value("role", std::string("user"));
        if (role == "system") {
            appendSystemBlock(prompt, messageContentText(message), options.tools);
            continue;
        }
        prompt += kBlockOpen;
        prompt += role;
        prompt += '\n';
        prompt += messageContentText(message);
        prompt += kBlockClose;
    }
    prompt += kBlockOpen;
    prompt += "assistant\n";
    prompt += thinkingTail(options);
    return prompt;
}

}  // namespace ostrel
