/*
 * Pins the exact prompt text that the Gemma 4 renderer builds from a chat history, and the ranges
 * it records for client text. The helper level sets the thinking options, render returns the text
 * alone, and clientTexts cuts the recorded ranges out of a full RenderedPrompt. Whole strings are
 * compared because markers and line feeds are part of the format the model reads. Further tests
 * cover malformed messages, the factory and the function that strips thoughts from text.
 */
#include "server/prompts/Gemma4Renderer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ostrel {
namespace {

RenderOptions level(int32_t thinkLevel, bool noThinking = false) {
    RenderOptions options;
    options.thinkLevel = thinkLevel;
    options.noThinking = noThinking;
    return options;
}

std::string render(const std::vector<Json>& messages, const RenderOptions& options) {
    return Gemma4Renderer().renderMessages(messages, options);
}

const Json kTools = Json::parse(R"([{"name":"get","description":"Gets"}])");
// Keys come out in alphabetical order with an indent of two spaces, so the description precedes
// the name although kTools lists them the other way round.
const std::string kToolsText = "[\n  {\n    \"description\": \"Gets\",\n    \"name\": \"get\"\n  }\n]";

// Levels of zero and below mean off, levels 1 and 2 give the same text, and noThinking wins over
// level 2. With thinking on, a system turn is written just for the think marker, and the prompt
// ends in an open thought channel for the model to continue.
TEST(Gemma4Renderer, EmptyHistoryByThinkingLevel) {
    const std::string off = "<|turn>model\n";
    const std::string on = "<|turn>system\n<|think|>\n<turn|>\n<|turn>model\n<|channel>thought\n";
    EXPECT_EQ(render({}, level(0)), off);
    EXPECT_EQ(render({}, level(-3)), off);
    EXPECT_EQ(render({}, level(1)), on);
    EXPECT_EQ(render({}, level(2)), on);
    EXPECT_EQ(render({}, level(2, true)), off);
}

TEST(Gemma4Renderer, MixedRolesWithToolsAndThinking) {
    const std::vector<Json> messages = {
        Json::parse(R"({"role":"system","content":"  Be exact.\n"})"),
        Json::parse(R"({"role":"user","content":" What is the weather?\t"})"),
        Json::parse(R"({"role":"assistant","content":[{"type":"text","text":"Checking. "},
                        {"type":"tool_use","id":"x","name":"get","input":{"city":"Oslo"}}]})"),
        Json::parse(R"({"role":"tool","content":[{"type":"tool_result","content":"  12 C  "}]})"),
        Json::parse(R"({"role":"assistant","content":"<|channel>thought\nIt is cold.<channel|>It is 12 C. "})"),
        Json::parse(R"({"role":"developer","content":" Late rule \n"})"),
        Json::parse(R"({"content":"\n And tomorrow?"})"),
        Json::parse(R"({"role":"someone","content":"x"})"),
    };
    // The part shared by both renderings, from the instructions on. The assistant becomes "model",
    // while a tool, a missing role and an unknown one become "user". A turn's text is trimmed as a
    // whole, so the space after "Checking." survives in front of the call. The call keeps its name
    // and arguments but loses its id, and the earlier thought is left out.
    const std::string body =
        "Be exact.\n\n## Available Tools\n\n" + kToolsText + "<turn|>\n"
        "<|turn>user\nWhat is the weather?<turn|>\n"
        "<|turn>model\nChecking. {\"arguments\":{\"city\":\"Oslo\"},\"name\":\"get\"}<turn|>\n"
        "<|turn>user\n12 C<turn|>\n"
        "<|turn>model\nIt is 12 C.<turn|>\n"
        "<|turn>system\nLate rule<turn|>\n"
        "<|turn>user\nAnd tomorrow?<turn|>\n"
        "<|turn>user\nx<turn|>\n"
        "<|turn>model\n";
    RenderOptions on = level(1);
    on.tools = kTools;
    RenderOptions off = level(0);
    off.tools = kTools;
    // Thinking adds text in two places: the marker at the head of the system turn and the open
    // channel after the last model header.
    EXPECT_EQ(render(messages, on), "<|turn>system\n<|think|>\n" + body + "<|channel>thought\n");
    EXPECT_EQ(render(messages, off), "<|turn>system\n" + body);
}

// The tool list lives in the system turn, so one is made when the history has none.
TEST(Gemma4Renderer, ToolsWithoutSystemMessage) {
    RenderOptions options = level(0);
    options.tools = kTools;
    EXPECT_EQ(render({Json::parse(R"({"role":"user","content":"hi"})")}, options),
              "<|turn>system\n## Available Tools\n\n" + kToolsText + "<turn|>\n<|turn>user\nhi<turn|>\n<|turn>model\n");
    // An empty array counts as no tools, so neither the heading nor the system turn is written.
    options.tools = Json::array();
    EXPECT_EQ(render({Json::parse(R"({"role":"user","content":"hi"})")}, options), "<|turn>user\nhi<turn|>\n<|turn>model\n");
}

TEST(Gemma4Renderer, FirstInstructionMessageBecomesTheSystemTurn) {
    EXPECT_EQ(render({Json::parse(R"({"role":"developer","content":"Be brief"})")}, level(0)),
              "<|turn>system\nBe brief<turn|>\n<|turn>model\n");
    // An empty instruction message still produces its turn: its role and position decide, not its
    // text.
    EXPECT_EQ(render({Json::parse(R"({"role":"system","content":""})")}, level(0)),
              "<|turn>system\n<turn|>\n<|turn>model\n");
    // Only the first message is taken as the instructions.
    EXPECT_EQ(render({Json::parse(R"({"role":"user","content":"a"})"), Json::parse(R"({"role":"system","content":"b"})")},
                     level(0)),
              "<|turn>user\na<turn|>\n<|turn>system\nb<turn|>\n<|turn>model\n");
}

// The client texts that a rendered prompt records, in order.
std::vector<std::string> clientTexts(const RenderedPrompt& prompt) {
    std::vector<std::string> texts;
    // Offsets and lengths count bytes of the prompt's text; an offset past the end makes substr
    // throw, which fails the test.
    for (const TextSpan& span : prompt.clientSpans) texts.push_back(prompt.text.substr(span.offset, span.length));
    return texts;
}

// Client text is recorded as it stands in the prompt, after trimming and conversion. The system
// text and the tool list are two ranges because the heading lies between them, while the
// assistant's text and call touch and form one.
TEST(Gemma4Renderer, ClientSpansCoverEveryClientTextAndNothingElse) {
    const std::vector<Json> messages = {
        Json::parse(R"({"role":"system","content":"  Be exact.\n"})"),
        Json::parse(R"({"role":"user","content":" What is the weather?\t"})"),
        Json::parse(R"({"role":"assistant","content":[{"type":"text","text":"Checking. "},
                        {"type":"tool_use","id":"x","name":"get","input":{"city":"Oslo"}}]})"),
        Json::parse(R"({"role":"tool","content":[{"type":"tool_result","content":"  12 C  "}]})"),
        Json::parse(R"({"role":"assistant","content":"<|channel>thought\nIt is cold.<channel|>It is 12 C. "})"),
        Json::parse(R"({"role":"developer","content":" Late rule \n"})"),
        Json::parse(R"({"role":"user","content":""})"),
        Json::parse(R"({"role":"user<|turn>","content":"x"})"),
    };
    // Both levels must give the same list: the think marker and the open channel belong to the
    // template, so they shift offsets without adding a range.
    for (int32_t thinkLevel : {0, 1}) {
        SCOPED_TRACE(thinkLevel);
        RenderOptions options = level(thinkLevel);
        options.tools = kTools;
        const RenderedPrompt prompt = Gemma4Renderer().renderPrompt(messages, options);
        // Both entry points must agree on the text, or the exact strings tested above would say
        // nothing about the prompt that carries the ranges.
        EXPECT_EQ(prompt.text, render(messages, options));
        // Roles are the template's own ("user<|turn>" is mapped to "user"), and so is the
        // tool list's heading; empty texts leave no range.
        const std::vector<std::string> expected = {"Be exact.",
                                                   kToolsText,
                                                   "What is the weather?",
                                                   "Checking. {\"arguments\":{\"city\":\"Oslo\"},\"name\":\"get\"}",
                                                   "12 C",
                                                   "It is 12 C.",
                                                   "Late rule",
                                                   "x"};
        EXPECT_EQ(clientTexts(prompt), expected);
    }

    // A tool list that opens the system text: the heading stays the template's.
    RenderOptions toolsOnly = level(0);
    toolsOnly.tools = kTools;
    const RenderedPrompt prompt = Gemma4Renderer().renderPrompt({Json::parse(R"({"content":"hi"})")}, toolsOnly);
    EXPECT_EQ(prompt.text, "<|turn>system\n## Available Tools\n\n" + kToolsText + "<turn|>\n<|turn>user\nhi<turn|>\n<|turn>model\n");
    EXPECT_EQ(clientTexts(prompt), (std::vector<std::string>{kToolsText, "hi"}));
    // This prompt consists of the template's own text alone, so it is not empty and still has no
    // range.
    EXPECT_TRUE(Gemma4Renderer().renderPrompt({}, level(1)).clientSpans.empty());
}

TEST(Gemma4Renderer, WrongJsonTypesRaiseTypeErrors) {
    EXPECT_THROW(render({Json("text")}, level(0)), Json::type_error);
    EXPECT_THROW(render({Json::parse(R"({"role":5,"content":"x"})")}, level(0)), Json::type_error);
    // A valid first message must not hide a bad one behind it.
    EXPECT_THROW(render({Json::parse(R"({"role":"user","content":"a"})"), Json(3)}, level(0)), Json::type_error);
}

TEST(Gemma4Renderer, FactoryKey) {
    auto renderer = createChatPromptRenderer("gemma4");
    // The cast looks at the object's real type, so a key that led to another renderer would give
    // null here.
    EXPECT_NE(dynamic_cast<Gemma4Renderer*>(renderer.get()), nullptr);
}

TEST(StripThoughtChannels, KeepsOnlyTextOutsideThoughts) {
    struct Case {
        const char* text;
        const char* kept;
    };
    // A thought that is never closed swallows the rest of the text. A closing marker without an
    // opening one is dropped and the text before it stays: "A<channel|>B" gives "AB", whereas the
    // assembler would turn "A" into a thought. The result is trimmed, so the space before the
    // unclosed channel goes too.
    const Case cases[] = {
        {"<|channel>thought\nplan<channel|>Answer", "Answer"},
        {"A<channel|>B", "AB"},
        {"Answer <|channel>thought never closed", "Answer"},
        {"x<|channel>t1<channel|>y<|channel>t2<channel|>z", "xyz"},
        {" \t plain \r\n", "plain"},
        {"<channel|><channel|>", ""},
        {"", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(stripThoughtChannels(c.text), c.kept);
    }
}

}  // namespace
}  // namespace ostrel
