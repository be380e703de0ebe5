// Chat prompt renderers: a conversation, tool definitions and a thinking level become the
// prompt text of one model family. Renderers are stateless and chosen by family key.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "server/engines/NuvikLLMPrompt.h"
#include "server/foundation/Json.h"

namespace ostrel {

struct RenderOptions {
    int32_t thinkLevel = 1;          // 0 off, 1 the model's normal behaviour, 2 high (clamped when compared)
    Json tools = Json::array();      // tool definitions; used only when a non-empty array
    bool noThinking = false;         // render as with thinking off
    // Rendering stops with NuvikException 2 once client text would take the prompt past this
    // many bytes (RenderedPrompt::textLimit); see PromptBudget.h.
    size_t maxTextBytes = static_cast<size_t>(-1);
};

// A renderer that records where the client's text lies (roles, message texts, tool
// definitions) lets the engine keep control-token texts in that text as plain text:
//   - override renderPrompt, build the prompt in a RenderedPrompt, append the template's own
//     text to `text` directly and every client-supplied text with appendClientText (tool lists
//     with the RenderedPrompt form of toolsSection);
//   - implement renderMessages as `return renderPrompt(messages, options).text;`.
// A renderer that only implements renderMessages records no client ranges: its whole prompt
// is parsed for control tokens.
class LLMChatPromptRenderer {
public:
    virtual ~LLMChatPromptRenderer();
    // The prompt text (UTF-8) of the messages. Message data of the wrong JSON type, and
    // invalid UTF-8 in serialised JSON, raise the JSON library's type error.
    virtual std::string renderMessages(const std::vector<Json>& messages, const RenderOptions& options) const = 0;
    // The same prompt with the byte ranges of the client-supplied text in it, for
    // NuvikEngine::tokenizeRenderedPrompt. By default: renderMessages and no ranges.
    virtual RenderedPrompt renderPrompt(const std::vector<Json>& messages, const RenderOptions& options) const;
};

// Appends client-supplied text to the prompt and records its byte range. Throws NuvikException 2
// when the prompt would grow past its textLimit.
void appendClientText(RenderedPrompt& prompt, std::string_view text);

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
// The same for a RenderedPrompt: the heading is template text, the tools JSON client text.
void toolsSection(RenderedPrompt& prompt, const Json& tools);

}  // namespace ostrel
