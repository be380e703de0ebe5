/*
 * Checks how retcode, retdesc and data are read from a cloud reply, what stands in for them when
 * they are missing, and which reply texts the parser refuses.
 */
#include <gtest/gtest.h>

#include "server/outbound/CloudEnvelope.h"

namespace ostrel {
namespace {

TEST(CloudEnvelope, Members) {
    const Json reply = {{"retcode", 0}, {"retdesc", "ok"}, {"data", {{"k", 1}}}};
    EXPECT_EQ(cloudRetcode(reply), 0);
    EXPECT_TRUE(cloudSucceeded(reply));
    EXPECT_EQ(cloudRetdesc(reply, "fallback"), "ok");
    EXPECT_EQ(cloudData(reply), (Json{{"k", 1}}));
    EXPECT_EQ(cloudRetcode(Json::array()), -1);
    EXPECT_EQ(cloudRetdesc(Json::object(), "fallback"), "fallback");
    EXPECT_EQ(cloudData(Json::object()), Json::object());
    // Success needs an integer zero: the text "0" and the float 0.0 both count as failure. This
    // check does not throw on the wrong type, while cloudRetcode does for text.
    EXPECT_FALSE(cloudSucceeded(Json{{"retcode", "0"}}));
    EXPECT_FALSE(cloudSucceeded(Json{{"retcode", 0.0}}));
    EXPECT_THROW(cloudRetcode(Json{{"retcode", "0"}}), Json::type_error);
}

// A peer's reply is strict JSON under the nesting bound.
TEST(CloudEnvelope, RepliesAreStrictJson) {
    EXPECT_EQ(parseCloudReply(R"({"retcode":0})"), (Json{{"retcode", 0}}));
    // In the third text the object adds one level around kMaxJsonDepth arrays, so it is one level
    // too deep although its brackets balance.
    for (const std::string& text : {std::string("//\r{\"retcode\":0}"), std::string("{\"retcode\":0} /* x */"),
                                    std::string("{\"d\":") + std::string(kMaxJsonDepth, '[') + std::string(kMaxJsonDepth, ']') + "}"})
        EXPECT_THROW(parseCloudReply(text), Json::parse_error) << text.substr(0, 40);
}

}  // namespace
}  // namespace ostrel
