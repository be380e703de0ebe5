// Message assemblers: they split the pieces of one chat generation into finished message
// blocks (visible message text, thought text, tool calls) and report a running snapshot
// after the pieces they pull.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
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

// Common steps of one pull: reads the next piece into `lastPiece` (empty after the end),
// empties `delta`, stamps `updatedAtMs` and counts the pull. Returns the source's answer.
bool pullPiece(const PieceSource& nextPiece, AssemblingSnapshot& snapshot);

// Appends a block with the snapshot's role, times and pull count.
void closeFrame(std::vector<ModelMessage>& frames, const AssemblingSnapshot& snapshot,
                std::string_view channel, std::string_view metaType, std::string content);

// When `message` is not empty: sets the snapshot's metaType to "message", closes a
// "message" block with the text and empties `message`.
void closeMessageFrame(std::vector<ModelMessage>& frames, AssemblingSnapshot& snapshot, std::string& message);

// Releases message text for streaming: appends `text` to `pending`, moves the longest
// well-formed UTF-8 prefix into `delta` (appended) and keeps only a trailing incomplete
// sequence that later bytes can still complete. Bytes that can never become well-formed
// are released as U+FFFD, so that every delta is well-formed and nothing is held forever.
void appendUtf8Delta(std::string& pending, std::string_view text, std::string& delta);

}  // namespace ostrel
