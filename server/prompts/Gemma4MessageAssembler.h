// Assembler of Gemma 4 output (key "gemma4"). "<|channel>" opens a channel whose name ends
// at the first line feed; every named channel is thought and "<channel|>" closes it;
// "<|tool_call>" and "<tool_call|>" enclose a tool call; "<turn|>", "<|turn>" and
// "<|tool_response>" end the answer. Markers count only as whole pieces.
#pragma once

#include <string>
#include <vector>

#include "server/prompts/ModelMessageAssembler.h"

namespace ostrel {

class Gemma4MessageAssembler : public ModelMessageAssembler {
public:
    std::vector<ModelMessage> assemble(PieceSource nextPiece, SnapshotCallback onSnapshot) override;
    // Starts in thought mode when the prompt ends with an opened thought channel
    // ("<|channel>thought" and optional whitespace).
    void primeFromRawPrompt(const std::string& rawPrompt) override;

private:
    void readChannelName(AssemblingSnapshot& snapshot);
    void closeUnopenedChannel(std::vector<ModelMessage>& frames, AssemblingSnapshot& snapshot);
    void finish(std::vector<ModelMessage>& frames, AssemblingSnapshot& snapshot, const SnapshotCallback& onSnapshot,
                bool stopToken);

    std::string channel_;   // text of the open thought channel or tool call
    std::string message_;   // visible text not yet closed into a block
    std::string pending_;   // bytes held back by appendUtf8Delta
    std::string startMode_ = "message";
    bool awaitingName_ = false;  // between "<|channel>" and the end of its name
    std::string name_;           // the channel name read so far
};

}  // namespace ostrel
