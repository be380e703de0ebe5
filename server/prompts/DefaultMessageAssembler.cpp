/*
 * Pulls pieces until the source ends, sending a snapshot for each and one more at the end, then
 * frames the collected text as one block.
 */
#include "server/prompts/DefaultMessageAssembler.h"

#include <utility>

namespace ostrel {

std::vector<ModelMessage> DefaultMessageAssembler::assemble(PieceSource nextPiece, SnapshotCallback onSnapshot) {
    AssemblingSnapshot snapshot;
    std::vector<ModelMessage> frames;
    while (pullPiece(nextPiece, snapshot)) {
        appendUtf8Delta(pending_, snapshot.lastPiece, snapshot.delta);
        content_ += snapshot.lastPiece;
        onSnapshot(snapshot);
    }
    onSnapshot(snapshot);
    closeFrame(frames, snapshot, "message", snapshot.metaType, std::move(content_));
    // A moved-from string has an unspecified value; clearing it makes it empty.
    content_.clear();
    return frames;
}

}  // namespace ostrel
