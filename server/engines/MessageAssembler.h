// The assembler contract between a chat engine and the message assemblers (implemented in
// server/prompts): an assembler splits the pieces of one chat generation into finished
// message blocks (visible message text, thought text, tool calls) and reports a running
// snapshot after the pieces it pulls. The engine owns the token loop and feeds the
// assembler it is handed; it never creates one.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace ostrel {

// Calendar time in whole seconds since 1970 (UTC), times 1000: the clock of assemblies.
int64_t assemblyClockMs();

// One finished block of an assistant message.
struct ModelMessage {
    std::string role;
    std::string channel;      // "message", "thought" or "tool_call" (gpt-oss: its channel name)
    std::string metaType;     // "message", "thought" or "tool_call"
    std::string contentType;  // always "text/plain"
    std::string content;
    int64_t startedAtMs = 0;  // start of the whole assembly
    int64_t updatedAtMs = 0;  // when the block was closed
    int32_t tokens = 0;       // pulls since the assembly began, counted across blocks
};

// The running state of one assembly, reported after pulled pieces.
struct AssemblingSnapshot {
    int32_t phase = 2;                      // 2 while content is read (gpt-oss: 1 in a header)
    int64_t tokens = 0;                     // pulls so far, the current one and the final one included
    int64_t startedAtMs = assemblyClockMs();
    int64_t updatedAtMs = 0;
    std::string lastPiece;                  // raw piece of the current pull; empty for the final pull
    std::string role = "assistant";
    std::string delta;                      // well-formed message text released by the current pull
    std::string metaType = "message";       // kind of block being read
};

// Fills the text with the next piece and returns true, or returns false once generation
// has ended (the text is then empty).
using PieceSource = std::function<bool(std::string& piece)>;
using SnapshotCallback = std::function<void(const AssemblingSnapshot& snapshot)>;

// Serves one generation: primed once with the rendered prompt, then assembled once.
class ModelMessageAssembler {
public:
    virtual ~ModelMessageAssembler();

    // Pulls pieces until the source ends (or the grammar meets a stop token) and returns the
    // closed blocks in closing order. Exceptions of the callables pass through; an empty
    // callable raises std::bad_function_call when it is first called.
    virtual std::vector<ModelMessage> assemble(PieceSource nextPiece, SnapshotCallback onSnapshot) = 0;

    // Lets an assembler start inside a block that the prompt itself opened. Does nothing
    // unless an assembler says otherwise.
    virtual void primeFromRawPrompt(const std::string& rawPrompt);
};

}  // namespace ostrel
