// The steps that the message assemblers share. The assembler contract (ModelMessage,
// AssemblingSnapshot, PieceSource, the abstract ModelMessageAssembler) is the engines'
// (server/engines/MessageAssembler.h); the assemblers here implement it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "server/engines/MessageAssembler.h"

namespace ostrel {

// Common steps of one pull: reads the next piece into `lastPiece` (empty after the end),
// empties `delta`, stamps `updatedAtMs` and counts the pull. Returns the source's answer.
bool pullPiece(const PieceSource& nextPiece, AssemblingSnapshot& snapshot);

// Appends a block with the snapshot's role, times and pull count.
void closeFrame(std::vector<ModelMessage>& frames, const AssemblingSnapshot& snapshot,
                std::string_view channel, std::string_view metaType, std::string content);

// When `message` is not empty: sets the snapshot's metaType to "message", closes a
// "message" block with the text and empties `message`.
void closeMessageFrame(std::vector<ModelMessage>& frames, AssemblingSnapshot& snapshot, std::string& message);

// Releases message text for streaming: appends `text` to `pending`, moves the longest
// well-formed UTF-8 prefix into `delta` (appended) and keeps only a trailing incomplete
// sequence that later bytes can still complete. Bytes that can never become well-formed
// are released as U+FFFD, so that every delta is well-formed and nothing is held forever.
void appendUtf8Delta(std::string& pending, std::string_view text, std::string& delta);

}  // namespace ostrel
