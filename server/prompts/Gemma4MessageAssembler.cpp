/*
 * Sorts streamed pieces into message, thought and tool call blocks with a small state machine. The
 * snapshot's metaType is the current mode, channel_ collects the text of an open thought or call
 * and message_ the visible text, while awaitingName_ takes over until a channel's name has been
 * read. primeFromRawPrompt has to run before assemble, because it sets the mode in which assemble
 * starts. A stop token and an exhausted source both lead to finish, which frames what is still
 * open.
 */
#include "server/prompts/Gemma4MessageAssembler.h"

#include <string_view>
#include <utility>

#include "server/foundation/Logger.h"

namespace ostrel {
namespace {

constexpr std::string_view kChannelOpen = "<|channel>";
constexpr std::string_view kChannelClose = "<channel|>";
constexpr std::string_view kToolOpen = "<|tool_call>";
constexpr std::string_view kToolClose = "<tool_call|>";
// A channel name longer than this, without a line feed, counts as thought text.
constexpr size_t kMaxChannelName = 32;

bool isStopToken(std::string_view piece) {
    return piece == "<turn|>" || piece == "<|tool_response>" || piece == "<|turn>";
}

std::string withoutWhitespace(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (c != ' ' && c != '\t' && c != '\n' && c != '\r') out.push_back(c);
    }
    return out;
}

}  // namespace

void Gemma4MessageAssembler::primeFromRawPrompt(const std::string& rawPrompt) {
    // Only the last opener counts. After "<|channel>thought\n" the rest reduces to "thought" and
    // matches; a channel that was closed again leaves "<channel|>" in the rest, so the start mode
    // stays as it is.
    const size_t at = rawPrompt.rfind(kChannelOpen);
    if (at == std::string::npos) return;
    if (withoutWhitespace(std::string_view(rawPrompt).substr(at + kChannelOpen.size())) != "thought") return;
    logLine(LogLevel::Info, "[Gemma4Assembler] rawPrompt 가 열린 생각 채널로 끝남 → thought 모드 시작");
    startMode_ = "thought";
}

std::vector<ModelMessage> Gemma4MessageAssembler::assemble(PieceSource nextPiece, SnapshotCallback onSnapshot) {
    AssemblingSnapshot s;
    s.metaType = startMode_;
    std::vector<ModelMessage> frames;
    while (pullPiece(nextPiece, s)) {
        const std::string& piece = s.lastPiece;
        if (isStopToken(piece)) {
            logLine(LogLevel::Debug, "[Gemma4Assembler] 종료 토큰 감지: %s → 생성 중지", piece.c_str());
            finish(frames, s, onSnapshot, true);
            return frames;
        }
        if (piece == kChannelOpen) {
            // The visible text is framed before the channel opens, which keeps the blocks in
            // stream order.
            closeMessageFrame(frames, s, message_);
            s.metaType = "message";
            channel_.clear();
            awaitingName_ = true;
            name_.clear();
        } else if (piece == kChannelClose) {
            // A channel that closes before its name has ended yields no block: "<|channel>",
            // "thought", "<channel|>" just returns to message mode.
            if (awaitingName_) {
                awaitingName_ = false;
                s.metaType = "message";
            } else if (s.metaType == "thought") {
                closeFrame(frames, s, "thought", "thought", std::move(channel_));
                channel_.clear();
                s.metaType = "message";
            } else {
                closeUnopenedChannel(frames, s);
            }
        } else if (piece == kToolOpen) {
            closeMessageFrame(frames, s, message_);
            s.metaType = "tool_call";
            channel_.clear();
        } else if (piece == kToolClose) {
            s.metaType = "tool_call";
            closeFrame(frames, s, "tool_call", "tool_call", std::move(channel_));
            channel_.clear();
            s.metaType = "message";
        } else if (awaitingName_) {
            readChannelName(s);
        } else if (s.metaType == "thought" || s.metaType == "tool_call") {
            channel_ += piece;
        } else {
            message_ += piece;
            // Only visible text goes into the delta; thought and call pieces are collected in
            // channel_ alone.
            appendUtf8Delta(pending_, piece, s.delta);
        }
        // Marker pieces are reported too, already under the mode they have just set.
        onSnapshot(s);
    }
    finish(frames, s, onSnapshot, false);
    return frames;
}

// A piece while the channel's name is being read: the name ends at its first line feed (the
// rest of the piece is thought text) or, without one, once it would grow past the limit
// (then the whole name is thought text).
void Gemma4MessageAssembler::readChannelName(AssemblingSnapshot& s) {
    const std::string& piece = s.lastPiece;
    const size_t lineFeed = piece.find('\n');
    // The limit counts bytes: with 30 read, a piece of 2 makes 32 and waits for more, while a
    // piece of 3 makes 33 and turns everything into thought text.
    if (lineFeed == std::string::npos && name_.size() + piece.size() <= kMaxChannelName) {
        name_ += piece;
        return;
    }
    awaitingName_ = false;
    s.metaType = "thought";
    if (lineFeed != std::string::npos) {
        // Copies from behind the line feed: "thought\nHi" leaves "Hi". A line feed at the very end
        // gives a start equal to the size, which append accepts and copies nothing.
        channel_.append(piece, lineFeed + 1);
    } else {
        channel_ += name_;
        channel_ += piece;
    }
    name_.clear();
}

// "<channel|>" without an opening marker: the message text so far (already streamed) was
// the model's thought, so its block is one.
void Gemma4MessageAssembler::closeUnopenedChannel(std::vector<ModelMessage>& frames, AssemblingSnapshot& s) {
    logLine(LogLevel::Warn, "[Gemma4Assembler] 여는 <|channel> 없이 <channel|> 수신 — 이전 message(이미 스트리밍됨)를 thought 로 재분류");
    std::string text = std::move(message_);
    message_.clear();
    // The held-back bytes belong to the text that now becomes a thought; kept, they would run into
    // the next message's delta.
    pending_.clear();
    if (!text.empty()) {
        s.metaType = "thought";
        closeFrame(frames, s, "thought", "thought", std::move(text));
    }
    s.metaType = "message";
}

// Sends the last snapshot before any leftover text is framed, then resets the name state. A
// channel name that was still being read is dropped without a block.
void Gemma4MessageAssembler::finish(std::vector<ModelMessage>& frames, AssemblingSnapshot& s,
                                    const SnapshotCallback& onSnapshot, bool stopToken) {
    if (stopToken && s.metaType == "thought") {
        // The stop token is no thinking text: report it outside the thought.
        s.metaType = "message";
        onSnapshot(s);
        // The mode is put back because the code below uses it to choose the kind of the leftover
        // block.
        s.metaType = "thought";
    } else {
        onSnapshot(s);
    }
    if (!channel_.empty()) {
        logLine(LogLevel::Debug, "[Gemma4Assembler] %s 프레임 미완성 상태로 종료", s.metaType.c_str());
        if (s.metaType == "thought") {
            closeFrame(frames, s, "thought", "thought", std::move(channel_));
        } else {
            // Text left here outside a thought is an unfinished tool call. It becomes message
            // text, so that half a call is not handed on as a call.
            s.metaType = "message";
            closeFrame(frames, s, "message", "message", std::move(channel_));
        }
        channel_.clear();
    }
    closeMessageFrame(frames, s, message_);
    name_.clear();
    awaitingName_ = false;
}

}  // namespace ostrel
