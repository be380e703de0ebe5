/*
 * Holds the steps of a streaming assembler: pullPiece fetches a piece and resets the delta,
 * appendUtf8Delta releases the text that is complete, and the close functions turn collected text
 * into a finished block. They share the caller's snapshot and pending buffer and keep no state
 * themselves.
 */
#include "server/prompts/ModelMessageAssembler.h"

#include <utility>

#include "server/foundation/Utf8.h"

namespace ostrel {

bool pullPiece(const PieceSource& nextPiece, AssemblingSnapshot& snapshot) {
    snapshot.lastPiece.clear();
    const bool more = nextPiece(snapshot.lastPiece);
    if (!more) snapshot.lastPiece.clear();
    snapshot.delta.clear();
    snapshot.updatedAtMs = assemblyClockMs();
    // The pull that finds the end is counted too: three pieces and the end make 4.
    ++snapshot.tokens;
    return more;
}

void closeFrame(std::vector<ModelMessage>& frames, const AssemblingSnapshot& snapshot,
                std::string_view channel, std::string_view metaType, std::string content) {
    ModelMessage& frame = frames.emplace_back();
    frame.role = snapshot.role;
    frame.channel = channel;
    frame.metaType = metaType;
    frame.contentType = "text/plain";
    frame.content = std::move(content);
    frame.startedAtMs = snapshot.startedAtMs;
    frame.updatedAtMs = snapshot.updatedAtMs;
    frame.tokens = static_cast<int32_t>(snapshot.tokens);
}

void closeMessageFrame(std::vector<ModelMessage>& frames, AssemblingSnapshot& snapshot, std::string& message) {
    if (message.empty()) return;
    snapshot.metaType = "message";
    closeFrame(frames, snapshot, "message", "message", std::move(message));
    // A moved-from string has no guaranteed content, so it is emptied explicitly before reuse.
    message.clear();
}

void appendUtf8Delta(std::string& pending, std::string_view text, std::string& delta) {
    if (pending.empty()) {
        const size_t held = appendWellFormedUtf8(text, delta);
        if (held < text.size()) pending.assign(text.substr(held));
        return;
    }
    // A character split across pieces is joined here: C3 is held back first, then A9 completes it
    // and both bytes move to `delta`.
    pending.append(text);
    const size_t held = appendWellFormedUtf8(pending, delta);
    pending.erase(0, held);
}

}  // namespace ostrel
