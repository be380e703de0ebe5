// The whole-piece grammar of ChatML model output, shared by the Qwen3 and Qwen35
// assemblers: "<think>"/"</think>" delimit a thought, "<tool_call>"/"</tool_call>" a tool
// call, and "<|im_end|>" or "<|im_start|>" end the answer. A marker counts only when a
// piece is exactly its text.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "server/prompts/ModelMessageAssembler.h"

namespace ostrel {

// What tells the two assemblers apart.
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

class ChatMlAssembly {
public:
    explicit ChatMlAssembly(const ChatMlDialect& dialect) : dialect_(dialect) {}

    void prime(std::string_view rawPrompt);
    std::vector<ModelMessage> run(const PieceSource& nextPiece, const SnapshotCallback& onSnapshot);

private:
    void finish(std::vector<ModelMessage>& frames, AssemblingSnapshot& snapshot, std::string& message,
                const SnapshotCallback& onSnapshot);

    const ChatMlDialect& dialect_;
    std::string thought_;  // text of the open thought or tool call
    std::string pending_;  // bytes held back by appendUtf8Delta
    std::string startMode_ = "message";
};

}  // namespace ostrel
