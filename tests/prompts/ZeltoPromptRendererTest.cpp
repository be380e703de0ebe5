// The decision prompt renderer: exact prompt texts, the layout's budgets and refusals, the
// temperatures, and the whole path through the generated decision model.
#include <gtest/gtest.h>
#include <llama.h>

#include <functional>
#include <string>
#include <vector>

#include "PromptTestSupport.h"
#include "server/engines/NuvikDecisionEngine.h"
#include "server/prompts/ZeltoPromptRenderer.h"
#include "support/TestEnv.h"
#include "support/NuvikExceptionCode.h"

namespace ostrel {
namespace {

// Checks the decision prompt from its text to its scores. The first tests compare rendered
// strings; the layout tests skip the tokenizer and feed hand-made token lists, where 1, 2 and 3
// stand for CLS, SEP and MASK and number ranges show which part a token came from. The fixture at
// the end joins the steps on a real engine: render, tokenize, lay out, score. In all of them the
// mask is what ties a score to a candidate, so the number of mask tokens has to equal the number
// of choices.
constexpr int32_t kCls = 1;
constexpr int32_t kSep = 2;
constexpr int32_t kMask = 3;

// The texts are used by render and the ids by layout, so each pair has to name the same token. The
// default head budget of 64 leaves room for the short prompts of most layout tests.
DecisionModelInfo zeltoInfo(uint64_t maxHeadTokens = 64) {
    DecisionModelInfo info;
    info.type = "zelto";
    info.maxHeadTokens = maxHeadTokens;
    info.clsPrefix = "[CLS]";
    info.sepText = "[SEP]";
    info.maskText = "[MASK]";
    info.sepId = kSep;
    info.maskId = kMask;
    return info;
}

std::string render(const std::string& query, const OrderedJson& context, const std::vector<std::string>& choices,
                   const DecisionModelInfo& info = zeltoInfo()) {
    // The context is a JSON value, so a plain string given by a test is converted to a JSON string
    // on the way in.
    return ZeltoPromptRenderer().render(DecisionQuestion{query, context, choices}, info);
}

using test::codeOf;

// The tokens of a rendered prompt: CLS, a head of `head` tokens (100, 101, ...), SEP, one
// span per candidate (MASK and its tokens, numbered from 1000 * (i + 1)), SEP, `context`
// tokens (900, ...) and SEP.
std::vector<int32_t> promptTokens(size_t head, const std::vector<size_t>& candidates, size_t context) {
    // With head 5, candidates {3, 3} and context 4 this gives 21 tokens, the masks at 7 and 11.
    // The ranges stay apart while a head has at most 800 tokens, so a token found in the wrong
    // part shows at once.
    std::vector<int32_t> out = {kCls};
    for (size_t i = 0; i < head; ++i) out.push_back(static_cast<int32_t>(100 + i));
    out.push_back(kSep);
    for (size_t c = 0; c < candidates.size(); ++c) {
        out.push_back(kMask);
        for (size_t i = 0; i < candidates[c]; ++i) out.push_back(static_cast<int32_t>(1000 * (c + 1) + i));
    }
    out.push_back(kSep);
    for (size_t i = 0; i < context; ++i) out.push_back(static_cast<int32_t>(900 + i));
    out.push_back(kSep);
    return out;
}

std::vector<int32_t> run(int32_t first, size_t count) {
    std::vector<int32_t> out;
    for (size_t i = 0; i < count; ++i) out.push_back(first + static_cast<int32_t>(i));
    return out;
}

// Copies the parts into a new vector, so the result may be assigned to a vector that is itself one
// of the parts.
std::vector<int32_t> concat(std::initializer_list<std::vector<int32_t>> parts) {
    std::vector<int32_t> out;
    for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

// A string context is written bare, without quotes; other values are written as JSON with a blank
// after each comma and colon.
TEST(ZeltoRender, WritesTheLayoutOfTheQuestion) {
    EXPECT_EQ(render("Which one?", "It is cold.", {"coat", "shorts"}),
              "[CLS]choice question: Which one?[SEP][MASK] coat[MASK] shorts[SEP]It is cold.[SEP]");

    // The keys are deliberately not in alphabetical order: the client's order has to survive, as
    // do non-ASCII letters.
    OrderedJson context = OrderedJson::parse(
        R"({"z": "first", "a": [1, 2.5, "x", null, true], "o": {}, "e": [], "q": "say \"hi\"", "k": "한국어"})");
    EXPECT_EQ(render("Q", context, {"a", "b"}),
              "[CLS]choice question: Q[SEP][MASK] a[MASK] b[SEP]"
              R"({"z": "first", "a": [1, 2.5, "x", null, true], "o": {}, "e": [], "q": "say \"hi\"", "k": "한국어"})"
              "[SEP]");
    EXPECT_EQ(render("Q", OrderedJson(), {"a"}), "[CLS]choice question: Q[SEP][MASK] a[SEP]null[SEP]");
    EXPECT_EQ(render("Q", 42, {"a"}), "[CLS]choice question: Q[SEP][MASK] a[SEP]42[SEP]");
}

// Each mask text in the query, the candidates and the context, object keys included, becomes one
// blank. Otherwise it would be tokenized as a further marker and the count would no longer match
// the choices.
TEST(ZeltoRender, ClientTextNeverCarriesTheMaskText) {
    OrderedJson context = OrderedJson::parse(R"({"a[MASK]b": {"[MASK]": ["x[MASK]", 1]}, "k": "[MASK][MASK]"})");
    EXPECT_EQ(render("why [MASK]?", context, {"one[MASK]two", "[MASK]"}),
              "[CLS]choice question: why  ?[SEP][MASK] one two[MASK]  [SEP]"
              R"({"a b": {" ": ["x ", 1]}, "k": "  "})"
              "[SEP]");
    EXPECT_EQ(render("[MASK]", "in [MASK] text", {"a"}), "[CLS]choice question:  [SEP][MASK] a[SEP]in   text[SEP]");

    // A mask text with a space in it cannot be formed anew around an inserted space.
    DecisionModelInfo spaced = zeltoInfo();
    spaced.maskText = "< >";
    // Replacing inside "<< >>" once gives "< >", which is the mask text again, so the replacement
    // has to be repeated until none is left; the result is a single blank.
    EXPECT_EQ(render("<< >>", "", {"a"}, spaced), "[CLS]choice question:  [SEP]< > a[SEP][SEP]");

    // Without a mask text, client text stays as it is.
    DecisionModelInfo bare = zeltoInfo();
    bare.maskText.clear();
    // The marker itself is empty here too, so the candidate follows the separator with just its
    // leading blank.
    EXPECT_EQ(render("[MASK]", "[MASK]", {"[MASK]"}, bare), "[CLS]choice question: [MASK][SEP] [MASK][SEP][MASK][SEP]");
}

// Inserted text is not searched again, so a replacement that contains the searched text still
// ends: "aaa" with "a" to "aa" gives six letters. An empty search text changes nothing.
TEST(ZeltoRender, ReplaceHelpers) {
    EXPECT_EQ(replaceAll("abcabc", "b", "XbX"), "aXbXcaXbXc");
    EXPECT_EQ(replaceAll("aaa", "a", "aa"), "aaaaaa");
    EXPECT_EQ(replaceAll("text", "", "x"), "text");
    EXPECT_EQ(replaceAll("", "a", "b"), "");

    OrderedJson value = OrderedJson::parse(R"({"k-a": ["a", {"a": "aa"}], "n": 1, "b": false, "z": null})");
    // Strings are changed at any depth, keys as well as values: "k-a" becomes "k--". Numbers,
    // booleans and null stay as they are.
    EXPECT_EQ(replaceInJsonStrings(value, "a", "-").dump(), R"({"k-a":["-",{"a":"--"}],"n":1,"b":false,"z":null})");
    EXPECT_EQ(decisionContextText(OrderedJson::parse(R"([{"b": 1, "a": [[]]}, "s"])")), R"([{"b": 1, "a": [[]]}, "s"])");
}

// CLS takes index 0, the head 1 to 5 and SEP 6, which puts the first mask at 7. It and its three
// tokens reach index 10, so the second mask is at 11.
TEST(ZeltoLayout, KeepsAPromptWithinBudgetAsItIs) {
    const std::vector<int32_t> tokens = promptTokens(5, {3, 3}, 4);
    DecisionLayout layout = ZeltoPromptRenderer().layout(tokens, 2, zeltoInfo(64));
    EXPECT_EQ(layout.tokens, tokens);
    EXPECT_EQ(layout.markerPositions, (std::vector<int32_t>{7, 11}));
    EXPECT_EQ(layout.column, 0);
    EXPECT_FALSE(layout.truncated);
}

TEST(ZeltoLayout, FitsHeadAndCandidatesToTheBudget) {
    // keptSpan counts the mask as well as the candidate's tokens, so a kept span of 28 means 27
    // tokens of text; keptHead counts neither CLS nor SEP.
    struct Case {
        const char* name;
        uint64_t budget;
        size_t head;
        std::vector<size_t> candidates;
        size_t keptHead;
        size_t keptSpan;
    };
    const std::vector<Case> cases = {
        // 61-token spans are cut to 49 (T = 147); 147 + 16 > 100, so each keeps 84 / 3 = 28 and
        // the head keeps 100 - 84 = 16.
        {"three long candidates", 100, 30, {60, 60, 60}, 16, 28},
        // (10 - 10) / 2 = 0 is raised to 4 per span; the head keeps the minimum of 8.
        {"tiny budget", 10, 12, {10, 10}, 8, 4},
        // Only the first cut: 49 + 49 + 16 <= 200; the head keeps all of its 20 tokens.
        {"candidate limit only", 200, 20, {70, 2}, 20, 49},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<int32_t> tokens = promptTokens(c.head, c.candidates, 3);
        DecisionLayout layout = ZeltoPromptRenderer().layout(tokens, c.candidates.size(), zeltoInfo(c.budget));
        std::vector<int32_t> expected = concat({{kCls}, run(100, c.keptHead), {kSep}});
        std::vector<int32_t> markers;
        for (size_t i = 0; i < c.candidates.size(); ++i) {
            // The position is taken before the span is appended, so it points at the mask. In the
            // first case CLS, 16 head tokens and SEP put it at 18, and spans of 28 give 46 and 74
            // next.
            markers.push_back(static_cast<int32_t>(expected.size()));
            // A span shorter than the limit stays whole: the candidate of 2 tokens keeps its 3,
            // mask included, beside one cut to 49.
            const size_t span = std::min(c.keptSpan, c.candidates[i] + 1);
            expected = concat({expected, {kMask}, run(static_cast<int32_t>(1000 * (i + 1)), span - 1)});
        }
        // The context is not charged to the head budget and must come through uncut, even in the
        // case with a budget of 10.
        expected = concat({expected, {kSep}, run(900, 3), {kSep}});
        EXPECT_EQ(layout.tokens, expected);
        EXPECT_EQ(layout.markerPositions, markers);
        EXPECT_TRUE(layout.truncated);
    }
}

// The last span runs from its mask at 5 to the separator at 7, so it counts 2 tokens. The three 9s
// and the separator after them are treated like context and copied.
TEST(ZeltoLayout, ASeparatorInTheLastCandidateEndsItsSpan) {
    const std::vector<int32_t> tokens = {kCls, 100, kSep, kMask, 7, kMask, 8, kSep, 9, 9, 9, kSep, 900, kSep};
    DecisionLayout layout = ZeltoPromptRenderer().layout(tokens, 2, zeltoInfo(4));
    // Spans of 2 each, head budget 8: nothing is cut, the rest of the candidate is carried along.
    EXPECT_EQ(layout.tokens, tokens);
    EXPECT_EQ(layout.markerPositions, (std::vector<int32_t>{3, 5}));
}

// Layout addresses tokens by position, so a list of another shape is refused with code 3 before
// anything is cut.
TEST(ZeltoLayout, RefusesTokensNotLaidOutAsRendered) {
    struct Case {
        const char* name;
        std::vector<int32_t> tokens;
        uint64_t choices;
        const char* message;
    };
    // The first group of conditions shares one message, which gives just the counts. They can
    // agree, as in markers=1, choices=1, when a separator is missing or the first mask comes too
    // early. Equal counts of zero are refused as well.
    const std::vector<Case> cases = {
        {"one marker too many", {kCls, 5, kSep, kMask, 6, kMask, 7, kMask, kSep, 8, kSep}, 2,
         "unexpected decision prompt layout (markers=3, choices=2)"},
        {"no candidates", {kCls, 5, kSep, kSep, 8, kSep}, 0, "unexpected decision prompt layout (markers=0, choices=0)"},
        {"first marker too early", {kSep, kMask, 6, kSep, 8, kSep}, 1,
         "unexpected decision prompt layout (markers=1, choices=1)"},
        {"no separator before the first marker", {kCls, 5, 5, kMask, 6, kSep, 8, kSep}, 1,
         "unexpected decision prompt layout (markers=1, choices=1)"},
        {"last token not a separator", {kCls, 5, kSep, kMask, 6, kSep, 8}, 1,
         "unexpected decision prompt layout (markers=1, choices=1)"},
        {"no separator after the candidates", {kCls, 5, kSep, kMask, 6, 7, kSep}, 1,
         "unexpected decision prompt layout (no [SEP] after choices)"},
        {"empty", {}, 1, "unexpected decision prompt layout (markers=0, choices=1)"},
    };
    for (const Case& c : cases) {
        std::string message;
        EXPECT_EQ(codeOf([&] { ZeltoPromptRenderer().layout(c.tokens, c.choices, zeltoInfo()); }, &message), 3)
            << c.name;
        EXPECT_EQ(message, c.message) << c.name;
    }
}

TEST(DecisionPrompt, TemperatureByNumberOfCandidates) {
    DecisionModelInfo info = zeltoInfo();
    // The number of candidates selects a key by range: up to 2, 3 to 5, 6 to 10, and 11 or more.
    // The counts below test both ends of the ranges, and 0 and 1 share the entry for 2.
    info.temperatures = {{"choice.2", 0.5f}, {"choice.3_5", 0.6f}, {"choice.6_10", 0.7f}, {"choice.11", 0.9f}};
    const std::vector<std::pair<uint64_t, float>> counted = {{0, 0.5f}, {1, 0.5f}, {2, 0.5f},  {3, 0.6f},  {5, 0.6f},
                                                             {6, 0.7f}, {10, 0.7f}, {11, 0.9f}, {255, 0.9f}};
    for (const auto& [count, expected] : counted) EXPECT_FLOAT_EQ(choiceTemperature(info, count), expected) << count;

    // Four candidates look for "choice.3_5" first; as it is absent, the general "choice" entry
    // applies.
    info.temperatures = {{"choice.2", 0.5f}, {"choice", 0.8f}};
    EXPECT_FLOAT_EQ(choiceTemperature(info, 2), 0.5f);
    EXPECT_FLOAT_EQ(choiceTemperature(info, 4), 0.8f);
    // With neither the matching range nor "choice" present the result is 1.0; the entry of a
    // neighbouring range is not borrowed.
    info.temperatures = {{"choice.3_5", 0.6f}};
    EXPECT_FLOAT_EQ(choiceTemperature(info, 2), 1.0f);
}

// An unknown type gives a null pointer and a log line, not an exception, so callers have to test
// the result.
TEST(DecisionPrompt, RendererByDecisionType) {
    EXPECT_NE(dynamic_cast<ZeltoPromptRenderer*>(createDecisionPrompt(zeltoInfo()).get()), nullptr);
    test::LogCapture log(2);
    DecisionModelInfo other = zeltoInfo();
    other.type = "vento";
    EXPECT_EQ(createDecisionPrompt(other), nullptr);
    EXPECT_TRUE(log.contains("[DecisionPrompt] 지원하지 않는 판정 타입: vento"));
}

// The route's path: render, tokenize with special tokens parsed, lay out, score the markers.
class ZeltoOnDecisionModel : public ::testing::Test {
protected:
    // llama.cpp keeps one log callback for the whole process, so setting it once before the suite
    // is enough.
    static void SetUpTestSuite() {
        auto quiet = [](ggml_log_level, const char*, void*) {};
        llama_log_set(quiet, nullptr);
    }

    // GoogleTest makes a new fixture for each test, so the model is loaded and the context set up
    // anew every time. The model has to be loaded before initContext.
    void SetUp() override {
        ModelLoadConfig config;
        config.modelPath = test::testModel("qwen3-decision.gguf").string();
        config.nGpuLayers = 0;
        config.assemblerConfig.assembler = "zelto";
        engine_.loadModel(config);
        ContextConfig context;
        context.nCtx = 256;
        context.nBatch = 128;
        context.nUbatch = 128;
        context.nThreads = 2;
        context.nThreadsBatch = 2;
        engine_.initContext(context);
        // A fatal failure in SetUp keeps the test body from running; this matters because layoutOf
        // dereferences the pointer without a check.
        ASSERT_NE(engine_.decisionInfo(), nullptr);
    }

    // Render and layout must get the same info and the same choices, since layout compares the
    // masks it finds with the number of candidates that render wrote. The special texts have to be
    // parsed into single tokens for the masks to be found by id.
    DecisionLayout layoutOf(const DecisionQuestion& question) {
        const DecisionModelInfo& info = *engine_.decisionInfo();
        auto renderer = createDecisionPrompt(info);
        std::vector<int32_t> tokens = engine_.tokenizeText(renderer->render(question, info), false, true);
        return renderer->layout(tokens, question.choices.size(), info);
    }

    NuvikDecisionEngine engine_;
};

TEST_F(ZeltoOnDecisionModel, RendersLaysOutAndScores) {
    const DecisionQuestion question{"Choose the option that best fits the query.", "Is it raining?",
                                    {"yes", "no", "maybe"}};
    DecisionLayout layout = layoutOf(question);
    EXPECT_FALSE(layout.truncated);
    ASSERT_EQ(layout.markerPositions.size(), 3u);
    const int32_t mask = engine_.decisionInfo()->maskId;
    // The positions refer to the token list after layout, not to the one that came from the
    // tokenizer; both are therefore handed on together.
    for (int32_t position : layout.markerPositions) EXPECT_EQ(layout.tokens[static_cast<size_t>(position)], mask);
    EXPECT_EQ(layout.tokens.front(), 151646);  // [CLS]

    // There is one score per marker, in a list as long as the choices, and the reported prompt
    // length is that of the laid-out tokens.
    LabelScores scores = engine_.scoreMarkers(layout.tokens, layout.markerPositions, layout.column);
    EXPECT_EQ(scores.scores.size(), 3u);
    EXPECT_EQ(scores.promptTokens, static_cast<int32_t>(layout.tokens.size()));
}

// One mask left over from the client would make four or more markers for three choices, and layout
// would throw. Separator texts in the query, a candidate and the context must not lead to a
// refusal either.
TEST_F(ZeltoOnDecisionModel, MaskAndSeparatorTextsFromTheClientCannotBreakTheLayout) {
    OrderedJson context = OrderedJson::parse(R"({"[MASK]": "[MASK]", "list": ["[SEP]", {"a[MASK]": 1}]})");
    const DecisionQuestion question{"Pick [MASK] one [SEP] now", context, {"first [MASK]", "[SEP] second", "[MASK]"}};
    DecisionLayout layout;
    ASSERT_NO_THROW(layout = layoutOf(question));
    EXPECT_EQ(layout.markerPositions.size(), 3u);
    EXPECT_NO_THROW(engine_.scoreMarkers(layout.tokens, layout.markerPositions, layout.column));
}

TEST_F(ZeltoOnDecisionModel, ALongQuestionIsShortenedAndTheContextKept) {
    std::string longQuery;
    // Eighty repeated words are meant to exceed the head budget, while the two short candidates
    // need no cut.
    for (int i = 0; i < 80; ++i) longQuery += "very ";
    std::string context;
    for (int i = 0; i < 30; ++i) context += "rain ";
    const DecisionQuestion question{longQuery + "long question", context, {"yes", "no"}};
    DecisionLayout layout = layoutOf(question);
    EXPECT_TRUE(layout.truncated);
    // The head keeps 64 minus the two candidate spans; the context follows uncut.
    const std::vector<int32_t> contextTokens = engine_.tokenizeText(context, false, false);
    // Taking away the final separator, the context, the separator before it and all that precedes
    // the first mask leaves the tokens of the candidate spans.
    const size_t spans = static_cast<size_t>(layout.tokens.size()) - 1 - contextTokens.size() - 1 -
                         static_cast<size_t>(layout.markerPositions.front());
    // CLS and the separator stand before the first mask besides the head, hence the 2. If the
    // spans took 4 tokens, the head would keep 60 and the first mask would be at 62.
    EXPECT_EQ(static_cast<size_t>(layout.markerPositions.front()) - 2, 64 - spans);
}

}  // namespace
}  // namespace ostrel
