// ChatML prompts of the Qwen3 family: one "<|im_start|>role\n...\n<|im_end|>\n" block per
// message, a default system block when the conversation has none, the tool list in every
// system block, and an open assistant block with the thinking tail of the level.
#pragma once

#include "server/prompts/LLMChatPromptRenderer.h"

namespace ostrel {

class Qwen3Renderer : public LLMChatPromptRenderer {
public:
    std::string renderMessages(const std::vector<Json>& messages, const RenderOptions& options) const override;
    // Roles, message texts and the tool list are recorded as client text.
    RenderedPrompt renderPrompt(const std::vector<Json>& messages, const RenderOptions& options) const override;
};

}  // namespace ostrel
