/*
 * Checks the limit on JSON nesting, first in the scan done by jsonNestingWithin and then in the
 * parsers and file readers, which must refuse the same texts. Inputs at the edge are built from
 * kMaxJsonDepth, so they follow the limit if it changes.
 */
#include <gtest/gtest.h>

#include <string>

#include "server/foundation/Files.h"
#include "server/foundation/Json.h"
#include "support/TestEnv.h"

namespace ostrel {
namespace {

// nested(2, '[', ']', "7") gives "[[7]]".
std::string nested(size_t depth, char open = '[', char close = ']', const std::string& inner = "") {
    return std::string(depth, open) + inner + std::string(depth, close);
}

TEST(Json, NestingLimitCountsOnlyStructure) {
    struct Case {
        std::string text;
        bool within;
    };
    // An object counts as a level just like an array, so one object around kMaxJsonDepth - 1
    // arrays is exactly at the limit. The cases with 500 brackets prove something only while the
    // limit is below 500.
    const Case cases[] = {
        {nested(kMaxJsonDepth), true},
        {nested(kMaxJsonDepth + 1), false},
        {"{\"a\":" + nested(kMaxJsonDepth - 1) + "}", true},
        {"{\"a\":" + nested(kMaxJsonDepth) + "}", false},
        // Brackets in strings, after escaped quotes, and in comments are text.
        {"[\"" + nested(500) + "\"]", true},
        {"[\"\\\"" + nested(500) + "\"]", true},
        {"[\"\\\\\"," + nested(kMaxJsonDepth) + "]", false},
        {"// " + nested(500) + "\n[1]", true},
        {"/* " + nested(500) + " */ [1]", true},
        // Closing brackets never make room for deeper nesting further on.
        {"]]]]" + nested(kMaxJsonDepth), true},
        {nested(kMaxJsonDepth) + nested(kMaxJsonDepth), true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(jsonNestingWithin(c.text), c.within) << c.text.substr(0, 80);
        // Some texts within the limit are not valid JSON, such as those starting with "]]]]", so
        // they are not parsed.
        if (c.within) continue;
        EXPECT_THROW(parseJson(c.text), Json::parse_error);
        EXPECT_TRUE(parseJson(c.text, /*allowExceptions=*/false).is_discarded());
        EXPECT_TRUE(parseOrderedJson(c.text, false).is_discarded());
    }
    EXPECT_EQ(parseJson(nested(kMaxJsonDepth, '[', ']', "7")).dump().size(), 2 * kMaxJsonDepth + 1);
}

TEST(Json, DeepFilesAreRefusedLikeInvalidOnes) {
    test::TempDir dir;
    // The text is well formed; its depth alone makes it fail.
    test::writeFile(dir / "deep.json", "{\"a\":" + nested(200000) + "}");
    EXPECT_THROW(readJsonFile(dir / "deep.json"), Json::parse_error);
    EXPECT_THROW(readOrderedJsonFile(dir / "deep.json"), Json::parse_error);
}

}  // namespace
}  // namespace ostrel
