// The whole-piece ChatML grammar of the Qwen3 and Qwen35 assemblers.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "PromptTestSupport.h"
#include "server/prompts/Qwen35MessageAssembler.h"
#include "server/prompts/Qwen3MessageAssembler.h"

namespace ostrel {
namespace {

using test::assembleAll;
using test::Assembled;
using test::LogCapture;
using test::streamedOutput;

// Runs scripted pieces through the two ChatML assemblers and checks the frames, the snapshots and
// the client stream derived from them. A test makes an assembler, may prime it with a prompt, and
// passes it to assembleAll; frames(), metaTypes() and streamedOutput() then reduce the result to
// comparable values. Tests on ChatMlAssemblers run once per assembler, while the plain TESTs cover
// unfinished blocks, where the two differ, and log lines. The expected token counts are
// cumulative: a frame carries the number of pulls up to the one that closed it, counting markers
// and the final pull that finds no piece.
struct FrameView {
    std::string channel;
    std::string metaType;
    std::string content;
    int32_t tokens;
    bool operator==(const FrameView&) const = default;
};

// GoogleTest finds this operator by argument-dependent lookup and uses it to print both sides when
// a comparison of frame vectors fails.
std::ostream& operator<<(std::ostream& os, const FrameView& f) {
    return os << "{" << f.channel << "," << f.metaType << ",\"" << f.content << "\"," << f.tokens << "}";
}

// Role and content type must be the same for every frame, so they are checked here and left out of
// FrameView; a wrong one fails the calling test without ending it.
std::vector<FrameView> frames(const Assembled& r) {
    std::vector<FrameView> out;
    for (const ModelMessage& m : r.frames) {
        EXPECT_EQ(m.role, "assistant");
        EXPECT_EQ(m.contentType, "text/plain");
        out.push_back({m.channel, m.metaType, m.content, m.tokens});
    }
    return out;
}

std::vector<std::string> metaTypes(const Assembled& r) {
    std::vector<std::string> out;
    for (const AssemblingSnapshot& s : r.snapshots) out.push_back(s.metaType);
    return out;
}

// Both assemblers share the grammar; the tests of shared behaviour run on each.
class ChatMlAssemblers : public ::testing::TestWithParam<bool> {
protected:
    // The parameter picks the class: false is Qwen3, true is Qwen35. The suite's name generator
    // and the log tag test rely on the same mapping.
    std::unique_ptr<ModelMessageAssembler> make() const {
        if (GetParam()) return std::make_unique<Qwen35MessageAssembler>();
        return std::make_unique<Qwen3MessageAssembler>();
    }
    Assembled run(std::vector<std::string> pieces, const std::string& prompt = "") const {
        auto assembler = make();
        // An empty prompt means that priming is not called at all, so a test of priming with ""
        // has to call primeFromRawPrompt itself.
        if (!prompt.empty()) assembler->primeFromRawPrompt(prompt);
        return assembleAll(*assembler, std::move(pieces));
    }
};

INSTANTIATE_TEST_SUITE_P(Both, ChatMlAssemblers, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& param) { return param.param ? "Qwen35" : "Qwen3"; });

// The thought closes on the 4th pull, so it carries 4 tokens; the message closes on the 6th, which
// finds no piece after "Hi". That last pull also yields a snapshot, hence 6 snapshots for 5
// pieces.
TEST_P(ChatMlAssemblers, ThoughtThenMessage) {
    auto r = run({"<think>", "a", "b", "</think>", "Hi"});
    EXPECT_EQ(frames(r), (std::vector<FrameView>{{"thought", "thought", "ab", 4}, {"message", "message", "Hi", 6}}));
    ASSERT_EQ(r.snapshots.size(), 6u);
    // The snapshot of the opening marker still says "message" and that of the closing marker does
    // so again. Were either "thought", streamedOutput would append the raw marker to the thinking
    // text.
    EXPECT_EQ(metaTypes(r),
              (std::vector<std::string>{"message", "thought", "thought", "message", "message", "message"}));
    // Thought pieces leave the delta empty because a client reads them from lastPiece; a delta
    // here would concern message text.
    for (size_t i = 0; i < 4; ++i) EXPECT_EQ(r.snapshots[i].delta, "") << i;
    EXPECT_EQ(r.snapshots[4].delta, "Hi");
    EXPECT_EQ(r.snapshots[5].lastPiece, "");
    EXPECT_EQ(r.snapshots[5].tokens, 6);
    for (const AssemblingSnapshot& s : r.snapshots) EXPECT_EQ(s.phase, 2);
    auto streamed = streamedOutput(r.snapshots);
    EXPECT_EQ(streamed.thinking, "ab");
    EXPECT_EQ(streamed.text, "Hi");
}

// Priming replaces the opening marker, which is in the prompt and not among the pieces. The counts
// start at the first generated piece: "a" and "</think>" make 2.
TEST_P(ChatMlAssemblers, PromptEndingInAnOpenThoughtStartsInThoughtMode) {
    auto r = run({"a", "</think>", "Hi"}, "<|im_start|>assistant\n<think>\n");
    EXPECT_EQ(frames(r), (std::vector<FrameView>{{"thought", "thought", "a", 2}, {"message", "message", "Hi", 4}}));
    EXPECT_EQ(r.snapshots[0].metaType, "thought");
    EXPECT_EQ(streamedOutput(r.snapshots).thinking, "a");
}

struct PrimeCase {
    const char* prompt;
    bool thought;
};

// Blanks, tabs, carriage returns and line feeds after the marker are skipped, but vertical tab and
// form feed are not. An earlier "<think>" followed by other text has no effect.
TEST_P(ChatMlAssemblers, PrimingLooksOnlyAtTheEndOfThePrompt) {
    const std::vector<PrimeCase> cases = {
        {"<|im_start|>assistant\n<think>\n", true},
        {"<think>", true},
        {"<think> \t\r\n\n", true},
        {"<|im_start|>assistant\n<think>\n\n</think>\n\n", false},
        {"<think>\v", false},
        {"<think>\f", false},
        {"<think>\nx", false},
        {"<think", false},
        {"", false},
        {"<think>\n<|im_start|>assistant\n", false},
    };
    for (const PrimeCase& c : cases) {
        auto assembler = make();
        assembler->primeFromRawPrompt(c.prompt);
        // One plain piece is enough to reveal the mode, as its snapshot carries the metaType in
        // force. The assembler is primed directly so that the empty prompt is passed too.
        auto r = assembleAll(*assembler, {"x"});
        EXPECT_EQ(r.snapshots[0].metaType, c.thought ? "thought" : "message") << '"' << c.prompt << '"';
    }
}

// The capture has to exist before priming, since the line is written during that call. It must get
// through at threshold 4.
TEST_P(ChatMlAssemblers, PrimingIntoThoughtIsLogged) {
    LogCapture log(4);
    make()->primeFromRawPrompt("<think>\n");
    const char* tag = GetParam() ? "[Qwen35Assembler]" : "[Qwen3Assembler]";
    EXPECT_TRUE(log.contains(std::string(tag) + " rawPrompt 가 <think> 로 끝남 → thought 모드 시작")) << log.text();
}

// A stray closing marker yields an empty thought frame at pull 2 but does not flush the message:
// "Hel" stays buffered and "lo" joins it, giving one frame "Hello" at pull 4.
TEST_P(ChatMlAssemblers, ClosingThoughtInMessageModeKeepsOneMessageBuffer) {
    auto r = run({"Hel", "</think>", "lo"});
    EXPECT_EQ(frames(r), (std::vector<FrameView>{{"thought", "thought", "", 2}, {"message", "message", "Hello", 4}}));
    EXPECT_EQ(streamedOutput(r.snapshots).text, "Hello");
}

// An opening marker inside an open block starts afresh, whether it is of the same kind or not.
// "lost" appears in no frame, yet its pull still counts, so "kept" closes at 5.
TEST_P(ChatMlAssemblers, SecondOpenMarkerDropsTheOpenBlockText) {
    auto r = run({"<think>", "lost", "<think>", "kept", "</think>"});
    EXPECT_EQ(frames(r), (std::vector<FrameView>{{"thought", "thought", "kept", 5}}));
    auto r2 = run({"<think>", "lost", "<tool_call>", "{\"name\":\"f\"}", "</tool_call>", "ok"});
    EXPECT_EQ(frames(r2), (std::vector<FrameView>{{"tool_call", "tool_call", "{\"name\":\"f\"}", 5},
                                                  {"message", "message", "ok", 7}}));
}

// The opening tool marker closes the message before it, so "Checking." carries 2 tokens. The
// call's text keeps its line breaks, as the assembler does not trim or parse it into another form.
TEST_P(ChatMlAssemblers, ToolCallBetweenMessageTexts) {
    auto r = run({"Checking.", "<tool_call>", "\n{\"name\": \"get_weather\", ", "\"arguments\": {}}\n", "</tool_call>",
                  "Done."});
    EXPECT_EQ(frames(r), (std::vector<FrameView>{
                             {"message", "message", "Checking.", 2},
                             {"tool_call", "tool_call", "\n{\"name\": \"get_weather\", \"arguments\": {}}\n", 5},
                             {"message", "message", "Done.", 7},
                         }));
    // Unlike "<think>", the piece "<tool_call>" is already reported under its own metaType. That
    // does not leak into the stream, because streamedOutput takes raw pieces for "thought" alone.
    EXPECT_EQ(metaTypes(r), (std::vector<std::string>{"message", "tool_call", "tool_call", "tool_call", "message",
                                                      "message", "message"}));
    auto streamed = streamedOutput(r.snapshots);
    EXPECT_EQ(streamed.text, "Checking.Done.");
    EXPECT_EQ(streamed.thinking, "");
}

// A marker is recognised when it equals the whole piece. One extra blank or line break, or a
// missing ">", makes it ordinary text, which must reach both the frame and the stream unchanged.
TEST_P(ChatMlAssemblers, MarkersCountOnlyAsWholePieces) {
    auto r = run({" <think>", "<think>\n", "</think> ", "<|im_end|>x", "<tool_call"});
    const std::string all = " <think><think>\n</think> <|im_end|>x<tool_call";
    EXPECT_EQ(frames(r), (std::vector<FrameView>{{"message", "message", all, 6}}));
    EXPECT_EQ(streamedOutput(r.snapshots).text, all);
}

TEST_P(ChatMlAssemblers, StopTokenEndsWithoutAnotherPull) {
    for (const char* stop : {"<|im_end|>", "<|im_start|>"}) {
        auto r = run({"Hi", stop, "never"});
        EXPECT_EQ(frames(r), (std::vector<FrameView>{{"message", "message", "Hi", 2}})) << stop;
        // Two pulls prove that "never" was not requested: the stop token ends the loop at once,
        // without waiting for the source to run out.
        EXPECT_EQ(r.pulls, 2) << stop;
        ASSERT_EQ(r.snapshots.size(), 2u);
        EXPECT_EQ(r.snapshots[1].lastPiece, stop);
        EXPECT_EQ(r.snapshots[1].delta, "");
        EXPECT_EQ(r.snapshots[1].metaType, "message");
    }
}

// The snapshot of the stop token holds the raw piece, so its metaType must not be "thought", or
// the client would see "<|im_end|>" as thinking. What was streamed before it stays with the client
// although no frame is made.
TEST_P(ChatMlAssemblers, StopTokenInsideAThoughtDropsItAndIsNotStreamed) {
    auto r = run({"<think>", "half a thought", "<|im_end|>"});
    EXPECT_TRUE(r.frames.empty());
    ASSERT_EQ(r.snapshots.size(), 3u);
    EXPECT_EQ(r.snapshots[2].lastPiece, "<|im_end|>");
    auto streamed = streamedOutput(r.snapshots);
    EXPECT_EQ(streamed.thinking, "half a thought");
    EXPECT_EQ(streamed.text, "");
}

// Here the last snapshot keeps the metaType of the open block, in contrast to a stop inside a
// thought.
TEST_P(ChatMlAssemblers, StopTokenInsideAToolCallDropsIt) {
    auto r = run({"<tool_call>", "{\"name\"", "<|im_start|>"});
    EXPECT_TRUE(r.frames.empty());
    EXPECT_EQ(r.snapshots.back().metaType, "tool_call");
}

// An empty thought block still gives a frame, whereas an empty message buffer gives none, so a
// source that ends at once produces no frames.
TEST_P(ChatMlAssemblers, EndOfGenerationInMessageModeClosesTheMessage) {
    auto r = run({"<think>", "</think>", "Answer"});
    EXPECT_EQ(frames(r), (std::vector<FrameView>{{"thought", "thought", "", 2}, {"message", "message", "Answer", 4}}));
    EXPECT_TRUE(run({}).frames.empty());
}

TEST_P(ChatMlAssemblers, MultiByteTextStreamsWhole) {
    auto r = run({"안녕", "하세요 ", "\xF0\x9F\x98\x80"});
    EXPECT_EQ(streamedOutput(r.snapshots).text, "안녕하세요 \xF0\x9F\x98\x80");
}

// When the source ends inside a block, Qwen3 keeps the text: the channel becomes "message" while
// the metaType still names the open kind. The call text closes at 4, three pieces and the ending
// pull.
TEST(Qwen3MessageAssembler, UnfinishedBlocksBecomeMessageFramesOfTheirKind) {
    LogCapture log;
    Qwen3MessageAssembler a;
    auto r = assembleAll(a, {"Hi", "<tool_call>", "{\"name\":\"f\""});
    EXPECT_EQ(frames(r), (std::vector<FrameView>{{"message", "message", "Hi", 2},
                                                 {"message", "tool_call", "{\"name\":\"f\"", 4}}));
    EXPECT_EQ(r.snapshots.back().metaType, "tool_call");
    EXPECT_TRUE(log.contains("[Qwen3Assembler] EOG — tool_call 버퍼 미완성, message 로 패키징"));

    // Primed thinking that never closes takes the same path, so its text survives with metaType
    // "thought".
    Qwen3MessageAssembler b;
    b.primeFromRawPrompt("<think>\n");
    auto r2 = assembleAll(b, {"still ", "thinking"});
    EXPECT_EQ(frames(r2), (std::vector<FrameView>{{"message", "thought", "still thinking", 3}}));
}

// The same two inputs as in the Qwen3 test, with the opposite outcome: Qwen35 discards the open
// buffer and keeps just the message closed before it.
TEST(Qwen35MessageAssembler, UnfinishedBlocksAreDropped) {
    Qwen35MessageAssembler a;
    auto r = assembleAll(a, {"Hi", "<tool_call>", "{\"name\":\"f\""});
    EXPECT_EQ(frames(r), (std::vector<FrameView>{{"message", "message", "Hi", 2}}));
    Qwen35MessageAssembler b;
    b.primeFromRawPrompt("<think>\n");
    EXPECT_TRUE(assembleAll(b, {"still ", "thinking"}).frames.empty());
}

// The logged line holds the call's text without its markers, and must get through at threshold 6.
TEST(Qwen35MessageAssembler, ToolCallsAreLogged) {
    LogCapture log(6);
    Qwen35MessageAssembler a;
    assembleAll(a, {"<tool_call>", "{\"name\":\"f\"}", "</tool_call>"});
    EXPECT_TRUE(log.contains("qwen35:tool_call:{\"name\":\"f\"}")) << log.text();
}

// Each assembler gets a different stop token, so the two expected lines check both the tag and the
// token named in the log.
TEST(ChatMlStopLog, StopTokenIsLoggedWithTheTag) {
    LogCapture log;
    Qwen3MessageAssembler a;
    assembleAll(a, {"<|im_start|>"});
    Qwen35MessageAssembler b;
    assembleAll(b, {"<|im_end|>"});
    EXPECT_TRUE(log.contains("[Qwen3Assembler] 종료 토큰 감지: <|im_start|> → 생성 중지"));
    EXPECT_TRUE(log.contains("[Qwen35Assembler] 종료 토큰 감지: <|im_end|> → 생성 중지"));
}

}  // namespace
}  // namespace ostrel
