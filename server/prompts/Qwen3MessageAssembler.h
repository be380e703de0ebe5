// Assembler of Qwen3 output (keys "qwen3" and "qwen30"): thought, tool-call and message
// blocks by whole-piece markers; an open thought or tool call at the end of generation
// becomes a "message" block that keeps its metaType.
#pragma once

#include "server/prompts/ChatMlMessageAssembler.h"

namespace ostrel {

class Qwen3MessageAssembler final : public ChatMlMessageAssembler {
public:
    Qwen3MessageAssembler()
        : ChatMlMessageAssembler(
              {.logTag = "[Qwen3Assembler]", .keepsUnfinishedBlock = true, .logsToolCalls = false}) {}
};

}  // namespace ostrel
