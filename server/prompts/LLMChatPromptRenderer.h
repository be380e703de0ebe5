// Chat prompt renderers: a conversation, tool definitions and a thinking level become the
// prompt text of one model family. Renderers are stateless and chosen by family key.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "server/foundation/Json.h"

namespace ostrel {

struct RenderOptions {
    int32_t thinkLevel = 1;          // 0 off, 1 the model's normal behaviour, 2 high (clamped when compared)
    Json tools = Json::array();      // tool definitions; used only when a non-empty array
    bool noThinking = false;         // render as with thinking off
};

class LLMChatPromptRenderer {
public:
    virtual ~LLMChatPromptRenderer();
    // The prompt text (UTF-8) of the messages. Message data of the wrong JSON type, and
    // invalid UTF-8 in serialised JSON, raise the JSON library's type error.
    virtual std::string renderMessages(const std::vector<Json>& messages, const RenderOptions& options) const = 0;
};

// The renderer of a family key (compared byte for byte): "qwen3", "qwen35", "default", ...;
// any other key gets the plain-text renderer and a level-2 warning. Never fails.
std::unique_ptr<LLMChatPromptRenderer> createChatPromptRenderer(const std::string& key);

// A message's content as text: a string as it is; of an array of parts, the texts of
// "text" parts, the result texts of "tool_result" parts and the compact JSON
// {"arguments":...,"name":...} of "tool_use" parts, joined without separator.
// Anything else is empty text.
std::string messageContentText(const Json& message);

// Appends "\n\n## Available Tools\n\n" and the tools as JSON indented by 2 when `tools`
// is a non-empty array; otherwise leaves `text` as it is.
void toolsSection(std::string& text, const Json& tools);

}  // namespace ostrel
