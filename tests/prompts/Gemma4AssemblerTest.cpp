/*
 * Feeds scripted token pieces to the Gemma 4 message assembler and checks the finished messages
 * and progress snapshots it gives back. A test passes its pieces to assemble, which sets up a
 * fresh assembler, primes it with a prompt (empty by default) and serves one piece per pull; the
 * results land in an Outcome. The cases cover channel names, thoughts, tool calls, stop markers,
 * input that ends inside a block, and the state taken over from a prompt. The pieces are plain
 * strings, so no model is loaded.
 */
#include "server/prompts/Gemma4MessageAssembler.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server/prompts/AssemblerFactory.h"
#include "server/prompts/Gemma4Renderer.h"

namespace ostrel {
namespace {

// The outcome of one assembly over scripted pieces.
struct Outcome {
    std::vector<ModelMessage> frames;
    std::vector<AssemblingSnapshot> snapshots;
    // Calls of the pull callback, including one that finds no more pieces, so a run that reads all
    // n pieces and then meets the end counts n + 1.
    size_t pulls = 0;

    std::string deltas() const {
        std::string all;
        for (const auto& s : snapshots) all += s.delta;
        return all;
    }
    std::vector<std::string> metaTypes() const {
        std::vector<std::string> all;
        for (const auto& s : snapshots) all.push_back(s.metaType);
        return all;
    }
};

Outcome assemble(ModelMessageAssembler& assembler, const std::vector<std::string>& pieces) {
    Outcome run;
    run.frames = assembler.assemble(
        [&](std::string& piece) {
            piece.clear();
            // The increment happens even when the pieces have run out, which is why the index
            // below is pulls - 1. With two pieces, pulls 1 and 2 deliver and pull 3 returns false
            // with an empty piece.
            if (run.pulls++ >= pieces.size()) return false;
            piece = pieces[run.pulls - 1];
            return true;
        },
        [&](const AssemblingSnapshot& s) { run.snapshots.push_back(s); });
    return run;
}

Outcome assemble(const std::vector<std::string>& pieces, const std::string& prompt = "") {
    Gemma4MessageAssembler assembler;
    // Comes before the first piece because it sets the block the output starts in; the empty
    // default leaves the assembler in the message state.
    assembler.primeFromRawPrompt(prompt);
    return assemble(assembler, pieces);
}

// Reads one frame without checking that it exists, so callers assert the number of frames first.
void expectFrame(const ModelMessage& frame, const char* channel, const char* metaType, const std::string& content) {
    EXPECT_EQ(frame.channel, channel);
    EXPECT_EQ(frame.metaType, metaType);
    EXPECT_EQ(frame.content, content);
    EXPECT_EQ(frame.role, "assistant");
    EXPECT_EQ(frame.contentType, "text/plain");
}

using Strings = std::vector<std::string>;

TEST(Gemma4Assembler, NamedChannelIsThoughtAndNameIsNotStreamedAsMessage) {
    const Outcome run = assemble({"<|channel>", "thought", "\n", "a", "b", "<channel|>", "Hi"});
    ASSERT_EQ(run.frames.size(), 2u);
    expectFrame(run.frames[0], "thought", "thought", "ab");
    // Tokens are a running total, not a length: the thought is closed by the sixth piece, and the
    // message by the eighth pull, the one that finds no more pieces.
    EXPECT_EQ(run.frames[0].tokens, 6);
    expectFrame(run.frames[1], "message", "message", "Hi");
    EXPECT_EQ(run.frames[1].tokens, 8);
    // The type stays message while the name is being read and changes at the line feed, the third
    // piece; the closing marker, the sixth, already reports message.
    EXPECT_EQ(run.metaTypes(),
              (Strings{"message", "message", "thought", "thought", "thought", "message", "message", "message"}));
    EXPECT_EQ(run.deltas(), "Hi");
    EXPECT_EQ(run.snapshots[6].delta, "Hi");
    EXPECT_EQ(run.snapshots.back().lastPiece, "");
    EXPECT_EQ(run.snapshots.back().tokens, 8);
}

TEST(Gemma4Assembler, ChannelNameRules) {
    struct Case {
        const char* what;
        Strings pieces;
        std::string thought;
    };
    const std::string name16(16, 'n');
    // The limit counts the name's bytes before the line feed: 16 + 16 = 32 is still dropped as a
    // name, while 16 + 17 = 33 turns the whole buffer, first piece included, into thought text.
    const Case cases[] = {
        {"name, line feed and text in one piece", {"<|channel>", "thought\nab", "<channel|>"}, "ab"},
        {"32 bytes stay the name", {"<|channel>", name16, name16, "\n", "t", "<channel|>"}, "t"},
        {"33 bytes become thought text", {"<|channel>", name16, name16 + "x", "<channel|>"}, name16 + name16 + "x"},
        {"one piece past the limit", {"<|channel>", std::string(33, 'z'), "<channel|>"}, std::string(33, 'z')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Outcome run = assemble(c.pieces);
        ASSERT_EQ(run.frames.size(), 1u);
        expectFrame(run.frames[0], "thought", "thought", c.thought);
        EXPECT_EQ(run.deltas(), "");
    }
}

// The block ends with nothing in it, so no empty thought frame may appear ahead of the message.
TEST(Gemma4Assembler, ChannelClosedBeforeItsNameEndsGivesNoFrame) {
    const Outcome run = assemble({"<|channel>", "<channel|>", "ok"});
    ASSERT_EQ(run.frames.size(), 1u);
    expectFrame(run.frames[0], "message", "message", "ok");
}

TEST(Gemma4Assembler, ClosingMarkerWithoutOpeningReclassifiesTheMessage) {
    // The closing marker relabels what was gathered so far, "x" and "y", as if a channel had been
    // open from the first piece.
    const Outcome run = assemble({"x", "y", "<channel|>", "Answer"});
    ASSERT_EQ(run.frames.size(), 2u);
    expectFrame(run.frames[0], "thought", "thought", "xy");
    expectFrame(run.frames[1], "message", "message", "Answer");
    EXPECT_EQ(run.deltas(), "xyAnswer");  // what was streamed stays streamed
}

TEST(Gemma4Assembler, ToolCallAndStopMarkerEndWithoutFurtherPulls) {
    const Outcome run = assemble({"Let me check.", "<|tool_call>", "call:get{city:Oslo}", "<tool_call|>", "<turn|>", "never"});
    ASSERT_EQ(run.frames.size(), 2u);
    expectFrame(run.frames[0], "message", "message", "Let me check.");
    // The opening marker, piece 2, is what completes the message, hence 2 tokens for a text of one
    // piece.
    EXPECT_EQ(run.frames[0].tokens, 2);
    expectFrame(run.frames[1], "tool_call", "tool_call", "call:get{city:Oslo}");
    EXPECT_EQ(run.frames[1].tokens, 4);
    // Four pieces up to the closing marker plus the stop marker; "never" is not pulled.
    EXPECT_EQ(run.pulls, 5u);
    EXPECT_EQ(run.snapshots.back().lastPiece, "<turn|>");
    EXPECT_EQ(run.snapshots.back().tokens, 5);
    EXPECT_EQ(run.deltas(), "Let me check.");
    EXPECT_EQ(run.metaTypes(), (Strings{"message", "tool_call", "tool_call", "message", "message"}));
}

TEST(Gemma4Assembler, EveryStopMarkerEndsTheAssembly) {
    for (const char* stop : {"<turn|>", "<|tool_response>", "<|turn>"}) {
        SCOPED_TRACE(stop);
        const Outcome run = assemble({"A", stop, "B"});
        EXPECT_EQ(run.pulls, 2u);
        ASSERT_EQ(run.frames.size(), 1u);
        expectFrame(run.frames[0], "message", "message", "A");
    }
}

// The half thought is still delivered as a thought frame; it is the last snapshot, the one
// carrying the stop marker, that must have another type.
TEST(Gemma4Assembler, StopMarkerInsideAThoughtIsNotReportedAsThinking) {
    const Outcome run = assemble({"<|channel>", "thought\n", "half", "<turn|>"});
    ASSERT_EQ(run.frames.size(), 1u);
    expectFrame(run.frames[0], "thought", "thought", "half");
    EXPECT_EQ(run.snapshots.back().lastPiece, "<turn|>");
    EXPECT_NE(run.snapshots.back().metaType, "thought");
}

TEST(Gemma4Assembler, UnfinishedBlocksAtTheEnd) {
    {
        SCOPED_TRACE("tool call");
        const Outcome run = assemble({"a", "<|tool_call>", "call:x{"});
        ASSERT_EQ(run.frames.size(), 2u);
        expectFrame(run.frames[0], "message", "message", "a");
        // Without its closing marker the call is handed over as a message, although the last
        // snapshot still says tool_call.
        expectFrame(run.frames[1], "message", "message", "call:x{");
        EXPECT_EQ(run.snapshots.back().metaType, "tool_call");
    }
    {
        SCOPED_TRACE("thought");
        const Outcome run = assemble({"<|channel>", "thought\n", "abc"});
        ASSERT_EQ(run.frames.size(), 1u);
        expectFrame(run.frames[0], "thought", "thought", "abc");
    }
    {
        SCOPED_TRACE("name still waiting");
        const Outcome run = assemble({"hello", "<|channel>", "thou"});
        ASSERT_EQ(run.frames.size(), 1u);
        // No line feed came, so "thou" is still an unfinished name and yields neither a thought
        // nor message text.
        expectFrame(run.frames[0], "message", "message", "hello");
    }
    {
        SCOPED_TRACE("nothing");
        EXPECT_TRUE(assemble({}).frames.empty());
    }
}

TEST(Gemma4Assembler, MarkerTransitions) {
    struct Case {
        const char* what;
        Strings pieces;
        std::vector<std::pair<std::string, std::string>> frames;  // metaType, content
    };
    // A marker acts only when it is the whole piece, as the last case shows. In the third case "t"
    // was gathered as a thought, but the closing marker decides the type and it leaves as
    // tool_call. In the fourth the name is still being read after the tool call marker, so
    // "name-ish" and the line feed are consumed and "x" alone is left.
    const Case cases[] = {
        {"opening a channel drops the open thought", {"<|channel>", "thought\n", "lost", "<|channel>", "thought\n", "kept", "<channel|>"},
         {{"thought", "kept"}}},
        {"opening a tool call drops the open thought", {"<|channel>", "thought\n", "lost", "<|tool_call>", "c", "<tool_call|>"},
         {{"tool_call", "c"}}},
        {"closing a tool call inside a thought", {"<|channel>", "thought\n", "t", "<tool_call|>", "m"},
         {{"tool_call", "t"}, {"message", "m"}}},
        {"tool call opened while the name is read", {"<|channel>", "<|tool_call>", "name-ish", "\n", "x", "<tool_call|>"},
         {{"tool_call", "x"}}},
        {"markers inside other text are text", {"a <|channel>", "<turn|> b"}, {{"message", "a <|channel><turn|> b"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Outcome run = assemble(c.pieces);
        ASSERT_EQ(run.frames.size(), c.frames.size());
        for (size_t i = 0; i < c.frames.size(); ++i) {
            EXPECT_EQ(run.frames[i].metaType, c.frames[i].first);
            EXPECT_EQ(run.frames[i].content, c.frames[i].second);
        }
    }
}

TEST(Gemma4Assembler, PrimingFromThePromptsOpenThoughtChannel) {
    RenderOptions thinking;
    const std::string prompt = Gemma4Renderer().renderMessages({Json::parse(R"({"role":"user","content":"hi"})")}, thinking);
    const Outcome run = assemble({"plan", "<channel|>", "Hi"}, prompt);
    ASSERT_EQ(run.frames.size(), 2u);
    expectFrame(run.frames[0], "thought", "thought", "plan");
    expectFrame(run.frames[1], "message", "message", "Hi");
    // This check is the one that needs the priming: without it the closing marker would still turn
    // "plan" into a thought frame, but the first snapshot would say message.
    EXPECT_EQ(run.snapshots[0].metaType, "thought");

    // Prompts that leave no thought channel open: no channel, one already closed, one with another
    // name, and one whose name merely begins with "thought". The single piece has no closing
    // marker after it, so reclassification cannot affect the result.
    for (const char* other : {"<|turn>model\n", "<|channel>thought\n<channel|>", "<|channel>analysis\n", "x<|channel>thoughts"}) {
        SCOPED_TRACE(other);
        const Outcome plain = assemble({"plan"}, other);
        ASSERT_EQ(plain.frames.size(), 1u);
        expectFrame(plain.frames[0], "message", "message", "plan");
    }
    // Whitespace inside and around the channel name is ignored when the name is compared.
    const Outcome spaced = assemble({"p"}, "<|channel> tho ught \r\n\t");
    ASSERT_EQ(spaced.frames.size(), 1u);
    EXPECT_EQ(spaced.frames[0].metaType, "thought");
}

TEST(Gemma4Assembler, FactoryKey) {
    auto assembler = createAssembler("gemma4", nullptr);
    EXPECT_NE(dynamic_cast<Gemma4MessageAssembler*>(assembler.get()), nullptr);
}

}  // namespace
}  // namespace ostrel
