// The renderer factory, the plain-text renderer and the helpers shared by the families.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "PromptTestSupport.h"
#include "server/prompts/LLMChatPromptRenderer.h"
#include "server/prompts/Qwen3Renderer.h"
#include "server/prompts/RawRenderer.h"

namespace ostrel {
namespace {

using test::LogCapture;

// ---- messageContentText ----

struct ContentCase {
    // The name becomes part of the generated test's name, so it must be unique and consist of
    // letters, digits and underscores.
    const char* name;
    const char* message;  // JSON text of the message
    std::string text;
};

class MessageContentText : public ::testing::TestWithParam<ContentCase> {};

// The message is parsed inside the test, so a typing error in one case's JSON fails that case and
// not the setup of the whole suite.
TEST_P(MessageContentText, ReadsTheContentAsText) {
    EXPECT_EQ(messageContentText(Json::parse(GetParam().message)), GetParam().text);
}

// A string is returned untouched, blanks included; content that is neither string nor array gives
// empty text. Parts of an array are joined without a separator. A tool use turns into compact JSON
// with its keys sorted and its id dropped; a missing input becomes {} and a missing name an empty
// string. A tool result gives its string or the text parts of its list. Parts of other types, and
// entries that are not objects, add nothing, so the last case yields just "yes".
INSTANTIATE_TEST_SUITE_P(
    Cases, MessageContentText,
    ::testing::Values(
        ContentCase{"string", R"({"role":"user","content":"  as is \n"})", "  as is \n"},
        ContentCase{"no_content", R"({"role":"user"})", ""},
        ContentCase{"null_content", R"({"content":null})", ""},
        ContentCase{"number_content", R"({"content":42})", ""},
        ContentCase{"object_content", R"({"content":{"type":"text","text":"x"}})", ""},
        ContentCase{"not_an_object", R"(["content","x"])", ""},
        ContentCase{"two_text_parts", R"({"content":[{"type":"text","text":"A"},{"type":"text","text":"B"}]})", "AB"},
        ContentCase{"text_part_without_text", R"({"content":[{"type":"text"},{"type":"text","text":"B"}]})", "B"},
        ContentCase{"tool_use",
                    R"({"content":[{"type":"tool_use","id":"t1","name":"get_weather","input":{"unit":"C","city":"서울"}}]})",
                    R"({"arguments":{"city":"서울","unit":"C"},"name":"get_weather"})"},
        ContentCase{"tool_use_without_input", R"({"content":[{"type":"tool_use","name":"now"}]})",
                    R"({"arguments":{},"name":"now"})"},
        ContentCase{"tool_use_without_name", R"({"content":[{"type":"tool_use","input":[1,2]}]})",
                    R"({"arguments":[1,2],"name":""})"},
        ContentCase{"tool_use_of_a_server_reply", R"({"content":[{"type":"tool_use","id":"c1","raw":"<|start|>x"}]})",
                    R"({"arguments":{},"name":""})"},
        ContentCase{"text_then_tool_use",
                    R"({"content":[{"type":"text","text":"Let me check."},{"type":"thinking","thinking":"hmm"},{"type":"tool_use","name":"f","input":{"a":1}}]})",
                    R"(Let me check.{"arguments":{"a":1},"name":"f"})"},
        ContentCase{"tool_result_string", R"({"content":[{"type":"tool_result","tool_use_id":"t1","content":"21도"}]})",
                    "21도"},
        ContentCase{"tool_result_parts",
                    R"({"content":[{"type":"tool_result","content":[{"type":"text","text":"R1"},{"type":"image","source":{}},{"type":"text","text":"R2"}]}]})",
                    "R1R2"},
        ContentCase{"tool_result_without_content", R"({"content":[{"type":"tool_result"}]})", ""},
        ContentCase{"tool_result_number_content", R"({"content":[{"type":"tool_result","content":5}]})", ""},
        ContentCase{"unknown_parts",
                    R"({"content":[{"type":"image","text":"no"},{"type":"thinking","thinking":"no"},{"text":"no"},"no",7,{"type":"text","text":"yes"}]})",
                    "yes"}),
    [](const ::testing::TestParamInfo<ContentCase>& param) { return std::string(param.param.name); });

// A missing member is tolerated, but one of the wrong type is an error. Note the last message: a
// bare string inside the list of a tool result throws, while a bare string directly in the content
// array is skipped.
TEST(MessageContentTextErrors, MembersOfTheWrongTypeRaiseTheJsonTypeError) {
    for (const char* message : {
             R"({"content":[{"type":5}]})",
             R"({"content":[{"type":"text","text":7}]})",
             R"({"content":[{"type":"tool_use","name":true}]})",
             R"({"content":[{"type":"tool_result","content":["plain"]}]})",
         }) {
        EXPECT_THROW(messageContentText(Json::parse(message)), Json::type_error) << message;
    }
}

// The message is built from values because the parser would already reject these bytes: C3 needs a
// continuation byte and "(" is none. The error therefore arises when the tool use is written out
// as JSON text.
TEST(MessageContentTextErrors, InvalidUtf8InAToolUseRaisesTheJsonTypeError) {
    Json part = {{"type", "tool_use"}, {"name", "f"}, {"input", {{"q", std::string("\xC3(")}}}};
    Json message = {{"content", Json::array({part})}};
    EXPECT_THROW(messageContentText(message), Json::type_error);
}

// ---- toolsSection ----

TEST(ToolsSection, AppendsTheToolsIndentedWithSortedKeys) {
    // The section is added behind the existing text, with an indent of two blanks and without a
    // final line feed. Keys are sorted at each depth, so "description" precedes "name" although
    // the input has them the other way round. Korean text is written as it is, not as escapes, and
    // the empty schema stays {} on one line.
    Json tools = Json::parse(R"([{"name":"get_weather","description":"날씨 조회",
        "input_schema":{"type":"object","properties":{"city":{"type":"string"}},"required":["city"]}},
        {"name":"now","input_schema":{}}])");
    std::string text = "SYS";
    toolsSection(text, tools);
    EXPECT_EQ(text,
              "SYS\n\n## Available Tools\n\n"
              "[\n"
              "  {\n"
              "    \"description\": \"날씨 조회\",\n"
              "    \"input_schema\": {\n"
              "      \"properties\": {\n"
              "        \"city\": {\n"
              "          \"type\": \"string\"\n"
              "        }\n"
              "      },\n"
              "      \"required\": [\n"
              "        \"city\"\n"
              "      ],\n"
              "      \"type\": \"object\"\n"
              "    },\n"
              "    \"name\": \"get_weather\"\n"
              "  },\n"
              "  {\n"
              "    \"input_schema\": {},\n"
              "    \"name\": \"now\"\n"
              "  }\n"
              "]");
}

// The heading must not appear without tools below it. Null, a string, an empty array and objects
// all leave the text alone, even an object that contains a filled array.
TEST(ToolsSection, AppendsNothingWithoutANonEmptyArray) {
    for (const Json& tools : {Json(), Json::object(), Json::array(), Json("tools"), Json::parse(R"({"a":[1]})")}) {
        std::string text = "SYS";
        toolsSection(text, tools);
        EXPECT_EQ(text, "SYS") << tools.dump();
    }
}

// The byte FF cannot occur in UTF-8, so writing the array out fails. The test says nothing about
// the state of the text after the throw.
TEST(ToolsSection, InvalidUtf8RaisesTheJsonTypeError) {
    std::string text;
    EXPECT_THROW(toolsSection(text, Json::array({std::string("\xFF")})), Json::type_error);
}

// ---- RawRenderer ----

TEST(RawRenderer, EachMessageTextEndsWithALineFeed) {
    RawRenderer renderer;
    RenderOptions options;
    // Tools and a think level are set to show that this renderer ignores both: neither leaves a
    // trace in the expected output.
    options.tools = Json::parse(R"([{"name":"f"}])");
    options.thinkLevel = 2;
    std::vector<Json> messages = {Json::parse(R"({"role":"system","content":"A"})"),
                                  Json::parse(R"({"role":"assistant","content":[{"type":"text","text":"B"}]})"),
                                  Json::parse(R"({"role":"user","content":""})"), Json(17)};
    // Roles are ignored too. The four messages give "A", "B" and two empty texts, the last because
    // a bare number has no content, and each text still gets its line feed. Without messages the
    // result is empty.
    EXPECT_EQ(renderer.renderMessages(messages, options), "A\nB\n\n\n");
    EXPECT_EQ(renderer.renderMessages({}, options), "");
}

// ---- factory ----

struct RendererCase {
    // A false qwen3 means that the raw renderer is expected, either because the key asks for it or
    // as the fallback; warns separates the two.
    const char* key;
    bool qwen3;
    bool warns;
};

class CreateChatPromptRenderer : public ::testing::TestWithParam<RendererCase> {};

// The class is checked through dynamic_cast, and the creation line must name the key as it was
// passed in, even if the factory then falls back to the raw renderer.
TEST_P(CreateChatPromptRenderer, SelectsByExactKey) {
    const RendererCase& c = GetParam();
    LogCapture log;
    auto renderer = createChatPromptRenderer(c.key);
    ASSERT_TRUE(renderer);
    if (c.qwen3) EXPECT_NE(dynamic_cast<Qwen3Renderer*>(renderer.get()), nullptr);
    else EXPECT_NE(dynamic_cast<RawRenderer*>(renderer.get()), nullptr);
    EXPECT_TRUE(log.contains(std::string("[LLMChatPromptRenderer] 생성: ") + c.key));
    EXPECT_EQ(log.contains(std::string("[LLMChatPromptRenderer] 알 수 없는 타입: ") + c.key + " → raw 사용"), c.warns);
}

// The accepted keys differ from those of createAssembler: "qwen30" and "buffered_tag" are known
// there but fall back with a warning here. Both "qwen3" and "qwen35" give the same renderer class,
// and "default" selects the raw one silently.
INSTANTIATE_TEST_SUITE_P(Keys, CreateChatPromptRenderer,
                         ::testing::Values(RendererCase{"qwen3", true, false}, RendererCase{"qwen35", true, false},
                                           RendererCase{"default", false, false}, RendererCase{"Qwen3", false, true},
                                           RendererCase{"qwen30", false, true},
                                           RendererCase{"buffered_tag", false, true}, RendererCase{"", false, true}));

// As with the assembler factory, the exact comparison also proves that the creation line is not
// logged at level 2; the warning alone remains.
TEST(CreateChatPromptRendererLog, WarningIsALevelTwoLine) {
    LogCapture log(2);
    createChatPromptRenderer("Qwen3");
    EXPECT_EQ(log.text(), "\33[1;33m[LLMChatPromptRenderer] 알 수 없는 타입: Qwen3 → raw 사용\33[0m\n");
}

}  // namespace
}  // namespace ostrel
