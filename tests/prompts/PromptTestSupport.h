// Helpers of the prompt-format tests: scripted piece sources, recorded snapshots, the
// streaming handler's reading of snapshots, and a capture of the log.
#pragma once

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "server/foundation/Logger.h"
#include "server/prompts/ModelMessageAssembler.h"

namespace ostrel::test {

// Hands out the given pieces, then ends; counts how often it was asked.
struct ScriptedPieces {
    std::vector<std::string> pieces;
    size_t next = 0;
    int pulls = 0;

    PieceSource source() {
        return [this](std::string& piece) {
            ++pulls;
            piece.clear();
            if (next >= pieces.size()) return false;
            piece = pieces[next++];
            return true;
        };
    }
};

struct SnapshotLog {
    std::vector<AssemblingSnapshot> snapshots;
    SnapshotCallback callback() {
        return [this](const AssemblingSnapshot& s) { snapshots.push_back(s); };
    }
};

// What a client receives from the snapshots: thinking text streamed from the raw piece
// while the metaType is "thought", message text from the delta otherwise.
struct Streamed {
    std::string thinking;
    std::string text;
};

inline Streamed streamedOutput(const std::vector<AssemblingSnapshot>& snapshots) {
    Streamed out;
    for (const AssemblingSnapshot& s : snapshots) {
        if (s.metaType == "thought" && !s.lastPiece.empty()) out.thinking += s.lastPiece;
        else out.text += s.delta;
    }
    return out;
}

struct Assembled {
    std::vector<ModelMessage> frames;
    std::vector<AssemblingSnapshot> snapshots;
    int pulls = 0;
};

inline Assembled assembleAll(ModelMessageAssembler& assembler, std::vector<std::string> pieces) {
    ScriptedPieces script{std::move(pieces)};
    SnapshotLog log;
    Assembled result;
    result.frames = assembler.assemble(script.source(), log.callback());
    result.snapshots = std::move(log.snapshots);
    result.pulls = script.pulls;
    return result;
}

// Sends the log to a temporary file at the given threshold while alive.
class LogCapture {
public:
    explicit LogCapture(int32_t threshold = 9) : file_(std::tmpfile()) {
        if (file_) setLogOutput(file_);
        setLogLevel(threshold);
    }
    ~LogCapture() {
        setLogOutput(stdout);
        setLogLevel(2);
        if (file_) std::fclose(file_);
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::string text() const {
        if (!file_) return {};
        std::fflush(file_);
        std::string out;
        std::rewind(file_);
        char buffer[4096];
        size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, file_)) > 0) out.append(buffer, n);
        std::fseek(file_, 0, SEEK_END);
        return out;
    }
    bool contains(const std::string& needle) const { return text().find(needle) != std::string::npos; }

private:
    FILE* file_;
};

}  // namespace ostrel::test
