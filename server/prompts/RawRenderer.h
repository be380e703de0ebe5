// The plain-text prompt: each message's text followed by a line feed. Roles, tools and
// options are ignored.
#pragma once

#include "server/prompts/LLMChatPromptRenderer.h"

namespace ostrel {

class RawRenderer : public LLMChatPromptRenderer {
public:
    std::string renderMessages(const std::vector<Json>& messages, const RenderOptions& options) const override;
    // Every message text is recorded as client text.
    RenderedPrompt renderPrompt(const std::vector<Json>& messages, const RenderOptions& options) const override;
};

}  // namespace ostrel
