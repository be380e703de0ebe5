/*
 * Drives the tag assembler with scripted pieces and checks how it splits a stream into thought,
 * tool call and message frames, and what it reports on the way. Text waits in a buffer until a tag
 * is found, the buffer outgrows a limit or the source ends, since its last bytes may be the start
 * of a tag. Message text is streamed through the delta of a snapshot and thinking through
 * lastPiece, so the helpers collect the two separately. Most tests use one fixed set of tags; the
 * last one gets its assembler from the factory.
 */
#include "server/prompts/BufferedTagAssembler.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server/engines/ModelConfig.h"
#include "server/foundation/Utf8.h"
#include "server/prompts/AssemblerFactory.h"

namespace ostrel {
namespace {

// Keeps both views of one run, the finished frames and the reports made along the way, so that a
// test can check that the streamed text adds up to the frame contents.
struct Outcome {
    std::vector<ModelMessage> frames;
    std::vector<AssemblingSnapshot> snapshots;

    // Joins what was streamed as message text. Thoughts and tool call bodies do not show up here;
    // a run with "hi", a tool call and "ok" gives "hiok".
    std::string deltas() const {
        std::string all;
        for (const auto& s : snapshots) all += s.delta;
        return all;
    }
    // What a streaming consumer shows as thinking: lastPiece of the "thought" reports.
    std::string thinking() const {
        std::string all;
        for (const auto& s : snapshots) {
            if (s.metaType == "thought") all += s.lastPiece;
        }
        return all;
    }
};

// Feeds the pieces in order and then signals the end by returning false with an empty piece. The
// snapshots are copied because they are examined after assemble has returned.
Outcome assemble(ModelMessageAssembler& assembler, const std::vector<std::string>& pieces) {
    Outcome run;
    size_t next = 0;
    run.frames = assembler.assemble(
        [&](std::string& piece) {
            piece.clear();
            if (next >= pieces.size()) return false;
            piece = pieces[next++];
            return true;
        },
        [&](const AssemblingSnapshot& s) { run.snapshots.push_back(s); });
    return run;
}

// The longest of these tags, the closing tool call tag, has twelve bytes. The byte counts expected
// by the tests below follow from that length.
Outcome assemble(const std::vector<std::string>& pieces) {
    BufferedTagAssembler assembler("<think>", "</think>", "<tool_call>", "</tool_call>");
    return assemble(assembler, pieces);
}

using Frames = std::vector<std::pair<std::string, std::string>>;  // metaType, content

Frames framesOf(const Outcome& run) {
    Frames out;
    for (const ModelMessage& frame : run.frames) {
        // Checked here so that every test which compares frames also verifies that channel and
        // metaType agree; the comparison itself then needs just one of them.
        EXPECT_EQ(frame.channel, frame.metaType);
        out.emplace_back(frame.metaType, frame.content);
    }
    return out;
}

// The opening tag arrives in two pieces and must be recognised across them. "Hello world" has
// eleven bytes, too few to force a release, so it comes out with the end pull. Five pieces and
// that pull make six tokens.
TEST(BufferedTagAssembler, TagSplitOverPieces) {
    const Outcome run = assemble({"<thi", "nk>", "abc", "</think>", "Hello world"});
    EXPECT_EQ(framesOf(run), (Frames{{"thought", "abc"}, {"message", "Hello world"}}));
    EXPECT_EQ(run.thinking(), "abc");
    // The held-back tail is released with the final report.
    EXPECT_EQ(run.deltas(), "Hello world");
    EXPECT_EQ(run.snapshots.back().delta, "Hello world");
    EXPECT_EQ(run.snapshots.back().tokens, 6);
    EXPECT_EQ(run.frames.back().tokens, 6);
}

// A release keeps back as many bytes as the longest tag has: 100 - 12 = 88 go out and 12 stay
// until the end. The message report still carries the whole pulled piece in lastPiece, although
// delta is shorter.
TEST(BufferedTagAssembler, HoldBackReleasesAllButTheLongestTag) {
    const std::string text(100, 'x');
    const Outcome run = assemble({text});
    ASSERT_EQ(run.snapshots.size(), 2u);
    EXPECT_EQ(run.snapshots[0].delta, text.substr(0, 88));
    EXPECT_EQ(run.snapshots[0].lastPiece, text);
    EXPECT_EQ(run.snapshots[1].delta, text.substr(88));
    EXPECT_EQ(framesOf(run), (Frames{{"message", text}}));

    // Pulls that neither release text nor handle a tag are not reported.
    const Outcome quiet = assemble({std::string(20, 'a'), std::string(20, 'b')});
    // Two pieces of 20 bytes fill the buffer to 40, which reaches the limit but does not exceed
    // it. Nothing is released until the end, so the single report already shows three tokens.
    ASSERT_EQ(quiet.snapshots.size(), 1u);
    EXPECT_EQ(quiet.snapshots[0].tokens, 3);
    EXPECT_EQ(quiet.deltas(), std::string(20, 'a') + std::string(20, 'b'));
}

// A complete tag settles the text in front of it, so "hi" is released at once although it is far
// below the limit. The body of the tool call reaches the frame but not the delta.
TEST(BufferedTagAssembler, TagAmongTextInOnePiece) {
    const Outcome run = assemble({"hi<tool_call>", "{\"name\":\"f\"}</tool_call>", "ok"});
    EXPECT_EQ(framesOf(run), (Frames{{"message", "hi"}, {"tool_call", "{\"name\":\"f\"}"}, {"message", "ok"}}));
    ASSERT_GE(run.snapshots.size(), 2u);
    EXPECT_EQ(run.snapshots[0].delta, "hi");
    EXPECT_EQ(run.snapshots[0].metaType, "message");
    EXPECT_EQ(run.snapshots[1].metaType, "tool_call");
    EXPECT_EQ(run.snapshots[1].delta, "");
    EXPECT_EQ(run.deltas(), "hiok");
    EXPECT_EQ(run.thinking(), "");
}

// What counts as a tag depends on the current mode. In message text the first opening tag wins,
// whichever kind it is, and a closing think tag is plain text. Inside a thought only its own
// closing tag matters, so an opening tool call tag there stays part of the thought.
TEST(BufferedTagAssembler, EarliestTagWins) {
    struct Case {
        const char* what;
        std::vector<std::string> pieces;
        Frames frames;
    };
    const Case cases[] = {
        {"tool call before a thought", {"<tool_call>{\"a\":1}</tool_call><think>x</think>done"},
         {{"tool_call", "{\"a\":1}"}, {"thought", "x"}, {"message", "done"}}},
        {"two thoughts in one piece", {"<think>a</think>b<think>c</think>d"},
         {{"thought", "a"}, {"message", "b"}, {"thought", "c"}, {"message", "d"}}},
        {"closing tag in message mode is text", {"a</think>b<think>c"}, {{"message", "a</think>b"}, {"thought", "c"}}},
        {"opening tags inside a thought are text", {"<think>x<tool_call>y</think>"}, {{"thought", "x<tool_call>y"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(framesOf(assemble(c.pieces)), c.frames);
    }
}

// The end of the stream closes whatever block is open and keeps its text. An opened tool call
// gives a frame even with an empty body, whereas a stream without pieces gives no frame at all,
// unlike the default assembler.
TEST(BufferedTagAssembler, UnfinishedBlocksAtTheEnd) {
    EXPECT_EQ(framesOf(assemble({"<tool_call>"})), (Frames{{"tool_call", ""}}));
    EXPECT_EQ(framesOf(assemble({"a", "<tool_call>", "{\"x\""})), (Frames{{"message", "a"}, {"tool_call", "{\"x\""}}));
    const Outcome thought = assemble({"<think>", "still thinking"});
    EXPECT_EQ(framesOf(thought), (Frames{{"thought", "still thinking"}}));
    EXPECT_EQ(thought.thinking(), "still thinking");
    EXPECT_TRUE(assemble({}).frames.empty());
}

// The long line has 60 bytes and so passes the limit of 40 while the thought is still open. The
// closing tag then comes in two parts, and its first part has to be held back instead of being
// shown as thinking.
TEST(BufferedTagAssembler, ThinkingTextHasNoTagFragments) {
    const std::string longThought = "a long line of thought that is well past the hold-back limit";
    const Outcome run = assemble({"<think>", longThought, " and more", "</thi", "nk>", "Answer"});
    EXPECT_EQ(framesOf(run), (Frames{{"thought", longThought + " and more"}, {"message", "Answer"}}));
    EXPECT_EQ(run.thinking(), longThought + " and more");
    for (const AssemblingSnapshot& s : run.snapshots) {
        if (s.metaType == "thought") {
            // For thoughts lastPiece holds the released text and not the raw piece; otherwise the
            // pieces with the tags would show up here.
            EXPECT_EQ(s.lastPiece.find('<'), std::string::npos) << s.lastPiece;
        }
    }
}

TEST(BufferedTagAssembler, MultiByteTextAcrossTheReleaseCut) {
    // The release cut (after 88 bytes) falls inside the three-byte character.
    const std::string han = "\xED\x95\x9C";
    // 87 + 3 + 10 = 100 bytes, so a cut at 100 - 12 = 88 would leave one byte of the character in
    // the first release.
    const std::string text = std::string(87, 'a') + han + std::string(10, 'b');
    for (const char* mode : {"message", "thought"}) {
        SCOPED_TRACE(mode);
        const bool thought = std::string(mode) == "thought";
        // The same text goes through both channels, because delta and lastPiece are filled
        // differently and each must avoid the broken cut.
        const Outcome run = thought ? assemble({"<think>", text}) : assemble({text});
        const std::string streamed = thought ? run.thinking() : run.deltas();
        EXPECT_EQ(streamed, text);
        for (const AssemblingSnapshot& s : run.snapshots) {
            EXPECT_TRUE(isValidUtf8(s.delta));
            EXPECT_TRUE(isValidUtf8(s.lastPiece));
        }
        ASSERT_EQ(run.frames.size(), 1u);
        EXPECT_EQ(run.frames[0].content, text);
    }
    // The cut moves back to the start of the character: 87 bytes are released first, and the 13
    // bytes left over follow at the end.
    const Outcome run = assemble({text});
    ASSERT_EQ(run.snapshots.size(), 2u);
    EXPECT_EQ(run.snapshots[0].delta, std::string(87, 'a'));
    EXPECT_EQ(run.snapshots[1].delta, han + std::string(10, 'b'));
}

TEST(BufferedTagAssembler, ConfiguredTagsThroughTheFactory) {
    AssemblerConfig config;
    config.assembler = "buffered_tag";
    config.thinkOpen = "[T]";
    config.thinkClose = "[/T]";
    config.toolOpen = "[C]";
    config.toolClose = "[/C]";
    auto assembler = createAssembler("buffered_tag", &config);
    auto* tagged = dynamic_cast<BufferedTagAssembler*>(assembler.get());
    ASSERT_NE(tagged, nullptr);
    // The longest configured tag has four bytes, and 2 x 4 + 16 = 24. The 40 expected below for
    // the defaults fits the same sum with a twelve-byte tag.
    EXPECT_EQ(tagged->holdBackLimit(), 24u);
    // The closing tag is split after "[/", which shows that holding back works for configured tags
    // as well. They replace the usual ones, so the final "<think>" is ordinary message text.
    const Outcome run = assemble(*assembler, {"[T]hm[/", "T]ok[C]x[/C]<think>"});
    EXPECT_EQ(framesOf(run), (Frames{{"thought", "hm"}, {"message", "ok"}, {"tool_call", "x"}, {"message", "<think>"}}));

    auto defaults = createAssembler("buffered_tag", nullptr);
    auto* plain = dynamic_cast<BufferedTagAssembler*>(defaults.get());
    ASSERT_NE(plain, nullptr);
    EXPECT_EQ(plain->holdBackLimit(), 40u);
}

}  // namespace
}  // namespace ostrel
