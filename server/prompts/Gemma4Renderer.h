// Turn prompts of the Gemma 4 family: "<|turn>role\n" + text + "<turn|>\n" per message, the
// assistant called "model", one leading system turn for the instructions, the tool list and
// the thinking switch, and an open model turn that, with thinking on, opens the thought
// channel. Earlier answers are replayed without their thought channels. The message texts and
// the tool list are recorded as client text; the turn markers and turn roles are the template's.
#pragma once

#include <string>
#include <string_view>

#include "server/prompts/LLMChatPromptRenderer.h"

namespace ostrel {

class Gemma4Renderer : public LLMChatPromptRenderer {
public:
    std::string renderMessages(const std::vector<Json>& messages, const RenderOptions& options) const override;
    RenderedPrompt renderPrompt(const std::vector<Json>& messages, const RenderOptions& options) const override;
};

// The text without its thought channels: "<|channel>" opens a thought that runs to the next
// "<channel|>" or to the end; what remains is joined and trimmed.
std::string stripThoughtChannels(std::string_view text);

}  // namespace ostrel
