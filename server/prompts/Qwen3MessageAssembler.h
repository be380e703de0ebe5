// Assembler of Qwen3 output (keys "qwen3" and "qwen30"): thought, tool-call and message
// blocks by whole-piece markers; an open thought or tool call at the end of generation
// becomes a "message" block that keeps its metaType.
#pragma once

#include <string>
#include <vector>

#include "server/prompts/ChatMlAssembly.h"
#include "server/prompts/ModelMessageAssembler.h"

namespace ostrel {

class Qwen3MessageAssembler : public ModelMessageAssembler {
public:
    Qwen3MessageAssembler();

    std::vector<ModelMessage> assemble(PieceSource nextPiece, SnapshotCallback onSnapshot) override;
    // Starts in thought mode when the prompt ends with an opened "<think>".
    void primeFromRawPrompt(const std::string& rawPrompt) override;

private:
    ChatMlAssembly assembly_;
};

}  // namespace ostrel
