// The assembler framework: releasing message text, the default assembler's pull cycle and
// the assembler factory.
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "PromptTestSupport.h"
#include "server/foundation/Utf8.h"
#include "server/prompts/AssemblerFactory.h"
#include "server/prompts/DefaultMessageAssembler.h"
#include "server/prompts/Qwen35MessageAssembler.h"
#include "server/prompts/Qwen3MessageAssembler.h"

namespace ostrel {
namespace {

using test::assembleAll;
using test::LogCapture;

// ---- appendUtf8Delta ----

struct DeltaCase {
    // One scripted run of appendUtf8Delta. The texts and deltas must have the same length, because
    // the test indexes deltas by the position in texts without a bounds check.
    const char* name;
    std::vector<std::string> texts;   // appended one after another
    std::vector<std::string> deltas;  // released by each call
    std::string held;                 // pending after the last call
};

// Characters of three and four bytes, so that they can be cut at different places, followed by
// U+FFFD, the replacement character that stands in for malformed bytes.
const std::string kEuro = "\xE2\x82\xAC";
const std::string kGrin = "\xF0\x9F\x98\x80";
const std::string kFffd = "\xEF\xBF\xBD";

class AppendUtf8Delta : public ::testing::TestWithParam<DeltaCase> {};

// The pending string lives across the calls of one case, while delta starts empty each time. That
// way a character begun in one text can be finished by the next, and each call is compared with
// what it alone released.
TEST_P(AppendUtf8Delta, ReleasesWellFormedTextAndHoldsOnlyAnIncompleteTail) {
    const DeltaCase& c = GetParam();
    std::string pending;
    for (size_t i = 0; i < c.texts.size(); ++i) {
        std::string delta;
        appendUtf8Delta(pending, c.texts[i], delta);
        EXPECT_EQ(delta, c.deltas[i]) << "call " << i;
        EXPECT_TRUE(isValidUtf8(delta)) << "call " << i;
    }
    EXPECT_EQ(pending, c.held);
}

// A tail is held only while further bytes could still complete it. With "ab" plus two of the euro
// sign's three bytes, "ab" goes out at once and the two bytes wait for the third. ED A0 would
// start a surrogate and E0 80 an overlong form, so no later byte can repair them and each byte is
// replaced immediately. When E2 82 is held and "z" follows, the two held bytes were a good start
// of a character and share a single replacement.
INSTANTIATE_TEST_SUITE_P(
    Cases, AppendUtf8Delta,
    ::testing::Values(
        DeltaCase{"ascii", {"Hello", " world"}, {"Hello", " world"}, ""},
        DeltaCase{"empty", {"", "a", ""}, {"", "a", ""}, ""},
        DeltaCase{"whole_characters", {kEuro + "1", kGrin}, {kEuro + "1", kGrin}, ""},
        DeltaCase{"valid_prefix_released_before_a_cut_character",
                  {"ab" + kEuro.substr(0, 2), kEuro.substr(2) + "c"}, {"ab", kEuro + "c"}, ""},
        DeltaCase{"four_byte_character_byte_by_byte",
                  {kGrin.substr(0, 1), kGrin.substr(1, 1), kGrin.substr(2, 1), kGrin.substr(3, 1)},
                  {"", "", "", kGrin}, ""},
        DeltaCase{"tail_still_held_at_the_end", {"x" + kGrin.substr(0, 3)}, {"x"}, kGrin.substr(0, 3)},
        DeltaCase{"stray_continuation_byte", {"a\x80" "b"}, {"a" + kFffd + "b"}, ""},
        DeltaCase{"byte_that_never_leads", {"\xFF", "ok"}, {kFffd, "ok"}, ""},
        DeltaCase{"overlong_lead", {"\xC0\xAF"}, {kFffd + kFffd}, ""},
        DeltaCase{"broken_sequence_is_not_held", {"\xE2(", "x"}, {kFffd + "(", "x"}, ""},
        DeltaCase{"held_bytes_broken_by_next_text", {"\xE2\x82", "z"}, {"", kFffd + "z"}, ""},
        DeltaCase{"surrogate_is_never_completed", {"\xED\xA0"}, {kFffd + kFffd}, ""},
        DeltaCase{"overlong_three_byte_prefix_is_not_held", {"\xE0\x80"}, {kFffd + kFffd}, ""},
        DeltaCase{"above_u10ffff", {"\xF4\x90\x80\x80"}, {kFffd + kFffd + kFffd + kFffd}, ""}),
    [](const ::testing::TestParamInfo<DeltaCase>& param) { return std::string(param.param.name); });

// The delta is extended, not overwritten, so several calls within one pull can add up: "x"
// followed by "y" gives "xy".
TEST(AppendUtf8DeltaCall, AppendsToTheDeltaOfThePull) {
    std::string pending;
    std::string delta = "x";
    appendUtf8Delta(pending, "y", delta);
    EXPECT_EQ(delta, "xy");
}

// ---- default assembler ----

TEST(DefaultMessageAssembler, EndAtTheFirstPullGivesOneEmptyFrame) {
    // The pull that reports the end counts as a token and is reported like the others. An empty
    // source therefore yields one snapshot and one frame with a token count of 1 and no content.
    DefaultMessageAssembler assembler;
    auto r = assembleAll(assembler, {});
    ASSERT_EQ(r.snapshots.size(), 1u);
    EXPECT_EQ(r.snapshots[0].tokens, 1);
    EXPECT_EQ(r.snapshots[0].lastPiece, "");
    EXPECT_EQ(r.snapshots[0].delta, "");
    EXPECT_EQ(r.snapshots[0].phase, 2);
    ASSERT_EQ(r.frames.size(), 1u);
    const ModelMessage& f = r.frames[0];
    EXPECT_EQ(f.role, "assistant");
    EXPECT_EQ(f.channel, "message");
    EXPECT_EQ(f.metaType, "message");
    EXPECT_EQ(f.contentType, "text/plain");
    EXPECT_EQ(f.content, "");
    EXPECT_EQ(f.tokens, 1);
}

// The prompt ends inside an open think tag and the pieces contain tags too, yet all of it remains
// message text, because this assembler does not interpret tags. Four pieces and the end pull make
// five snapshots, five tokens and five pulls.
TEST(DefaultMessageAssembler, EveryPieceIsMessageTextAndIsReported) {
    DefaultMessageAssembler assembler;
    assembler.primeFromRawPrompt("<|im_start|>assistant\n<think>\n");
    auto r = assembleAll(assembler, {"Hi", "<think>", " there", "<|im_end|>"});
    ASSERT_EQ(r.snapshots.size(), 5u);
    const std::vector<std::string> deltas = {"Hi", "<think>", " there", "<|im_end|>", ""};
    for (size_t i = 0; i < r.snapshots.size(); ++i) {
        const AssemblingSnapshot& s = r.snapshots[i];
        EXPECT_EQ(s.tokens, static_cast<int64_t>(i + 1));
        EXPECT_EQ(s.delta, deltas[i]);
        EXPECT_EQ(s.lastPiece, deltas[i]);
        EXPECT_EQ(s.metaType, "message");
        EXPECT_EQ(s.role, "assistant");
    }
    ASSERT_EQ(r.frames.size(), 1u);
    EXPECT_EQ(r.frames[0].content, "Hi<think> there<|im_end|>");
    EXPECT_EQ(r.frames[0].tokens, 5);
    EXPECT_EQ(r.pulls, 5);
}

// The bounds hold because before and after come from the same clock as the frame. A finer clock
// could read 5400 here while the frame carried 5000, and the lower bound would fail. All snapshots
// repeat the frame's start time, so the start is taken once per assembly.
TEST(DefaultMessageAssembler, TimesAreWholeSecondsOfOneAssembly) {
    DefaultMessageAssembler assembler;
    const int64_t before = assemblyClockMs();
    auto r = assembleAll(assembler, {"a", "b"});
    const int64_t after = assemblyClockMs();
    ASSERT_EQ(r.frames.size(), 1u);
    const ModelMessage& f = r.frames[0];
    EXPECT_EQ(f.startedAtMs % 1000, 0);
    EXPECT_EQ(f.updatedAtMs % 1000, 0);
    EXPECT_GE(f.startedAtMs, before);
    EXPECT_LE(f.updatedAtMs, after);
    EXPECT_GE(f.updatedAtMs, f.startedAtMs);
    for (const AssemblingSnapshot& s : r.snapshots) EXPECT_EQ(s.startedAtMs, f.startedAtMs);
}

// The first piece carries one byte of the three-byte euro sign. That byte is kept out of the first
// delta and released with the second, so a client is not sent half a character, and the frame
// still holds the full text.
TEST(DefaultMessageAssembler, CharacterCutAcrossPiecesStreamsWhenComplete) {
    DefaultMessageAssembler assembler;
    auto r = assembleAll(assembler, {"x" + kEuro.substr(0, 1), kEuro.substr(1) + "y"});
    ASSERT_EQ(r.snapshots.size(), 3u);
    EXPECT_EQ(r.snapshots[0].delta, "x");
    EXPECT_EQ(r.snapshots[1].delta, kEuro + "y");
    EXPECT_EQ(r.frames[0].content, "x" + kEuro + "y");
}

// Errors from either callable reach the caller unchanged. The callback throws on its second
// report, and the pull count of 2 shows that each piece is reported before the next is pulled and
// that nothing is pulled after the error.
TEST(DefaultMessageAssembler, ExceptionsOfTheCallablesPassThrough) {
    {
        DefaultMessageAssembler assembler;
        auto failing = [](std::string&) -> bool { throw std::runtime_error("source broke"); };
        EXPECT_THROW(assembler.assemble(failing, [](const AssemblingSnapshot&) {}), std::runtime_error);
    }
    {
        DefaultMessageAssembler assembler;
        test::ScriptedPieces script{{"a", "b"}};
        int reports = 0;
        auto onSnapshot = [&](const AssemblingSnapshot&) {
            if (++reports == 2) throw std::logic_error("client gone");
        };
        EXPECT_THROW(assembler.assemble(script.source(), onSnapshot), std::logic_error);
        EXPECT_EQ(script.pulls, 2);
    }
}

// An empty source fails on the first pull. An empty callback is noticed only when the first report
// is due, which is why one piece has already been taken from the script by then.
TEST(DefaultMessageAssembler, EmptyCallablesRaiseBadFunctionCall) {
    {
        DefaultMessageAssembler assembler;
        EXPECT_THROW(assembler.assemble(PieceSource(), [](const AssemblingSnapshot&) {}), std::bad_function_call);
    }
    {
        DefaultMessageAssembler assembler;
        test::ScriptedPieces script{{"a"}};
        EXPECT_THROW(assembler.assemble(script.source(), SnapshotCallback()), std::bad_function_call);
        EXPECT_EQ(script.pulls, 1);
    }
}

// A source may return false and still leave text in its argument. That text must not be taken for
// a last piece, so pullPiece empties it; it also drops the previous delta and counts the end pull
// as a token.
TEST(PullPiece, ClearsAPieceThatASourceLeftBehindAtTheEnd) {
    AssemblingSnapshot s;
    s.delta = "old";
    PieceSource sloppy = [](std::string& piece) {
        piece = "stale";
        return false;
    };
    EXPECT_FALSE(pullPiece(sloppy, s));
    EXPECT_EQ(s.lastPiece, "");
    EXPECT_EQ(s.delta, "");
    EXPECT_EQ(s.tokens, 1);
}

// ---- factory ----

enum class Kind { Default, Qwen3, Qwen35 };

// The warns field tells a key that is known from one that merely falls back: "default" and an
// unknown key give the same class, but just the latter logs a warning.
struct FactoryCase {
    const char* key;
    Kind kind;
    bool warns;
};

class CreateAssembler : public ::testing::TestWithParam<FactoryCase> {};

// The capture has to exist before the factory runs, since the log lines are written during the
// call.
TEST_P(CreateAssembler, SelectsByExactKey) {
    const FactoryCase& c = GetParam();
    LogCapture log;
    auto assembler = createAssembler(c.key, nullptr);
    ASSERT_TRUE(assembler);
    switch (c.kind) {
        case Kind::Default: EXPECT_NE(dynamic_cast<DefaultMessageAssembler*>(assembler.get()), nullptr); break;
        case Kind::Qwen3: EXPECT_NE(dynamic_cast<Qwen3MessageAssembler*>(assembler.get()), nullptr); break;
        case Kind::Qwen35: EXPECT_NE(dynamic_cast<Qwen35MessageAssembler*>(assembler.get()), nullptr); break;
    }
    EXPECT_TRUE(log.contains(std::string("[Assembler] 사용할 어셈블러 타입: ") + c.key));
    // Comparing with the expected flag tests both directions: a missing warning fails for an
    // unknown key, and a stray warning fails for a known one.
    EXPECT_EQ(log.contains(std::string("[Assembler] 알 수 없는 어셈블러 타입: ") + c.key + " → default 사용"), c.warns);
    EXPECT_EQ(log.contains("[Assembler] Qwen35MessageAssembler 생성됨"), c.kind == Kind::Qwen35);
}

// Case and blanks count, so "Qwen3" and "qwen3 " with its trailing blank fall back to the default
// with a warning. "qwen30" is a known key of its own that selects the Qwen3 assembler.
INSTANTIATE_TEST_SUITE_P(Keys, CreateAssembler,
                         ::testing::Values(FactoryCase{"qwen3", Kind::Qwen3, false},
                                           FactoryCase{"qwen30", Kind::Qwen3, false},
                                           FactoryCase{"qwen35", Kind::Qwen35, false},
                                           FactoryCase{"default", Kind::Default, false},
                                           FactoryCase{"Qwen3", Kind::Default, true},
                                           FactoryCase{"qwen3 ", Kind::Default, true},
                                           FactoryCase{"", Kind::Default, true},
                                           FactoryCase{"something-else", Kind::Default, true}));

// The whole captured text is compared, so at level 2 the line naming the chosen type must be
// absent and the warning must be the sole output, wrapped in its colour codes and ended by a line
// feed.
TEST(CreateAssemblerLog, WarningIsALevelTwoLine) {
    LogCapture log(2);
    createAssembler("Qwen3", nullptr);
    EXPECT_EQ(log.text(), "\33[1;33m[Assembler] 알 수 없는 어셈블러 타입: Qwen3 → default 사용\33[0m\n");
}

}  // namespace
}  // namespace ostrel
