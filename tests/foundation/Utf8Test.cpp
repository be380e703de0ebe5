#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server/foundation/Utf8.h"

namespace ostrel {
namespace {

TEST(Utf8, Utf8Validation) {
    struct Case {
        std::string bytes;
        bool valid;
    };
    const Case cases[] = {
        {"", true},
        {"plain", true},
        {"\xC3\xA9", true},
        {"\xE2\x80\x94", true},                // em dash
        {"\xF0\x9F\x98\x80", true},            // U+1F600
        {"\xF4\x8F\xBF\xBF", true},            // U+10FFFF
        {"\xED\x9F\xBF", true},                // U+D7FF, just below the surrogates
        {"\xC3", false},                       // truncated
        {"\xC3\x41", false},                   // bad continuation
        {"\x80", false},                       // lone continuation
        {"\xC0\x80", false},                   // overlong NUL
        {"\xC1\xBF", false},                   // overlong
        {"\xE0\x80\xAF", false},               // overlong '/'
        {"\xF0\x8F\xBF\xBF", false},           // overlong 4-byte
        {"\xED\xA0\x80", false},               // U+D800 surrogate
        {"\xED\xBF\xBF", false},               // U+DFFF surrogate
        {"\xF4\x90\x80\x80", false},           // above U+10FFFF
        {"\xF5\x80\x80\x80", false},           // lead byte above F4
        {"\xF8\x88\x80\x80\x80", false},
        {"\xFF", false},
        {"ok\xE2\x80", false},                 // runs past the end
    };
    for (const auto& c : cases) EXPECT_EQ(isValidUtf8(c.bytes), c.valid) << testing::PrintToString(c.bytes);
}

TEST(Utf8, ToValidUtf8ReplacesOnlyBadBytes) {
    EXPECT_EQ(toValidUtf8("caf\xC3\xA9"), "caf\xC3\xA9");
    EXPECT_EQ(toValidUtf8("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
    EXPECT_EQ(toValidUtf8("\xC3"), "\xEF\xBF\xBD");
    EXPECT_EQ(toValidUtf8("\xED\xA0\x80!"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD!");
    EXPECT_TRUE(isValidUtf8(toValidUtf8("\xC0\x80\xF5\x80\xE2\x80\x94\xE2\x80")));
}

// Against their definitions: mayBecomeUtf8 means some continuation bytes make the text valid,
// and appendWellFormedUtf8 releases valid text, holding back exactly such an unfinished end.
TEST(Utf8, CompletionAgreesWithAppendingContinuationBytes) {
    auto completable = [](const std::string& text) {
        for (size_t missing = 1; missing <= 3; ++missing) {
            std::string candidate = text + std::string(missing, '\x80');
            for (int first = 0x80; first <= 0xBF; ++first) {
                candidate[text.size()] = static_cast<char>(first);
                if (isValidUtf8(candidate)) return true;
            }
        }
        return false;
    };
    std::vector<std::string> texts;
    for (int a = 0; a < 256; ++a) {
        texts.push_back(std::string(1, static_cast<char>(a)));
        for (int b = 0x70; b < 256; b += 3) texts.push_back({static_cast<char>(a), static_cast<char>(b)});
    }
    for (const char* lead : {"\xE0\xA0", "\xED\x9F", "\xF0\x90", "\xF4\x8F", "\xF0\x90\x80", "a\xE2\x82"}) {
        for (int c = 0; c < 256; ++c) texts.push_back(std::string(lead) + static_cast<char>(c));
    }
    for (const std::string& text : texts) {
        const bool open = !isValidUtf8(text) && completable(text);
        EXPECT_EQ(mayBecomeUtf8(text), isValidUtf8(text) || open) << testing::PrintToString(text);
        std::string out;
        const size_t held = appendWellFormedUtf8(text, out);
        EXPECT_TRUE(isValidUtf8(out)) << testing::PrintToString(text);
        EXPECT_EQ(held, text.size() - completableUtf8Tail(text)) << testing::PrintToString(text);
        if (held < text.size()) {
            EXPECT_TRUE(completable(text.substr(held))) << testing::PrintToString(text);
        }
    }
    std::string out;
    EXPECT_EQ(appendWellFormedUtf8("a\xE2\x82" "b\xF0\x9F", out), 4u);
    EXPECT_EQ(out, "a\xEF\xBF\xBD" "b") << "a maximal ill-formed subpart is one U+FFFD";
}

// Walking a text character by character with wholeUtf8Length gets through exactly the texts
// that isValidUtf8 accepts.
TEST(Utf8, WholeCharacterLengthsAgreeWithValidation) {
    const auto walks = [](const std::string& text) {
        for (size_t i = 0; i < text.size();) {
            const size_t length = wholeUtf8Length(text, i);
            if (length == 0) return false;
            i += length;
        }
        return true;
    };
    for (int a = 0; a < 256; ++a) {
        for (const char* tail : {"", "\x80", "\xBF", "\x9F\x80", "\xA0\x80", "\x90\x80\x80", "\x8F\xBF\xBF", "x"}) {
            const std::string text = std::string(1, static_cast<char>(a)) + tail;
            EXPECT_EQ(walks(text), isValidUtf8(text)) << testing::PrintToString(text);
        }
    }
}

TEST(Utf8, CutPointNeverSplitsACharacter) {
    struct Case {
        std::string text;
        size_t maxBytes;
        size_t cut;
    };
    const Case cases[] = {
        {"abcdef", 4, 4},
        {"abc", 4, 3},                  // not longer: the whole text
        {"ab\xE2\x82\xAC" "d", 3, 2},   // inside the euro sign: back to its lead byte
        {"ab\xE2\x82\xAC" "d", 5, 5},   // right after it
        {"\xF0\x9F\x98\x80" "x", 2, 0},
        {"a\x80\x80\x80", 3, 0},        // stray continuation bytes are passed over as well
    };
    for (const Case& c : cases) {
        EXPECT_EQ(utf8CutPoint(c.text, c.maxBytes), c.cut) << testing::PrintToString(c.text) << " " << c.maxBytes;
    }
}

}  // namespace
}  // namespace ostrel
