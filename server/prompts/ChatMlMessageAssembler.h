// The assembler of ChatML model output; the Qwen3 and Qwen35 assemblers are its two dialects.
// Its whole-piece grammar: "<think>"/"</think>" delimit a thought, "<tool_call>"/"</tool_call>"
// a tool call, and "<|im_end|>" or "<|im_start|>" end the answer. A marker counts only when a
// piece is exactly its text.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "server/prompts/ModelMessageAssembler.h"

namespace ostrel {

// What tells the two dialects apart.
struct ChatMlDialect {
    const char* logTag;          // "[Qwen3Assembler]" or "[Qwen35Assembler]"
    bool keepsUnfinishedBlock;   // an open thought or tool call at the end becomes a block
    bool logsToolCalls;          // "</tool_call>" logs the call text at level 6
};

enum class ChatMlMarker { None, Stop, ThinkOpen, ThinkClose, ToolOpen, ToolClose };

// Which marker the piece is, compared as a whole.
ChatMlMarker chatMlMarker(std::string_view piece);

// True when the prompt, without trailing spaces, tabs, CR and LF, ends with "<think>".
bool promptEndsInOpenThought(std::string_view rawPrompt);

class ChatMlMessageAssembler : public ModelMessageAssembler {
public:
    explicit ChatMlMessageAssembler(const ChatMlDialect& dialect) : dialect_(dialect) {}

    std::vector<ModelMessage> assemble(PieceSource nextPiece, SnapshotCallback onSnapshot) override;
    // Starts in thought mode when the prompt ends with an opened "<think>".
    void primeFromRawPrompt(const std::string& rawPrompt) override;

private:
    void finish(std::vector<ModelMessage>& frames, AssemblingSnapshot& snapshot, std::string& message,
                const SnapshotCallback& onSnapshot);

    ChatMlDialect dialect_;
    std::string thought_;  // text of the open thought or tool call
    std::string pending_;  // bytes held back by appendUtf8Delta
    std::string startMode_ = "message";
};

}  // namespace ostrel
