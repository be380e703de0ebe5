// Assembler of gpt-oss output in the harmony format (key "gpt-oss"). Each message is a
// header, "<|message|>", its content and an end marker ("<|end|>", or "<|return|>" /
// "<|call|>" that end the answer); "<|start|>" begins the next one. The header's channel
// and recipient decide the kind of block: "final" is message text, "commentary" to a
// recipient a tool call, other channels thought. Markers count only as whole pieces.
#pragma once

#include <string>
#include <vector>

#include "server/prompts/ModelMessageAssembler.h"

namespace ostrel {

class GptOssMessageAssembler : public ModelMessageAssembler {
public:
    std::vector<ModelMessage> assemble(PieceSource nextPiece, SnapshotCallback onSnapshot) override;
    // A prompt that ends with "<|start|>assistant" starts in the header of the answer;
    // any other prompt starts in the content of a final answer.
    void primeFromRawPrompt(const std::string& rawPrompt) override;

private:
    void readHeader();
    void flush(std::vector<ModelMessage>& frames, AssemblingSnapshot& snapshot);
    void reset();
    void finish(std::vector<ModelMessage>& frames, AssemblingSnapshot& snapshot, const SnapshotCallback& onSnapshot);

    bool inContent_ = false;   // false while a header is read
    bool headerRead_ = false;  // the current message's header was read in this assembly
    std::string header_;
    std::string raw_;          // the current message from its start marker on, markers included
    std::string content_;
    std::string channel_;
    std::string kind_ = "message";
    std::string pending_;      // bytes held back by appendUtf8Delta
};

}  // namespace ostrel
