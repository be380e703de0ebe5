#include "server/prompts/BufferedTagAssembler.h"

#include <algorithm>
#include <utility>

#include "server/engines/ModelConfig.h"
#include "server/foundation/Logger.h"

namespace ostrel {

// The state of one assembly while a pull is handled.
struct BufferedTagAssembler::Pull {
    std::vector<ModelMessage>& frames;
    AssemblingSnapshot& snapshot;
    const SnapshotCallback& onSnapshot;
    std::string piece;    // the raw piece of this pull
    std::string thought;  // thought text released since the last report

    // Reports the snapshot; in thought mode `lastPiece` carries the released thought text.
    void report() {
        snapshot.lastPiece = snapshot.metaType == "thought" ? std::move(thought) : piece;
        thought.clear();
        onSnapshot(snapshot);
    }
};

BufferedTagAssembler::BufferedTagAssembler(std::string thinkOpen, std::string thinkClose, std::string toolOpen,
                                           std::string toolClose)
    : thinkOpen_(std::move(thinkOpen)),
      thinkClose_(std::move(thinkClose)),
      toolOpen_(std::move(toolOpen)),
      toolClose_(std::move(toolClose)) {
    longestTag_ = std::max({thinkOpen_.size(), thinkClose_.size(), toolOpen_.size(), toolClose_.size()});
    holdBack_ = 2 * static_cast<uint64_t>(longestTag_) + 16;
}

std::vector<ModelMessage> BufferedTagAssembler::assemble(PieceSource nextPiece, SnapshotCallback onSnapshot) {
    AssemblingSnapshot s;
    s.metaType = mode_;
    std::vector<ModelMessage> frames;
    while (pullPiece(nextPiece, s)) {
        Pull pull{frames, s, onSnapshot, s.lastPiece, {}};
        scan_ += pull.piece;
        if (scanTags(pull)) continue;
        if (scan_.size() <= holdBack_) continue;
        const size_t cut = scan_.size() - longestTag_;
        const std::string text = scan_.substr(0, cut);
        scan_.erase(0, cut);
        release(pull, text);
        s.metaType = mode_;
        pull.report();
    }
    Pull pull{frames, s, onSnapshot, std::string(), {}};
    finish(pull);
    return frames;
}

// Handles every tag of the current mode in the order of their positions in the scan
// buffer, so the earliest tag wins; a tag of another mode is ordinary text. Returns true
// when at least one tag was handled.
bool BufferedTagAssembler::scanTags(Pull& pull) {
    bool handled = false;
    while (true) {
        struct Candidate {
            const std::string* tag;
            const char* opens;  // the mode an opening tag starts; null for a closing tag
        };
        std::vector<Candidate> candidates;
        if (mode_ == "message") {
            candidates = {{&thinkOpen_, "thought"}, {&toolOpen_, "tool_call"}};
        } else if (mode_ == "thought") {
            candidates = {{&thinkClose_, nullptr}};
        } else {
            candidates = {{&toolClose_, nullptr}};
        }
        size_t bestAt = std::string::npos;
        const Candidate* best = nullptr;
        for (const Candidate& candidate : candidates) {
            if (candidate.tag->empty()) continue;
            const size_t at = scan_.find(*candidate.tag);
            if (at == std::string::npos) continue;
            // At the same position the longer tag is the more specific one.
            if (at < bestAt || (at == bestAt && candidate.tag->size() > best->tag->size())) {
                bestAt = at;
                best = &candidate;
            }
        }
        if (best == nullptr) return handled;
        if (best->opens != nullptr) {
            openBlock(pull, bestAt, best->tag->size(), best->opens);
        } else {
            closeBlock(pull, bestAt, best->tag->size());
        }
        handled = true;
    }
}

void BufferedTagAssembler::openBlock(Pull& pull, size_t at, size_t tagLength, const char* mode) {
    AssemblingSnapshot& s = pull.snapshot;
    if (at > 0) {
        const std::string before = scan_.substr(0, at);
        message_ += before;
        appendUtf8Delta(pending_, before, s.delta);
        s.metaType = "message";
        pull.report();
    }
    closeMessageFrame(pull.frames, s, message_);
    mode_ = mode;
    thought_.clear();
    thoughtPending_.clear();
    scan_.erase(0, at + tagLength);
    s.metaType = mode_;
    s.delta.clear();
    pull.report();
}

void BufferedTagAssembler::closeBlock(Pull& pull, size_t at, size_t tagLength) {
    AssemblingSnapshot& s = pull.snapshot;
    const std::string before = scan_.substr(0, at);
    thought_ += before;
    if (mode_ == "thought") {
        appendUtf8Delta(thoughtPending_, before, pull.thought);
        if (!pull.thought.empty()) {
            s.metaType = "thought";
            pull.report();
        }
    }
    s.metaType = mode_;
    closeFrame(pull.frames, s, mode_, mode_, std::move(thought_));
    thought_.clear();
    thoughtPending_.clear();
    mode_ = "message";
    scan_.erase(0, at + tagLength);
    s.metaType = "message";
    s.delta.clear();
    pull.report();
}

// Assigns released text to the current mode: message text is streamed as `delta`, thought
// text as the report's thinking text, tool-call text not at all.
void BufferedTagAssembler::release(Pull& pull, const std::string& text) {
    if (mode_ == "message") {
        message_ += text;
        appendUtf8Delta(pending_, text, pull.snapshot.delta);
        return;
    }
    thought_ += text;
    if (mode_ == "thought") appendUtf8Delta(thoughtPending_, text, pull.thought);
}

// The held-back tail is released with the final report, then the open block is closed.
void BufferedTagAssembler::finish(Pull& pull) {
    AssemblingSnapshot& s = pull.snapshot;
    const std::string tail = std::move(scan_);
    scan_.clear();
    release(pull, tail);
    s.metaType = mode_;
    pull.report();
    if (mode_ == "message") {
        closeMessageFrame(pull.frames, s, message_);
    } else {
        closeFrame(pull.frames, s, mode_, mode_, std::move(thought_));
        thought_.clear();
    }
}

std::unique_ptr<ModelMessageAssembler> makeBufferedTagAssembler(const AssemblerConfig* config) {
    if (config == nullptr) {
        logLine(LogLevel::Warn, "[Assembler] buffered_tag: config 없음, 기본값 사용");
        return std::make_unique<BufferedTagAssembler>("<think>", "</think>", "<tool_call>", "</tool_call>");
    }
    return std::make_unique<BufferedTagAssembler>(config->thinkOpen, config->thinkClose, config->toolOpen,
                                                  config->toolClose);
}

}  // namespace ostrel
