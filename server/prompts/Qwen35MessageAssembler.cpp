/*
 * Hands both calls to one assembly_ built with this dialect, so what priming sets up is there for
 * assemble; both flags are the reverse of kQwen3Dialect's.
 */
#include "server/prompts/Qwen35MessageAssembler.h"

namespace ostrel {
namespace {

const ChatMlDialect kQwen35Dialect{"[Qwen35Assembler]", false, true};

}  // namespace

Qwen35MessageAssembler::Qwen35MessageAssembler() : assembly_(kQwen35Dialect) {}

std::vector<ModelMessage> Qwen35MessageAssembler::assemble(PieceSource nextPiece, SnapshotCallback onSnapshot) {
    return assembly_.run(nextPiece, onSnapshot);
}

void Qwen35MessageAssembler::primeFromRawPrompt(const std::string& rawPrompt) {
    assembly_.prime(rawPrompt);
}

}  // namespace ostrel
