#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server/foundation/Files.h"
#include "server/foundation/Json.h"
#include "support/TestEnv.h"

namespace ostrel {
namespace {

// nested(2, '[', ']', "7") gives "[[7]]".
std::string nested(size_t depth, char open = '[', char close = ']', const std::string& inner = "") {
    return std::string(depth, open) + inner + std::string(depth, close);
}

// A value `depth` arrays deep, built without recursion.
template <typename J = Json>
J deepValue(size_t depth) {
    J value = 1;
    for (size_t i = 0; i < depth; ++i) {
        J around = J::array();
        around.push_back(std::move(value));
        value = std::move(around);
    }
    return value;
}

enum class Outcome { Parsed, TooDeep, Invalid };

const char* nameOf(Outcome o) { return o == Outcome::Parsed ? "parsed" : o == Outcome::TooDeep ? "too deep" : "invalid"; }

// How the bounded parser takes `text`; the forms without exceptions and the ordered kind
// must agree with it.
Outcome outcomeOf(const std::string& text, bool comments) {
    const bool parsesQuietly = !parseJson(text, false, comments).is_discarded();
    EXPECT_EQ(!parseOrderedJson(text, false, comments).is_discarded(), parsesQuietly);
    Outcome outcome = Outcome::Parsed;
    try {
        const Json value = parseJson(text, true, comments);
        EXPECT_LE(jsonDepth(value), kMaxJsonDepth);
    } catch (const Json::parse_error& e) {
        const bool tooDeep = std::string(e.what()).find("JSON nested more than 128 levels") != std::string::npos;
        outcome = tooDeep ? Outcome::TooDeep : Outcome::Invalid;
    }
    EXPECT_EQ(parsesQuietly, outcome == Outcome::Parsed);
    return outcome;
}

// A comment before the nesting, in each form the parser ends a comment: a line comment ends at
// a line feed, a carriage return or NUL, a block comment at "*/". The brackets inside the
// comment are text; those after it count, however a scan of the text would read them.
TEST(Json, TheParserBoundsTheNestingBehindEveryFormOfComment) {
    const std::string forms[] = {"", "// [[[[\n", "// [[[[\r", std::string("// [[[[\0", 8), "/* [[[[ */"};
    struct Depth {
        size_t levels;
        Outcome skipped;  // with comments skipped
    };
    const Depth depths[] = {{kMaxJsonDepth, Outcome::Parsed}, {kMaxJsonDepth + 1, Outcome::TooDeep}, {300000, Outcome::TooDeep}};
    for (const std::string& comment : forms) {
        for (const Depth& d : depths) {
            for (const std::string& body : {nested(d.levels), "{\"a\":" + nested(d.levels - 1) + "}"}) {
                SCOPED_TRACE(testing::PrintToString(comment) + " + " + std::to_string(d.levels) + " levels: " +
                             body.substr(0, 12));
                const std::string text = comment + body;
                EXPECT_STREQ(nameOf(outcomeOf(text, true)), nameOf(d.skipped));
                // Read strictly, a comment is an error before any nesting.
                const Outcome strict = comment.empty() ? d.skipped : Outcome::Invalid;
                EXPECT_STREQ(nameOf(outcomeOf(text, false)), nameOf(strict));
            }
        }
    }
}

TEST(Json, TheParserCountsOnlyStructure) {
    struct Case {
        std::string text;
        Outcome outcome;
    };
    const Case cases[] = {
        // Brackets in strings, after escaped quotes, and in comments are text.
        {"[\"" + nested(500) + "\"]", Outcome::Parsed},
        {"[\"\\\"" + nested(500) + "\"]", Outcome::Parsed},
        {"[\"\\\\\"," + nested(kMaxJsonDepth) + "]", Outcome::TooDeep},
        {"// " + nested(500) + "\n[1]", Outcome::Parsed},
        {"/* " + nested(500) + " */ [1]", Outcome::Parsed},
        // The bound stops the parse where the level opens, before the text is read further.
        {std::string(kMaxJsonDepth + 1, '['), Outcome::TooDeep},
        {std::string(kMaxJsonDepth, '['), Outcome::Invalid},
        // Closing brackets never make room for deeper nesting further on; they make no JSON.
        {"]]]]" + nested(kMaxJsonDepth), Outcome::Invalid},
        {nested(kMaxJsonDepth) + nested(kMaxJsonDepth), Outcome::Invalid},
        {"[" + nested(kMaxJsonDepth - 1) + "," + nested(kMaxJsonDepth - 1) + "]", Outcome::Parsed},
    };
    for (const Case& c : cases) {
        EXPECT_STREQ(nameOf(outcomeOf(c.text, true)), nameOf(c.outcome)) << c.text.substr(0, 80);
    }
    EXPECT_EQ(parseJson(nested(kMaxJsonDepth, '[', ']', "7")).dump().size(), 2 * kMaxJsonDepth + 1);
}

// Text handed on as it came: refused only when the parser, reading it with comments skipped,
// opens a level past the bound before the text stops being JSON.
TEST(Json, NestingOfTextThatIsHandedOn) {
    struct Case {
        std::string text;
        bool within;
    };
    const Case cases[] = {
        {nested(kMaxJsonDepth), true},
        {nested(kMaxJsonDepth + 1), false},
        {"{\"a\":" + nested(kMaxJsonDepth) + "}", false},
        {std::string(kMaxJsonDepth + 1, '['), false},
        {"[\"" + nested(500) + "\"]", true},
        {"/* " + nested(500) + " */" + nested(kMaxJsonDepth), true},
        {"//\r" + nested(kMaxJsonDepth), true},
        {"//\r" + nested(300000), false},
        {std::string("//\0", 3) + nested(kMaxJsonDepth + 1), false},
        // The parser stops where the text stops being JSON.
        {"<html>" + nested(500) + "</html>", true},
        {"[1," + std::string(1, '\0') + nested(500) + "]", true},
        {nested(kMaxJsonDepth) + nested(kMaxJsonDepth + 1), true},
    };
    for (const Case& c : cases) EXPECT_EQ(parsedNestingWithin(c.text), c.within) << c.text.substr(0, 80);
}

TEST(Json, DepthIsCountedWithoutRecursion) {
    EXPECT_EQ(jsonDepth(Json(3)), 0u);
    EXPECT_EQ(jsonDepth(Json::array()), 1u);
    EXPECT_EQ(jsonDepth(Json::parse(R"({"a":[1,{"b":[]}],"c":{}})")), 4u);
    EXPECT_EQ(jsonDepth(OrderedJson::parse(R"([[],[[[]]],{}])")), 4u);
    EXPECT_EQ(jsonDepth(deepValue(300000)), 300000u);
}

TEST(Json, DeepFilesAreRefusedLikeInvalidOnes) {
    test::TempDir dir;
    test::writeFile(dir / "deep.json", "{\"a\":" + nested(200000) + "}");
    EXPECT_THROW(readJsonFile(dir / "deep.json"), Json::parse_error);
    EXPECT_THROW(readOrderedJsonFile(dir / "deep.json"), Json::parse_error);
    test::writeFile(dir / "commented.json", "//\r{\"a\":" + nested(200000) + "}");
    EXPECT_THROW(readJsonFile(dir / "commented.json"), Json::parse_error);
}

// What the writers store, the readers take back: a deeper value is refused before anything
// is written.
TEST(Json, TheWritersStoreOnlyWhatTheReadersTakeBack) {
    test::TempDir dir;
    const std::filesystem::path file = dir / "properties.json";
    test::writeFile(file, R"({"kept":true})");
    for (size_t depth : {kMaxJsonDepth + 1, size_t{300000}}) {
        EXPECT_THROW(writeJsonFile(file, deepValue(depth)), JsonTooDeepToStore);
        EXPECT_THROW(writeJsonFile(file, deepValue<OrderedJson>(depth)), JsonTooDeepToStore);
        EXPECT_EQ(test::readFile(file), R"({"kept":true})");
    }
    writeJsonFile(file, deepValue(kMaxJsonDepth));
    EXPECT_EQ(readJsonFile(file), deepValue(kMaxJsonDepth));
}

}  // namespace
}  // namespace ostrel
