/*
 * Drives the gpt-oss message assembler with scripted model output and checks the frames, snapshots
 * and token counts that come back. The assembling tests go through assemble(), which primes a new
 * assembler with a prompt, hands it one string per pull and keeps what it reports in an Outcome.
 * The prompt matters because its ending decides whether the first piece is header or message text.
 * One test passes a finished tool call on to GptOssRenderer, so both sides have to agree on the
 * raw form of a call.
 */
#include "server/prompts/GptOssMessageAssembler.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server/prompts/AssemblerFactory.h"
#include "server/prompts/GptOssRenderer.h"

namespace ostrel {
namespace {

// This prompt stops inside an open header, right after the role, so the first piece a test feeds
// continues that header.
const std::string kPrompt = "<|start|>user<|message|>hi<|end|><|start|>assistant";

struct Outcome {
    std::vector<ModelMessage> frames;
    std::vector<AssemblingSnapshot> snapshots;
    // Counts the calls for a piece, including the one that finds none left, so it can end one
    // above the number of pieces.
    size_t pulls = 0;

    // Joins the text streamed as the answer. Thoughts, tool calls and markers are expected to add
    // nothing here.
    std::string deltas() const {
        std::string all;
        for (const auto& s : snapshots) all += s.delta;
        return all;
    }
    // The pieces reported with the given metaType.
    std::string piecesOf(const std::string& metaType) const {
        std::string all;
        for (const auto& s : snapshots) {
            if (s.metaType == metaType) all += s.lastPiece;
        }
        return all;
    }
};

Outcome assemble(const std::vector<std::string>& pieces, const std::string& prompt = kPrompt) {
    GptOssMessageAssembler assembler;
    // Priming has to come before assemble(): it sets whether reading starts in a header (phase 1)
    // or in message text (phase 2).
    assembler.primeFromRawPrompt(prompt);
    Outcome run;
    run.frames = assembler.assemble(
        [&](std::string& piece) {
            piece.clear();
            // The count goes up even when nothing is left, which is why the current piece sits at
            // pulls - 1.
            if (run.pulls++ >= pieces.size()) return false;
            piece = pieces[run.pulls - 1];
            return true;
        },
        [&](const AssemblingSnapshot& s) { run.snapshots.push_back(s); });
    return run;
}

void expectFrame(const ModelMessage& frame, const char* channel, const char* metaType, const std::string& content) {
    EXPECT_EQ(frame.channel, channel);
    EXPECT_EQ(frame.metaType, metaType);
    EXPECT_EQ(frame.content, content);
}

TEST(GptOssAssembler, AnalysisThenFinalAnswer) {
    const Outcome run = assemble({"<|channel|>", "analysis", "<|message|>", "Think", "ing", "<|end|>", "<|start|>", "assistant",
                              "<|channel|>", "final", "<|message|>", "Hel", "lo", "<|return|>", "never"});
    ASSERT_EQ(run.frames.size(), 2u);
    expectFrame(run.frames[0], "analysis", "thought", "Thinking");
    // Token counts run on through the whole reply instead of restarting per frame: 6 pieces up to
    // <|end|>, then 8 more up to <|return|> give 14 for the second frame.
    EXPECT_EQ(run.frames[0].tokens, 6);
    expectFrame(run.frames[1], "final", "message", "Hello");
    EXPECT_EQ(run.frames[1].tokens, 14);
    // <|return|> ends the run, so the fifteenth piece, "never", is not even pulled.
    EXPECT_EQ(run.pulls, 14u);
    EXPECT_EQ(run.piecesOf("thought"), "Thinking");
    EXPECT_EQ(run.deltas(), "Hello");
    // Headers and markers are reported as "unknown", headers in phase 1.
    EXPECT_EQ(run.piecesOf("unknown"),
              "<|channel|>analysis<|message|><|end|><|start|>assistant<|channel|>final<|message|><|return|>");
    EXPECT_EQ(run.snapshots[1].phase, 1);   // "analysis"
    EXPECT_EQ(run.snapshots[2].phase, 2);   // "<|message|>"
    EXPECT_EQ(run.snapshots[3].phase, 2);   // "Think"
    EXPECT_EQ(run.snapshots[6].phase, 1);   // "<|start|>"
}

TEST(GptOssAssembler, ToolCallFrameHoldsTheRawMessageThatTheRendererReplays) {
    const Outcome run = assemble({" to=functions.get", "<|channel|>", "commentary", " json", "<|message|>", "{\"city\":", "\"Oslo\"}",
                              "<|call|>"});
    ASSERT_EQ(run.frames.size(), 1u);
    // The content restores "<|start|>assistant", which stood in the prompt and was not generated,
    // and leaves out the closing <|call|>, which the renderer adds on replay.
    const std::string raw = "<|start|>assistant to=functions.get<|channel|>commentary json<|message|>{\"city\":\"Oslo\"}";
    expectFrame(run.frames[0], "commentary", "tool_call", raw);
    EXPECT_EQ(run.deltas(), "");
    EXPECT_EQ(run.piecesOf("thought"), "");

    // The server's own reply carries the block as "raw"; the next prompt replays it unchanged.
    Json call = {{"role", "assistant"}, {"content", Json::array({{{"type", "tool_use"}, {"id", "call_1"}, {"raw", raw}}})}};
    Json result = {{"role", "tool"}, {"content", "12 C"}};
    const std::string prompt = GptOssRenderer([] { return std::string("2025-01-01"); }).renderMessages({call, result}, {});
    // The replayed block has no name field, so functions.get in the result's header has to be read
    // out of raw.
    EXPECT_NE(prompt.find(raw + "<|call|><|start|>functions.get to=assistant"), std::string::npos) << prompt;
}

TEST(GptOssAssembler, ToolCallWithoutArgumentsIsKept) {
    const Outcome run = assemble({" to=functions.ping", "<|channel|>", "commentary", "<|message|>", "<|call|>"});
    ASSERT_EQ(run.frames.size(), 1u);
    expectFrame(run.frames[0], "commentary", "tool_call", "<|start|>assistant to=functions.ping<|channel|>commentary<|message|>");
}

TEST(GptOssAssembler, KindsByChannelAndRecipient) {
    struct Case {
        std::vector<std::string> header;
        const char* channel;
        const char* metaType;
    };
    // The final channel wins over a recipient, and otherwise a recipient makes a tool call, even
    // with no channel. Commentary without a recipient is a message. Other channels are thoughts,
    // their name cut at "<": "weird<x" becomes "weird". An empty header falls back to the channel
    // name "message" but still counts as a thought.
    const Case cases[] = {
        {{"<|channel|>", "final"}, "final", "message"},
        {{" to=functions.f", "<|channel|>", "final"}, "final", "message"},
        {{"<|channel|>", "commentary"}, "commentary", "message"},
        {{"<|channel|>", "commentary to=functions.f"}, "commentary", "tool_call"},
        {{"<|channel|>", "weird<x"}, "weird", "thought"},
        {{" to=functions.f"}, "", "tool_call"},
        {{""}, "message", "thought"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> pieces = c.header;
        pieces.insert(pieces.end(), {"<|message|>", "body", "<|end|>"});
        SCOPED_TRACE(pieces[0] + (pieces.size() > 1 ? pieces[1] : ""));
        const Outcome run = assemble(pieces);
        ASSERT_EQ(run.frames.size(), 1u);
        EXPECT_EQ(run.frames[0].channel, c.channel);
        EXPECT_EQ(run.frames[0].metaType, c.metaType);
        const bool streamed = std::string(c.metaType) == "message";
        EXPECT_EQ(run.deltas(), streamed ? "body" : "");
        EXPECT_EQ(run.piecesOf("thought"), std::string(c.metaType) == "thought" ? "body" : "");
    }
}

TEST(GptOssAssembler, PromptWithoutOpenHeaderReadsTheFinalAnswer) {
    const std::string prompt = "<|start|>assistant<|channel|>final<|message|>";
    const Outcome run = assemble({"Hi", " there", "<|message|>", "<|return|>"}, prompt);
    ASSERT_EQ(run.frames.size(), 1u);
    // Inside a message, <|message|> is plain text and stays in the content.
    expectFrame(run.frames[0], "final", "message", "Hi there<|message|>");
    EXPECT_EQ(run.snapshots[0].phase, 2);
    EXPECT_EQ(run.deltas(), "Hi there<|message|>");

    const Outcome empty = assemble({}, prompt);
    ASSERT_EQ(empty.frames.size(), 1u);
    // With no pieces at all the frame is the default one, on channel "message", although the
    // prompt had opened "final".
    expectFrame(empty.frames[0], "message", "message", "");
    // The single token is the pull that returned false.
    EXPECT_EQ(empty.frames[0].tokens, 1);
}

TEST(GptOssAssembler, AlwaysAtLeastOneFrame) {
    // None of these runs reaches <|message|>, so no message ever opens. The first element spells
    // out its type because the loop's list type cannot be deduced from nested braces.
    for (const std::vector<std::string>& pieces :
         {std::vector<std::string>{}, {"<|channel|>", "analysis"}, {"<|end|>", "<|start|>"}, {"<|return|>"}}) {
        const Outcome run = assemble(pieces);
        ASSERT_EQ(run.frames.size(), 1u);
        expectFrame(run.frames[0], "message", "message", "");
        EXPECT_EQ(run.snapshots.back().metaType, "unknown");
    }
}

TEST(GptOssAssembler, EmptyMessagesAreStillFramed) {
    const Outcome run = assemble({"<|channel|>", "analysis", "<|message|>", "<|end|>", "<|start|>", "assistant", "<|channel|>",
                              "final", "<|message|>", "x"});
    ASSERT_EQ(run.frames.size(), 2u);
    expectFrame(run.frames[0], "analysis", "thought", "");
    expectFrame(run.frames[1], "final", "message", "x");
}

TEST(GptOssAssembler, UnfinishedMessageAtTheEndIsFlushed) {
    const Outcome run = assemble({"<|channel|>", "analysis", "<|message|>", "half a thought"});
    ASSERT_EQ(run.frames.size(), 1u);
    expectFrame(run.frames[0], "analysis", "thought", "half a thought");
    // Four pieces plus the pull that found the end make 5.
    EXPECT_EQ(run.frames[0].tokens, 5);
}

TEST(GptOssAssembler, FactoryKey) {
    auto assembler = createAssembler("gpt-oss", nullptr);
    EXPECT_NE(dynamic_cast<GptOssMessageAssembler*>(assembler.get()), nullptr);
}

}  // namespace
}  // namespace ostrel
