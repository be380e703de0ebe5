#include "server/prompts/RawRenderer.h"

namespace ostrel {

std::string RawRenderer::renderMessages(const std::vector<Json>& messages, const RenderOptions&) const {
    std::string prompt;
    for (const Json& message : messages) {
        prompt += messageContentText(message);
        prompt += '\n';
    }
    return prompt;
}

}  // namespace ostrel
