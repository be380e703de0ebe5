/*
 * Checks how JSON tool definitions are turned into the TypeScript-like namespace that the gpt-oss
 * prompt shows to the model. toolNamespace() is tested with whole tool lists, schemaToTsType()
 * with single schemas, and spacedJsonText() with the JSON text that also appears in default
 * comments. Spaces, commas and line breaks are part of the expected result, since the text is
 * compared as a whole. Some malformed input falls back to "any" or is left out, while other input
 * raises a type error, and the tests fix which is which.
 */
#include "server/prompts/HarmonyToolNamespace.h"

#include <gtest/gtest.h>

#include <string>

namespace ostrel {
namespace {

const std::string kHead = "## functions\n\nnamespace functions {\n\n";
const std::string kTail = "} // namespace functions";

// The namespace of one tool whose only parameter is `name` with the given schema.
std::string oneParameter(const char* name, const Json& schema) {
    Json tool = {{"name", "f"}, {"description", "d"}};
    // The parameter is not listed as required, so its line starts with "p?" for a parameter named
    // p.
    tool["parameters"] = {{"type", "object"}, {"properties", {{name, schema}}}};
    return toolNamespace(Json::array({tool}));
}

// The frame that fits oneParameter(): a tool f described as "d", with only the lines between its
// braces left to the test.
std::string parameterLines(const std::string& lines) {
    return kHead + "// d\ntype f = (_: {\n" + lines + "}) => any;\n\n" + kTail;
}

TEST(HarmonyToolNamespace, WrappedDefinitionWithRequiredAndEnumDefault) {
    // This definition is wrapped in a "function" object; the bare form used in the other tests is
    // accepted as well. The default of a string enum is written without quotes, and the comma that
    // ends the line comes after the default comment.
    const Json tools = Json::parse(R"([{"type":"function","function":{
        "name":"get_weather","description":"Weather now",
        "parameters":{"type":"object","required":["location"],"properties":{
            "location":{"type":"string","description":"City name"},
            "unit":{"type":"string","enum":["c","f"],"default":"c"}}}}}])");
    EXPECT_EQ(toolNamespace(tools),
              kHead +
                  "// Weather now\n"
                  "type get_weather = (_: {\n"
                  "// City name\n"
                  "location: string,\n"
                  "unit?: \"c\" | \"f\", // default: c,\n"
                  "}) => any;\n\n" +
                  kTail);
}

TEST(HarmonyToolNamespace, ToolsWithoutParametersAndWithoutDescription) {
    // No parameters, empty properties, parameters of the wrong type and a schema without
    // properties all give an empty argument list.
    const Json tools = Json::parse(R"([
        {"name":"ping"},
        {"name":"noop","description":"Nothing","parameters":{"type":"object","properties":{}}},
        {"name":"odd","parameters":"not an object"},
        {"name":"bare","parameters":{"type":"object"}}])");
    EXPECT_EQ(toolNamespace(tools), kHead +
                                        "// \ntype ping = () => any;\n\n"
                                        "// Nothing\ntype noop = () => any;\n\n"
                                        "// \ntype odd = () => any;\n\n"
                                        "// \ntype bare = () => any;\n\n" +
                                        kTail);
}

TEST(HarmonyToolNamespace, DescriptionsWithLineBreaksStayInsideTheirComments) {
    // Each kind of line break (\n, \r\n and a lone \r) is kept and followed by a new "// ".
    // Without that prefix the rest of a description would stand outside its comment. A plain
    // string is accepted for "required" too, so p gets no question mark.
    const Json tools = Json::parse(R"([{"name":"f","description":"First line\nSecond line\r\nThird\rFourth",
        "parameters":{"properties":{"p":{"type":"string","description":"a\nb"}},"required":"p"}}])");
    EXPECT_EQ(toolNamespace(tools), kHead +
                                        "// First line\n// Second line\r\n// Third\r// Fourth\n"
                                        "type f = (_: {\n"
                                        "// a\n// b\n"
                                        "p: string,\n"
                                        "}) => any;\n\n" +
                                        kTail);
}

TEST(HarmonyToolNamespace, DefaultComments) {
    struct Case {
        const char* schema;
        const char* line;
    };
    // A string default is quoted for a plain string type, but not with an enum or oneOf. After a
    // oneOf type the comment follows with no comma or space before it. A description that is not a
    // string is ignored, and a schema that is not an object gives "any".
    const Case cases[] = {
        {R"({"type":"number","default":1.5})", "p?: number, // default: 1.5,\n"},
        {R"({"type":"object","default":{"b":1,"a":[1,2]}})", "p?: object, // default: {\"a\": [1, 2], \"b\": 1},\n"},
        {R"({"type":"string","default":"x"})", "p?: string, // default: \"x\",\n"},
        {R"({"type":"string","enum":["x","y"],"default":"x"})", "p?: \"x\" | \"y\", // default: x,\n"},
        {R"({"enum":[1,2],"default":{"k":[true]}})", "p?: any, // default: {\"k\": [true]},\n"},
        {R"({"oneOf":[{"type":"string"},{"type":"number"}],"default":3})", "p?: string | number// default: 3,\n"},
        {R"({"oneOf":[{"type":"string"}],"default":"s"})", "p?: string// default: s,\n"},
        {R"({"type":"string","description":7})", "p?: string,\n"},
        {R"("not a schema")", "p?: any,\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.schema);
        EXPECT_EQ(oneParameter("p", Json::parse(c.schema)), parameterLines(c.line));
    }
}

TEST(HarmonyToolNamespace, PropertiesInKeyOrderWithRequiredMarks) {
    const Json tools = Json::parse(R"([{"name":"f","description":"d","parameters":{
        "required":["b"],"properties":{"c":{"type":"boolean"},"a":{"type":"integer"},"b":{"type":"string"}}}}])");
    // The order comes from the keys, not from the definition, which lists c, a, b. Only b is
    // required, so it alone has no question mark.
    EXPECT_EQ(toolNamespace(tools), parameterLines("a?: number,\nb: string,\nc?: boolean,\n"));
}

TEST(HarmonyToolNamespace, SchemaTypes) {
    const std::string key39(39, 'k');
    const std::string key40(40, 'k');
    // Builds an array whose items are objects with one required string property, so the length of
    // the key sets the length of the item type.
    auto objectOf = [](const std::string& key) {
        Json items = {{"type", "object"}, {"required", Json::array({key})}};
        // Indexing a missing key creates it, so the properties object comes into being here.
        items["properties"][key] = {{"type", "string"}};
        return Json{{"type", "array"}, {"items", items}};
    };
    struct Case {
        Json schema;
        std::string type;
    };
    // With 39 letters the item type takes 2 + 39 + 8 + 1 = 50 bytes and still gets brackets; one
    // more letter makes it 51 and the array becomes "any[]". Nullable adds "| null" to strings and
    // arrays, but not to numbers, booleans or type lists. An enum counts only beside the type
    // "string", and oneOf wins over type. A oneOf that mixes in a bare object collapses to "any",
    // while other variants keep their own description or default as a comment.
    const Case cases[] = {
        {5, "any"},
        {Json::parse(R"({})"), "any"},
        {Json::parse(R"({"type":5})"), "any"},
        {Json::parse(R"({"type":"null"})"), "any"},
        {Json::parse(R"({"type":"integer","nullable":true})"), "number"},
        {Json::parse(R"({"type":"number"})"), "number"},
        {Json::parse(R"({"type":"boolean","nullable":true})"), "boolean"},
        {Json::parse(R"({"type":"string","nullable":true})"), "string | null"},
        {Json::parse(R"({"type":"string","nullable":false})"), "string"},
        {Json::parse(R"({"type":["string","null"]})"), "string | null"},
        {Json::parse(R"({"type":["string",3],"nullable":true})"), "string | any"},
        {Json::parse(R"({"type":[]})"), "any"},
        {Json::parse(R"({"type":"array","items":{"type":"string"}})"), "string[]"},
        {Json::parse(R"({"type":"array","items":{"type":"integer"}})"), "number[]"},
        {Json::parse(R"({"type":"array","nullable":true,"items":{"type":"boolean"}})"), "boolean[] | null"},
        {Json::parse(R"({"type":"array"})"), "any[]"},
        {Json::parse(R"({"type":"array","items":[{"type":"string"}]})"), "any[]"},
        {Json::parse(R"({"type":"array","items":{"type":["string","number"]}})"), "string | number[]"},
        {Json::parse(R"({"type":"array","items":{"type":["object","object"]}})"), "any[]"},
        {Json::parse(R"({"type":"array","items":{"type":"object"}})"), "object[]"},
        {objectOf(key39), "{\n" + key39 + ": string}[]"},  // 50 bytes inside still get brackets
        {objectOf(key40), "any[]"},
        {Json::parse(R"({"type":"string","enum":["a",1,true]})"), "\"a\" | \"1\" | \"true\""},
        {Json::parse(R"({"type":"string","enum":[],"nullable":true})"), ""},
        {Json::parse(R"({"enum":["a"]})"), "any"},
        {Json::parse(R"({"type":"object"})"), "object"},
        {Json::parse(R"({"type":"object","properties":{}})"), "{\n}"},
        {Json::parse(R"({"type":"object","required":"a","properties":{"b":{"type":"number"},"a":{"type":"string"}}})"),
         "{\na: string, b?: number}"},
        {Json::parse(R"({"oneOf":[{"type":"object"},{"type":"object"}]})"), "any"},
        {Json::parse(R"({"oneOf":[{"type":"string"},{"type":"object"}]})"), "any"},
        {Json::parse(R"({"oneOf":[{"type":"object","properties":{"x":{"type":"number"}}}]})"), "{\nx?: number}"},
        {Json::parse(R"({"oneOf":[{"type":"string","description":"a name"},{"type":"number","default":1},"z"]})"),
         "string// a name | number// default: 1 | any"},
        {Json::parse(R"({"type":"string","oneOf":[{"type":"number"}]})"), "number"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.schema.dump());
        EXPECT_EQ(schemaToTsType(c.schema), c.type);
    }
}

TEST(HarmonyToolNamespace, SpacedJsonText) {
    EXPECT_EQ(spacedJsonText(Json::parse(R"({"b":[1,"x",null,true,2.5],"a":{}})")),
              "{\"a\": {}, \"b\": [1, \"x\", null, true, 2.5]}");
    EXPECT_EQ(spacedJsonText(Json::array()), "[]");
    // Text outside ASCII stays as UTF-8 bytes; only quotes and control characters are escaped.
    EXPECT_EQ(spacedJsonText(Json("caf\xC3\xA9 \"q\"\n")), "\"caf\xC3\xA9 \\\"q\\\"\\n\"");
    // The byte FF is never valid UTF-8 and is replaced by U+FFFD, the bytes EF BF BD. The literals
    // are split because a hex escape would otherwise take in the letter b as another digit.
    EXPECT_EQ(spacedJsonText(Json("a\xFF" "b")), "\"a\xEF\xBF\xBD" "b\"");
    Json badKey = Json::object();
    badKey["k\xFF"] = 1;
    // The replacement covers string values only: an invalid byte in a key raises an error.
    EXPECT_THROW(spacedJsonText(badKey), Json::type_error);
}

TEST(HarmonyToolNamespace, TypeErrorsOfMalformedDefinitions) {
    // One bad entry fails the whole list, even after a good one. A number as type gives "any" in a
    // schema on its own, but throws inside a oneOf with several variants. Likewise a tool's
    // description has to be a string, although a parameter's may be anything.
    const char* bad[] = {
        R"([5])",
        R"([{"function":{"name":"f"}}, "text"])",
        R"([{"name":5}])",
        R"([{"name":"f","description":["x"]}])",
        R"([{"name":"f","parameters":{"properties":{"p":{"oneOf":[{"type":1},{"type":"string"}]}}}}])",
        R"([{"name":"f","parameters":{"properties":{"p":{"type":"string","nullable":"yes"}}}}])",
    };
    for (const char* tools : bad) {
        SCOPED_TRACE(tools);
        // A mistyped literal would raise parse_error, which is another type, and so could not pass
        // for the expected failure.
        EXPECT_THROW(toolNamespace(Json::parse(tools)), Json::type_error);
    }
}

}  // namespace
}  // namespace ostrel
