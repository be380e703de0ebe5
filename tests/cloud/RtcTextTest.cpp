// The control protocol's text pieces: the login digest, number and member parsing, base64.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "server/cloud/RtcText.h"

namespace ostrel::rtc {
namespace {

// The timestamp is signed as a decimal number, not as the text received: "0x10" is parsed to 16,
// and the signed message becomes "box-1:abc:16".
TEST(RtcText, LoginDigestSignsUuidNonceAndDecimalTs) {
    EXPECT_EQ(authResponseLine(sha256Bytes("tok"), "box-1", "abc", parseUInt("0x10")),
              "AUTH_RESPONSE hmac=eb8fad816bc78108cb4b7f3e56c153d0e889ba837736356f9d84b892968a4199\n");
    EXPECT_EQ(authResponseLine(sha256Bytes("tok"), "box-1", "abc", 16),
              "AUTH_RESPONSE hmac=" + hmacSha256Hex(sha256Bytes("tok"), "box-1:abc:16") + "\n");
    EXPECT_EQ(sha256Bytes("tok").size(), 32u);
}

// Reading stops at the first character that does not fit, so "12abc" gives 12 and "abc" gives 0.
// "-1" wraps round to the maximum, while a number too large is held at it.
TEST(RtcText, ParseUIntReadsAsTheCLibraryDoes) {
    const struct {
        const char* text;
        uint64_t value;
    } cases[] = {
        {"0X1f", 31}, {"0x1F", 31}, {" 42 ", 42}, {"abc", 0}, {"", 0}, {"-1", UINT64_MAX},
        {"99999999999999999999999", UINT64_MAX}, {"12abc", 12}, {"0x", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(parseUInt(c.text), c.value) << c.text;
}

TEST(RtcText, MembersAndCommandWord) {
    EXPECT_EQ(firstToken("  PING x y \r"), "PING");
    EXPECT_EQ(firstToken("AUTH_OK"), "AUTH_OK");
    auto m = parseKeyValueLine(" AUTH_CHALLENGE nonce=a  ts=1 junk nonce=b x=y=z\t");
    // Words without an equals sign are dropped, and the repeated nonce keeps its last value, which
    // leaves nonce, ts and x. Only the first equals sign splits a member.
    EXPECT_EQ(m.size(), 3u);
    EXPECT_EQ(m["nonce"], "b");
    EXPECT_EQ(m["ts"], "1");
    EXPECT_EQ(m["x"], "y=z");
    EXPECT_TRUE(parseKeyValueLine("NEW_DATA_CONNECTION").empty());
    EXPECT_EQ(trimIsSpace("\t a b \n"), "a b");
}

TEST(RtcText, Base64PadsToFourCharacters) {
    EXPECT_EQ(base64Encode(""), "");
    EXPECT_EQ(base64Encode("abc"), "YWJj");
    EXPECT_EQ(base64Encode("ab"), "YWI=");
    EXPECT_EQ(base64Encode("a"), "YQ==");
    // The length is passed because a plain C string would end at the zero byte.
    EXPECT_EQ(base64Encode(std::string("\xff\xfe\x00", 3)), "//4A");
}

}  // namespace
}  // namespace ostrel::rtc
