// Assembler of Qwen3.5 output (key "qwen35"): the Qwen3 grammar, except that tool calls
// are logged and an open thought or tool call at the end of generation is dropped.
#pragma once

#include <string>
#include <vector>

#include "server/prompts/ChatMlAssembly.h"
#include "server/prompts/ModelMessageAssembler.h"

namespace ostrel {

class Qwen35MessageAssembler : public ModelMessageAssembler {
public:
    Qwen35MessageAssembler();

    std::vector<ModelMessage> assemble(PieceSource nextPiece, SnapshotCallback onSnapshot) override;
    // Starts in thought mode when the prompt ends with an opened "<think>".
    void primeFromRawPrompt(const std::string& rawPrompt) override;

private:
    ChatMlAssembly assembly_;
};

}  // namespace ostrel
