// Assembler that finds four configurable tags inside the generated text (key
// "buffered_tag"): a tag may arrive split over pieces or among other text. The end of the
// text is held back until a tag that it may start can be seen whole.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "server/prompts/ModelMessageAssembler.h"

namespace ostrel {

struct AssemblerConfig;

class BufferedTagAssembler : public ModelMessageAssembler {
public:
    BufferedTagAssembler(std::string thinkOpen, std::string thinkClose, std::string toolOpen, std::string toolClose);

    // Reports a snapshot for each pull that releases text or handles a tag, and a final one
    // that releases the held-back tail. In thought mode the report's `lastPiece` is the
    // thought text released by that report (never tag text), so that it streams as thinking.
    std::vector<ModelMessage> assemble(PieceSource nextPiece, SnapshotCallback onSnapshot) override;

    // Bytes held back before any text is released: twice the longest tag plus 16.
    uint64_t holdBackLimit() const { return holdBack_; }

private:
    struct Pull;
    bool scanTags(Pull& pull);
    void openBlock(Pull& pull, size_t at, size_t tagLength, const char* mode);
    void closeBlock(Pull& pull, size_t at, size_t tagLength);
    void release(Pull& pull, const std::string& text);
    void finish(Pull& pull);

    std::string thinkOpen_, thinkClose_, toolOpen_, toolClose_;
    std::string scan_;            // received text not yet assigned
    std::string thought_;         // text of the open thought or tool call
    std::string message_;         // visible text not yet closed into a block
    std::string pending_;         // message bytes held back by appendUtf8Delta
    std::string thoughtPending_;  // thought bytes held back the same way
    std::string mode_ = "message";
    size_t longestTag_ = 0;
    uint64_t holdBack_ = 16;
};

// The assembler with the configuration's four tags, or with "<think>", "</think>",
// "<tool_call>" and "</tool_call>" (and a level-2 warning) when there is no configuration.
std::unique_ptr<ModelMessageAssembler> makeBufferedTagAssembler(const AssemblerConfig* config);

}  // namespace ostrel
