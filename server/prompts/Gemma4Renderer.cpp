/*
 * Builds the prompt front to back: an optional system turn, one turn for each remaining message
 * and an open model turn. Markers and roles are added straight to prompt.text, while message texts
 * go through appendClientText. The tool list is first built in a RenderedPrompt of its own, so its
 * spans have to be shifted when it is copied over. renderMessages returns the same text without
 * the spans.
 */
#include "server/prompts/Gemma4Renderer.h"

#include <algorithm>

#include "server/foundation/Json.h"
#include "server/foundation/Text.h"

namespace ostrel {
namespace {

constexpr std::string_view kTurnOpen = "<|turn>";
constexpr std::string_view kTurnClose = "<turn|>\n";
constexpr std::string_view kChannelOpen = "<|channel>";
constexpr std::string_view kChannelClose = "<channel|>";

// A turn of the client's text under one of the template's roles.
void appendTurn(RenderedPrompt& prompt, std::string_view role, std::string_view text) {
    prompt.text += kTurnOpen;
    prompt.text += role;
    prompt.text += '\n';
    appendClientText(prompt, text);
    prompt.text += kTurnClose;
}

bool isInstructionRole(const std::string& role) {
    return role == "system" || role == "developer";
}

// The tool list of the system turn. The system text is trimmed with the list appended, so a
// list that opens the text loses the section's leading line breaks (its end, the JSON's
// closing bracket, is never whitespace).
void appendToolList(RenderedPrompt& prompt, const Json& tools, bool opensText) {
    RenderedPrompt section;
    toolsSection(section, tools);
    // find_first_not_of returns npos for a section of whitespace alone; capped at the size, the
    // append below copies nothing instead of throwing.
    const size_t skip = opensText ? std::min(section.text.find_first_not_of(" \t\r\n"), section.text.size()) : 0;
    const size_t base = prompt.text.size();
    prompt.text.append(section.text, skip);
    for (const TextSpan& span : section.clientSpans) {
        if (span.offset < skip) continue;  // the skipped part is the heading, never client text
        // Span offsets count from the start of the section. With base 20 and skip 2, a span at
        // offset 10 lands at 28.
        prompt.clientSpans.push_back({base + span.offset - skip, span.length});
    }
}

}  // namespace

// Cuts the text at each closer and keeps what stands before the first opener of each part:
// "A<|channel>t<channel|>B" gives "A" and "B", joined to "AB". A closer without an opener is
// removed, but the text before it stays.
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

RenderedPrompt Gemma4Renderer::renderPrompt(const std::vector<Json>& messages, const RenderOptions& options) const {
    // noThinking wins over any thinkLevel.
    const bool thinking = !options.noThinking && options.thinkLevel >= 1;
    const bool hasTools = options.tools.is_array() && !options.tools.empty();

    std::string systemText;
    bool hasSystem = false;
    size_t first = 0;
    // Only the first message can supply the text of the leading system turn; later instruction
    // messages get system turns of their own at their place in the conversation.
    if (!messages.empty() && isInstructionRole(messages.front().value("role", std::string()))) {
        systemText = trimWhitespace(messageContentText(messages.front()));
        hasSystem = true;
        first = 1;
    }

    RenderedPrompt prompt;
    prompt.textLimit = options.maxTextBytes;
    // hasSystem is enough by itself, so an instruction message with blank text still produces a
    // system turn.
    if (thinking || hasSystem || hasTools) {
        prompt.text += kTurnOpen;
        prompt.text += "system\n";
        if (thinking) prompt.text += "<|think|>\n";
        appendClientText(prompt, systemText);
        if (hasTools) appendToolList(prompt, options.tools, systemText.empty());
        prompt.text += kTurnClose;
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
            // Every role that is not handled above, a tool's included, is written as a user turn,
            // as is a message without a role.
            appendTurn(prompt, "user", trimWhitespace(text));
        }
    }
    prompt.text += kTurnOpen;
    prompt.text += "model\n";
    // Gemma4MessageAssembler::primeFromRawPrompt looks for exactly this ending to start in thought
    // mode, so the two must change together.
    if (thinking) prompt.text += "<|channel>thought\n";
    return prompt;
}

std::string Gemma4Renderer::renderMessages(const std::vector<Json>& messages, const RenderOptions& options) const {
    return renderPrompt(messages, options).text;
}

}  // namespace ostrel
