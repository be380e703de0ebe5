// The assembler that knows no grammar: every piece is message text, special-token text
// included, and the assembly ends with exactly one "message" block.
#pragma once

#include <string>
#include <vector>

#include "server/prompts/ModelMessageAssembler.h"

namespace ostrel {

class DefaultMessageAssembler : public ModelMessageAssembler {
public:
    std::vector<ModelMessage> assemble(PieceSource nextPiece, SnapshotCallback onSnapshot) override;

private:
    std::string content_;
    std::string pending_;
};

}  // namespace ostrel
