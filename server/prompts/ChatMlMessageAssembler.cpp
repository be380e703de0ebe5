/*
 * Turns the pieces of a ChatML answer into message, thought and tool-call blocks and reports
 * progress as it goes. Each pulled piece is classified by its exact text; a marker closes or opens
 * a block, other text is added to the message or to the open block, as the snapshot's metaType
 * says. Priming from the prompt has to come before assembly, which reads the start mode once.
 * Assembly ends at a stop marker or when the source runs dry, and only the latter goes through
 * finish.
 */
#include "server/prompts/ChatMlMessageAssembler.h"

#include <utility>

#include "server/foundation/Logger.h"

namespace ostrel {

ChatMlMarker chatMlMarker(std::string_view piece) {
    // The length test comes first because front() and back() need a non-empty piece; 7 is the
    // length of the shortest marker.
    if (piece.size() < 7 || piece.front() != '<' || piece.back() != '>') return ChatMlMarker::None;
    switch (piece.size()) {
        case 7:
            if (piece == "<think>") return ChatMlMarker::ThinkOpen;
            break;
        case 8:
            if (piece == "</think>") return ChatMlMarker::ThinkClose;
            break;
        case 10:
            if (piece == "<|im_end|>") return ChatMlMarker::Stop;
            break;
        case 11:
            if (piece == "<tool_call>") return ChatMlMarker::ToolOpen;
            break;
        case 12:
            if (piece == "</tool_call>") return ChatMlMarker::ToolClose;
            if (piece == "<|im_start|>") return ChatMlMarker::Stop;
            break;
        default:
            break;
    }
    return ChatMlMarker::None;
}

bool promptEndsInOpenThought(std::string_view rawPrompt) {
    // "<think>\n" is cut to 7 bytes and matches; "<think>\n\n</think>\n\n" ends in "</think>" and
    // does not.
    size_t end = rawPrompt.size();
    while (end > 0) {
        const char c = rawPrompt[end - 1];
        if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
        --end;
    }
    return rawPrompt.substr(0, end).ends_with("<think>");
}

void ChatMlMessageAssembler::primeFromRawPrompt(const std::string& rawPrompt) {
    if (!promptEndsInOpenThought(rawPrompt)) return;
    logLine(LogLevel::Info, "%s rawPrompt 가 <think> 로 끝남 → thought 모드 시작", dialect_.logTag);
    startMode_ = "thought";
}

std::vector<ModelMessage> ChatMlMessageAssembler::assemble(PieceSource nextPiece, SnapshotCallback onSnapshot) {
    AssemblingSnapshot s;
    s.metaType = startMode_;
    std::vector<ModelMessage> frames;
    std::string message;
    while (pullPiece(nextPiece, s)) {
        switch (chatMlMarker(s.lastPiece)) {
            case ChatMlMarker::Stop:
                logLine(LogLevel::Debug, "%s 종료 토큰 감지: %s → 생성 중지", dialect_.logTag, s.lastPiece.c_str());
                // Changes metaType only if there was message text, so an open thought still shows
                // as "thought" below.
                closeMessageFrame(frames, s, message);
                thought_.clear();
                // The open thought is dropped; reporting the stop token as thought would
                // stream it as thinking text.
                if (s.metaType == "thought") s.metaType = "message";
                s.delta.clear();
                onSnapshot(s);
                return frames;
            case ChatMlMarker::ThinkOpen:
                closeMessageFrame(frames, s, message);
                thought_.clear();
                // The marker itself is reported as message, and the mode switches only afterwards,
                // so that "<think>" does not stream as thinking text.
                s.metaType = "message";
                onSnapshot(s);
                s.metaType = "thought";
                break;
            case ChatMlMarker::ThinkClose:
                closeFrame(frames, s, "thought", "thought", std::move(thought_));
                // A moved-from string has unspecified content, so it is emptied before the next
                // block uses it.
                thought_.clear();
                s.metaType = "message";
                onSnapshot(s);
                break;
            case ChatMlMarker::ToolOpen:
                closeMessageFrame(frames, s, message);
                thought_.clear();
                s.metaType = "tool_call";
                onSnapshot(s);
                break;
            case ChatMlMarker::ToolClose:
                // Logged before the next call moves the text away.
                if (dialect_.logsToolCalls) logLine(LogLevel::Startup, "qwen35:tool_call:%s", thought_.c_str());
                closeFrame(frames, s, "tool_call", "tool_call", std::move(thought_));
                thought_.clear();
                s.metaType = "message";
                onSnapshot(s);
                break;
            case ChatMlMarker::None:
                if (s.metaType == "message") {
                    message += s.lastPiece;
                    // A character split over two pieces adds nothing to delta at first and appears
                    // whole with the second; message takes the raw bytes at once.
                    appendUtf8Delta(pending_, s.lastPiece, s.delta);
                } else {
                    thought_ += s.lastPiece;
                }
                onSnapshot(s);
                break;
        }
    }
    finish(frames, s, message, onSnapshot);
    return frames;
}

void ChatMlMessageAssembler::finish(std::vector<ModelMessage>& frames, AssemblingSnapshot& s, std::string& message,
                                    const SnapshotCallback& onSnapshot) {
    onSnapshot(s);
    if (!thought_.empty()) {
        if (dialect_.keepsUnfinishedBlock) {
            logLine(LogLevel::Debug, "%s EOG — %s 버퍼 미완성, message 로 패키징", dialect_.logTag, s.metaType.c_str());
            // If the source ends after "<tool_call>" and "{", the block has channel "message",
            // metaType "tool_call" and content "{".
            closeFrame(frames, s, "message", s.metaType, std::move(thought_));
        }
        thought_.clear();
    }
    closeMessageFrame(frames, s, message);
}

}  // namespace ostrel
