// Harmony prompts of the gpt-oss family: a fixed system message (identity, knowledge
// cutoff, today's date, reasoning level, channel rules), a developer message with the
// client's instructions and the tool namespace, and one "<|start|>header<|message|>text"
// message per turn. Earlier tool calls are replayed on the commentary channel and end with
// "<|call|>"; tool results come from "functions.<name>" to the assistant. Message texts,
// thinking, tool names, arguments, results and the tools' declarations are recorded as client
// text; the markers, roles and channels are the template's.
#pragma once

#include <ctime>
#include <functional>
#include <string>
#include <string_view>

#include "server/prompts/LLMChatPromptRenderer.h"

namespace ostrel {

// "low" for 0 or less, "medium" for 1, "high" for 2 or more.
std::string_view reasoningLevelName(int32_t level);

// Today's date in the local time zone, "%Y-%m-%d".
std::string localDate();
// The local date of a point in time, "%Y-%m-%d".
std::string localDateOf(std::time_t when);

// A message's chain of thought: its "thinking" string, else the "thinking" of its first
// content part of type "thinking", else empty.
std::string thinkingText(const Json& message);

// The tool call that an assistant message carries.
struct ToolCall {
    std::string name;
    std::string arguments;  // argument text, spaced JSON
    std::string raw;        // the whole call message as the assembler read it, when that is all there is
};

// True when the message carries a tool call ("tool_calls", or a "tool_use" content part);
// fills `call` from the first one.
bool extractToolCall(const Json& message, ToolCall& call);

// The argument text of a call: "{}" for null, a JSON string parsed and respaced (kept as it
// is when it does not parse), any other value as spaced JSON.
std::string toolArgumentsText(const Json& arguments);

// The tool name after "to=functions." up to a space, "<", tab or line feed; empty without it.
std::string parseToolRecipient(std::string_view rawCall);

class GptOssRenderer : public LLMChatPromptRenderer {
public:
    // Gives the "Current date" of the system message.
    using DateSource = std::function<std::string()>;

    GptOssRenderer();
    explicit GptOssRenderer(DateSource today);

    std::string renderMessages(const std::vector<Json>& messages, const RenderOptions& options) const override;
    RenderedPrompt renderPrompt(const std::vector<Json>& messages, const RenderOptions& options) const override;

private:
    DateSource today_;
};

}  // namespace ostrel
