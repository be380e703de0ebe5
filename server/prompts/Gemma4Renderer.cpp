#include "server/prompts/Gemma4Renderer.h"

#include "server/foundation/Helpers.h"

namespace ostrel {
namespace {

constexpr std::string_view kTurnOpen = "<|turn>";
constexpr std::string_view kTurnClose = "<turn|>\n";
constexpr std::string_view kChannelOpen = "<|channel>";
constexpr std::string_view kChannelClose = "<channel|>";

void appendTurn(std::string& prompt, std::string_view role, std::string_view text) {
    prompt += kTurnOpen;
    prompt += role;
    prompt += '\n';
    prompt += text;
    prompt += kTurnClose;
}

bool isInstructionRole(const std::string& role) {
    return role == "system" || role == "developer";
}

}  // namespace

std::string stripThoughtChannels(std::string_view text) {
    std::string kept;
    size_t start = 0;
    while (true) {
        const size_t close = text.find(kChannelClose, start);
        std::string_view piece = text.substr(start, close == std::string_view::npos ? std::string_view::npos : close - start);
        kept += piece.substr(0, piece.find(kChannelOpen));
        if (close == std::string_view::npos) break;
        start = close + kChannelClose.size();
    }
    return trimWhitespace(kept);
}

std::string Gemma4Renderer::renderMessages(const std::vector<Json>& messages, const RenderOptions& options) const {
    const bool thinking = !options.noThinking && options.thinkLevel >= 1;
    const bool hasTools = options.tools.is_array() && !options.tools.empty();

    std::string systemText;
    bool hasSystem = false;
    size_t first = 0;
    if (!messages.empty() && isInstructionRole(messages.front().value("role", std::string()))) {
        systemText = trimWhitespace(messageContentText(messages.front()));
        hasSystem = true;
        first = 1;
    }
    if (hasTools) {
        toolsSection(systemText, options.tools);
        systemText = trimWhitespace(systemText);
    }

    std::string prompt;
    if (thinking || hasSystem || hasTools) {
        prompt += kTurnOpen;
        prompt += "system\n";
        if (thinking) prompt += "<|think|>\n";
        prompt += systemText;
        prompt += kTurnClose;
    }
    for (size_t i = first; i < messages.size(); ++i) {
        const Json& message = messages[i];
        const std::string role = message.value("role", std::string("user"));
        const std::string text = messageContentText(message);
        if (role == "assistant") {
            appendTurn(prompt, "model", stripThoughtChannels(text));
        } else if (isInstructionRole(role)) {
            appendTurn(prompt, "system", trimWhitespace(text));
        } else {
            appendTurn(prompt, "user", trimWhitespace(text));
        }
    }
    prompt += kTurnOpen;
    prompt += "model\n";
    if (thinking) prompt += "<|channel>thought\n";
    return prompt;
}

}  // namespace ostrel
