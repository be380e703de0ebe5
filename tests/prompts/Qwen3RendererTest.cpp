// Exact ChatML prompts of the Qwen3 family.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server/prompts/LLMChatPromptRenderer.h"
#include "server/prompts/Qwen3Renderer.h"

namespace ostrel {
namespace {

// Compares whole prompts rendered for the Qwen3 family with literal texts, so a changed blank or
// line break fails a test. Conversations are written as JSON texts, parsed by parseAll() and
// passed with options() to render(), which uses a new renderer for each call. An expected prompt
// is put together from a system block, the message blocks, an opened assistant turn and a tail
// that depends on the thinking level. The shared constants hold those parts, so a change of format
// has to be made in them as well as in the literals of single tests.
const char* kToolsJson = R"([{"name":"get_weather","description":"Current weather","input_schema":{"type":"object"}}])";
// The tool list is printed with an indent of two, and its keys come out in alphabetical order:
// "description" leads here although kToolsJson starts with "name".
const std::string kToolsText =
    "\n\n## Available Tools\n\n"
    "[\n"
    "  {\n"
    "    \"description\": \"Current weather\",\n"
    "    \"input_schema\": {\n"
    "      \"type\": \"object\"\n"
    "    },\n"
    "    \"name\": \"get_weather\"\n"
    "  }\n"
    "]";

// An already closed, empty thought: the model continues after it and so answers without thinking.
const std::string kClosedThought = "<think>\n\n</think>\n\n";
// Ends in an open marker, which is the form that primes an assembler into thought mode.
const std::string kOpenThought = "<think>\n";

RenderOptions options(int level, bool tools = false, bool noThinking = false) {
    RenderOptions o;
    o.thinkLevel = level;
    // Without the flag, tools keeps its default value, which has to render like a conversation
    // that has no tools.
    if (tools) o.tools = Json::parse(kToolsJson);
    o.noThinking = noThinking;
    return o;
}

std::string render(const std::vector<Json>& messages, const RenderOptions& o) {
    return Qwen3Renderer().renderMessages(messages, o);
}

std::vector<Json> parseAll(std::initializer_list<const char*> texts) {
    std::vector<Json> out;
    for (const char* t : texts) out.push_back(Json::parse(t));
    return out;
}

// System, user, an assistant tool call, its result and a second user turn.
std::vector<Json> toolConversation() {
    return parseAll({
        R"({"role":"system","content":"You are terse."})",
        R"({"role":"user","content":"Weather in Seoul?"})",
        R"({"role":"assistant","content":[{"type":"tool_use","id":"toolu_1","name":"get_weather","input":{"city":"Seoul"}}]})",
        R"({"role":"tool","content":[{"type":"tool_result","tool_use_id":"toolu_1","content":"21C, clear"}]})",
        R"({"role":"user","content":"Thanks!"})",
    });
}

// The tool call becomes one compact JSON line of "arguments" and "name"; its id and type are left
// out, as is the id of the result. The last line opens the assistant turn without closing it, so
// that a tail can follow.
const std::string kToolConversationBody =
    "<|im_start|>user\nWeather in Seoul?\n<|im_end|>\n"
    "<|im_start|>assistant\n{\"arguments\":{\"city\":\"Seoul\"},\"name\":\"get_weather\"}\n<|im_end|>\n"
    "<|im_start|>tool\n21C, clear\n<|im_end|>\n"
    "<|im_start|>user\nThanks!\n<|im_end|>\n"
    "<|im_start|>assistant\n";

// Level 0 appends the closed thought, level 1 appends nothing and leaves the choice to the model,
// and level 2 appends the open marker. The part before the tail is the same for all three.
TEST(Qwen3Renderer, ToolConversationAtEveryThinkingLevel) {
    const std::string head = "<|im_start|>system\nYou are terse." + kToolsText + "\n<|im_end|>\n";
    EXPECT_EQ(render(toolConversation(), options(0, true)), head + kToolConversationBody + kClosedThought);
    EXPECT_EQ(render(toolConversation(), options(1, true)), head + kToolConversationBody);
    EXPECT_EQ(render(toolConversation(), options(2, true)), head + kToolConversationBody + kOpenThought);
}

TEST(Qwen3Renderer, WithoutToolsTheSystemBlockHasNoToolList) {
    EXPECT_EQ(render(toolConversation(), options(1)),
              "<|im_start|>system\nYou are terse.\n<|im_end|>\n" + kToolConversationBody);
}

// With no system message given, a default one is put in front, and it carries the tool list just
// as a given one would.
TEST(Qwen3Renderer, EmptyConversationGetsTheDefaultSystemBlock) {
    const std::string plain = "<|im_start|>system\nYou are a helpful assistant.\n<|im_end|>\n<|im_start|>assistant\n";
    EXPECT_EQ(render({}, options(1)), plain);
    EXPECT_EQ(render({}, options(0)), plain + kClosedThought);
    EXPECT_EQ(render({}, options(2)), plain + kOpenThought);
    EXPECT_EQ(render({}, options(1, true)), "<|im_start|>system\nYou are a helpful assistant." + kToolsText +
                                                "\n<|im_end|>\n<|im_start|>assistant\n");
}

// The noThinking switch wins over the level, even over 2. Levels out of range act like the nearest
// end: 7 opens a thought as 2 does, and -1 closes it as 0 does.
TEST(Qwen3Renderer, ThinkingTailFollowsLevelAndSwitch) {
    const std::string plain = render({}, options(1));
    EXPECT_EQ(render({}, options(2, false, true)), plain + kClosedThought);
    EXPECT_EQ(render({}, options(1, false, true)), plain + kClosedThought);
    EXPECT_EQ(render({}, options(7)), plain + kOpenThought);
    EXPECT_EQ(render({}, options(-1)), plain + kClosedThought);
}

// The role is compared exactly, so "System" is copied as an ordinary role and the default block is
// still added. A missing role becomes "user", and unknown roles pass through.
TEST(Qwen3Renderer, RolesAreCopiedAndOnlyExactSystemCounts) {
    const std::string defaultSystem = "<|im_start|>system\nYou are a helpful assistant.\n<|im_end|>\n";
    EXPECT_EQ(render(parseAll({R"({"role":"developer","content":"Be brief."})", R"({"role":"user","content":"Hi"})"}),
                     options(1)),
              defaultSystem +
                  "<|im_start|>developer\nBe brief.\n<|im_end|>\n"
                  "<|im_start|>user\nHi\n<|im_end|>\n"
                  "<|im_start|>assistant\n");
    EXPECT_EQ(render(parseAll({R"({"role":"System","content":"S"})"}), options(1)),
              defaultSystem + "<|im_start|>System\nS\n<|im_end|>\n<|im_start|>assistant\n");
    EXPECT_EQ(render(parseAll({R"({"content":"no role"})", R"({"role":"narrator","content":"x"})"}), options(1)),
              defaultSystem +
                  "<|im_start|>user\nno role\n<|im_end|>\n"
                  "<|im_start|>narrator\nx\n<|im_end|>\n"
                  "<|im_start|>assistant\n");
}

// One system message anywhere suppresses the default block, even when it is empty and not first.
// Each system block repeats the tool list, so two of them give two lists.
TEST(Qwen3Renderer, EverySystemMessageKeepsItsPlaceAndGetsTheTools) {
    auto messages = parseAll({R"({"role":"user","content":"U"})", R"({"role":"system","content":""})",
                              R"({"role":"system","content":"Second"})"});
    EXPECT_EQ(render(messages, options(1, true)),
              "<|im_start|>user\nU\n<|im_end|>\n"
              "<|im_start|>system\n" + kToolsText + "\n<|im_end|>\n"
              "<|im_start|>system\nSecond" + kToolsText + "\n<|im_end|>\n"
              "<|im_start|>assistant\n");
}

// The template adds its own line break after the text, so content ending in two gives three. The
// thinking block is left out, the call follows "Checking. " with nothing in between, and null
// content gives an empty text.
TEST(Qwen3Renderer, MessageTextsAreCopiedByteForByte) {
    auto messages = parseAll({
        R"({"role":"user","content":"  spaced \n\n"})",
        R"({"role":"assistant","content":[{"type":"thinking","thinking":"hidden"},{"type":"text","text":"Checking. "},{"type":"tool_use","name":"f","input":{"q":"é"}}]})",
        R"({"role":"user","content":null})",
    });
    EXPECT_EQ(render(messages, options(1)),
              "<|im_start|>system\nYou are a helpful assistant.\n<|im_end|>\n"
              "<|im_start|>user\n  spaced \n\n\n<|im_end|>\n"
              "<|im_start|>assistant\nChecking. {\"arguments\":{\"q\":\"é\"},\"name\":\"f\"}\n<|im_end|>\n"
              "<|im_start|>user\n\n<|im_end|>\n"
              "<|im_start|>assistant\n");
}

// A null role is an error, unlike an absent one, which counts as "user". The last case shows that
// a bad message is also refused when a valid one comes before it.
TEST(Qwen3Renderer, MessagesOfTheWrongTypeRaiseTheJsonTypeError) {
    EXPECT_THROW(render({Json("just text")}, options(1)), Json::type_error);
    EXPECT_THROW(render(parseAll({R"({"role":5,"content":"x"})"}), options(1)), Json::type_error);
    EXPECT_THROW(render(parseAll({R"({"role":"user","content":"x"})", R"({"role":null})"}), options(1)),
                 Json::type_error);
}

// Both keys must give the same prompt; the richest case, with tools and an open thought, is
// compared.
TEST(Qwen3Renderer, TheFactoryKeysRenderAlike) {
    auto a = createChatPromptRenderer("qwen3");
    auto b = createChatPromptRenderer("qwen35");
    EXPECT_EQ(a->renderMessages(toolConversation(), options(2, true)),
              b->renderMessages(toolConversation(), options(2, true)));
}

}  // namespace
}  // namespace ostrel
