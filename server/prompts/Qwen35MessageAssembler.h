// Assembler of Qwen3.5 output (key "qwen35"): the Qwen3 grammar, except that tool calls
// are logged and an open thought or tool call at the end of generation is dropped.
#pragma once

#include "server/prompts/ChatMlMessageAssembler.h"

namespace ostrel {

class Qwen35MessageAssembler final : public ChatMlMessageAssembler {
public:
    Qwen35MessageAssembler()
        : ChatMlMessageAssembler(
              {.logTag = "[Qwen35Assembler]", .keepsUnfinishedBlock = false, .logsToolCalls = true}) {}
};

}  // namespace ostrel
