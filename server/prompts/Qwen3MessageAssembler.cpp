/*
 * Binds the Qwen3 dialect at construction and passes priming and assembling on to the same
 * ChatMlAssembly, so state left by primeFromRawPrompt carries into the assemble that follows.
 */
#include "server/prompts/Qwen3MessageAssembler.h"

namespace ostrel {
namespace {

const ChatMlDialect kQwen3Dialect{"[Qwen3Assembler]", true, false};

}  // namespace

Qwen3MessageAssembler::Qwen3MessageAssembler() : assembly_(kQwen3Dialect) {}

std::vector<ModelMessage> Qwen3MessageAssembler::assemble(PieceSource nextPiece, SnapshotCallback onSnapshot) {
    return assembly_.run(nextPiece, onSnapshot);
}

void Qwen3MessageAssembler::primeFromRawPrompt(const std::string& rawPrompt) {
    assembly_.prime(rawPrompt);
}

}  // namespace ostrel
