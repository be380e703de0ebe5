/*
 * Checks the small text helpers on fixed inputs, with most weight on their edges: empty text,
 * missing separators and bytes outside ASCII.
 */
#include <gtest/gtest.h>

#include "server/foundation/Text.h"

namespace ostrel {
namespace {

TEST(Text, TrimWhitespace) {
    // Space, tab, CR and LF are trimmed at the ends; a vertical tab is not.
    const std::pair<std::string, std::string> cases[] = {
        {" \t\r\nin  ner\t \r\n", "in  ner"}, {" \t\r\n", ""}, {"", ""}, {"x", "x"}, {"\vx\v", "\vx\v"},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(trimWhitespace(in), want) << in;
}

TEST(Text, SplitKeyValue) {
    // The first colon splits, so the value may hold more of them. Neither part is trimmed.
    EXPECT_EQ(splitKeyValue("a:b:c"), std::make_pair(std::string("a"), std::string("b:c")));
    EXPECT_EQ(splitKeyValue("Host: x "), std::make_pair(std::string("Host"), std::string(" x ")));
    EXPECT_EQ(splitKeyValue("nocolon"), std::make_pair(std::string("nocolon"), std::string()));
    EXPECT_EQ(splitKeyValue(":v"), std::make_pair(std::string(), std::string("v")));
}

TEST(Text, StartsWith) {
    EXPECT_TRUE(startsWith(std::string_view("abc"), std::string_view("")));
    EXPECT_TRUE(startsWith(std::string_view("abc"), std::string_view("ab")));
    EXPECT_FALSE(startsWith(std::string_view("ab"), std::string_view("abc")));
    EXPECT_TRUE(startsWith("abc", "abc"));
    EXPECT_FALSE(startsWith("abc", "b"));
    EXPECT_TRUE(startsWith("abc", ""));
}

TEST(Text, LowerAsciiAndHex) {
    // The two bytes of the accented capital stay as they are, while the "Z" after them is lowered.
    EXPECT_EQ(lowerAscii("Keep-Alive \xC3\x89Z"), "keep-alive \xC3\x89z");
    EXPECT_EQ(hexBytes(std::string("\x00\x7F\xAB\xFF", 4)), "007fabff");
}

}  // namespace
}  // namespace ostrel
