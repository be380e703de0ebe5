/*
 * Joins the message texts into one prompt, taking only the text limit from the options; the line
 * feeds bypass appendClientText, since they are not the client's.
 */
#include "server/prompts/RawRenderer.h"

namespace ostrel {

RenderedPrompt RawRenderer::renderPrompt(const std::vector<Json>& messages, const RenderOptions& options) const {
    RenderedPrompt prompt;
    prompt.textLimit = options.maxTextBytes;
    for (const Json& message : messages) {
        appendClientText(prompt, messageContentText(message));
        prompt.text += '\n';
    }
    return prompt;
}

std::string RawRenderer::renderMessages(const std::vector<Json>& messages, const RenderOptions& options) const {
    return renderPrompt(messages, options).text;
}

}  // namespace ostrel
