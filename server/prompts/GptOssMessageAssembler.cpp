/*
 * Reads a stream that alternates between header and content, tracked by inContent_, and turns its
 * messages into blocks. Header pieces gather in header_ until the message marker, where readHeader
 * derives the channel and kind; content pieces then gather in content_, and raw_ keeps both with
 * their markers. flush has to run before reset, which wipes all of that. primeFromRawPrompt
 * chooses the starting mode and so belongs before assemble.
 */
#include "server/prompts/GptOssMessageAssembler.h"

#include <string_view>

namespace ostrel {
namespace {

constexpr std::string_view kStart = "<|start|>";
constexpr std::string_view kMessage = "<|message|>";
constexpr std::string_view kEnd = "<|end|>";
constexpr std::string_view kChannel = "<|channel|>";
constexpr std::string_view kAssistantHeader = "<|start|>assistant";

// The block kind of a message by its channel and whether its header names a recipient.
std::string kindOf(const std::string& channel, bool hasRecipient) {
    // A recipient makes a tool call only on "commentary" or without a channel; "analysis" with a
    // recipient is still thought.
    if (channel == "final") return "message";
    if (channel == "commentary") return hasRecipient ? "tool_call" : "message";
    if (!channel.empty()) return "thought";
    return hasRecipient ? "tool_call" : "thought";
}

}  // namespace

void GptOssMessageAssembler::primeFromRawPrompt(const std::string& rawPrompt) {
    if (std::string_view(rawPrompt).ends_with(kAssistantHeader)) {
        inContent_ = false;
        header_ = "assistant";
        // The prompt already holds the start marker and role, so they never arrive as pieces.
        // Without this, the raw text of a first tool call would lack its beginning.
        raw_ = kAssistantHeader;
    } else {
        // headerRead_ stays false here, so flush frames nothing for an empty answer and finish
        // supplies the empty block.
        inContent_ = true;
        channel_ = "final";
        kind_ = "message";
    }
}

void GptOssMessageAssembler::readHeader() {
    channel_.clear();
    const size_t at = header_.find(kChannel);
    if (at != std::string::npos) {
        const size_t from = at + kChannel.size();
        // The name stops at whitespace or at the next marker's "<": "<|channel|>commentary
        // to=functions.f" gives "commentary".
        const size_t to = header_.find_first_of(" <\t\n", from);
        channel_ = header_.substr(from, to == std::string::npos ? std::string::npos : to - from);
    }
    // The whole header is searched, so the recipient may stand before or after the channel.
    kind_ = kindOf(channel_, header_.find("to=") != std::string::npos);
    headerRead_ = true;
}

// Closes the current message as a block. A message whose header was read is framed even
// when its content is empty, so that a tool call without arguments is not lost.
void GptOssMessageAssembler::flush(std::vector<ModelMessage>& frames, AssemblingSnapshot& s) {
    if (!inContent_ || (content_.empty() && !headerRead_)) return;
    s.metaType = kind_;
    if (kind_ == "tool_call") {
        // A call is framed with its raw text because the recipient stands only in the header;
        // content_ holds just the arguments.
        closeFrame(frames, s, channel_, "tool_call", raw_);
    } else {
        closeFrame(frames, s, channel_.empty() ? std::string("message") : channel_, kind_, content_);
    }
}

void GptOssMessageAssembler::reset() {
    inContent_ = false;
    headerRead_ = false;
    header_.clear();
    raw_.clear();
    content_.clear();
    channel_.clear();
    pending_.clear();
    kind_ = "message";
}

std::vector<ModelMessage> GptOssMessageAssembler::assemble(PieceSource nextPiece, SnapshotCallback onSnapshot) {
    AssemblingSnapshot s;
    s.phase = inContent_ ? 2 : 1;
    s.metaType = inContent_ ? kind_ : "unknown";
    std::vector<ModelMessage> frames;
    while (pullPiece(nextPiece, s)) {
        const std::string& piece = s.lastPiece;
        // The end marker is not added to raw_, so a framed call stops after its arguments. finish
        // sends the closing snapshot.
        if (piece == "<|return|>" || piece == "<|call|>") break;
        if (piece == kStart) {
            // A start marker also closes content that had no "<|end|>", so that text is still
            // framed.
            flush(frames, s);
            reset();
            raw_ = kStart;
            s.phase = 1;
            s.metaType = "unknown";
            onSnapshot(s);
        } else if (piece == kMessage && !inContent_) {
            // Inside content the same marker misses this branch and is kept as ordinary text.
            raw_ += piece;
            readHeader();
            inContent_ = true;
            s.phase = 2;
            s.metaType = "unknown";
            s.role = "assistant";
            onSnapshot(s);
            // The marker's own snapshot goes out as "unknown"; the kind applies from the next
            // piece on.
            s.metaType = kind_;
        } else if (piece == kEnd) {
            s.metaType = "unknown";
            onSnapshot(s);
            flush(frames, s);
            reset();
            s.phase = 1;
        } else if (inContent_) {
            content_ += piece;
            raw_ += piece;
            s.metaType = kind_;
            // Thought and call text never reach the delta.
            if (kind_ == "message") appendUtf8Delta(pending_, piece, s.delta);
            onSnapshot(s);
        } else {
            header_ += piece;
            raw_ += piece;
            s.metaType = "unknown";
            onSnapshot(s);
        }
    }
    finish(frames, s, onSnapshot);
    return frames;
}

void GptOssMessageAssembler::finish(std::vector<ModelMessage>& frames, AssemblingSnapshot& s,
                                    const SnapshotCallback& onSnapshot) {
    s.metaType = "unknown";
    onSnapshot(s);
    flush(frames, s);
    // Guarantees the caller at least one block, even when no piece came at all.
    if (frames.empty()) {
        s.metaType = "message";
        closeFrame(frames, s, "message", "message", std::string());
    }
}

}  // namespace ostrel
