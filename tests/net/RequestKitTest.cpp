/*
 * Checks the helpers that turn body text, JSON members and query strings into values, and that
 * turn failures into an HttpError. Most refusals go through one helper, which runs a reader and
 * hands back the message of the error it threw, so a test compares plain strings. Several tests
 * set a reader's empty result beside its refusal, because callers have to tell an absent value
 * from a wrong one.
 */
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

#include "server/net/HttpError.h"
#include "server/net/RequestKit.h"

namespace ostrel {
namespace {

// Returns "" when nothing was thrown, so a reader that wrongly succeeds fails the comparison with
// the expected message. Other exception types pass through and fail the test.
std::string refusalOf(const std::function<void()>& read) {
    try {
        read();
    } catch (const HttpError& e) {
        EXPECT_EQ(e.status, 400);
        EXPECT_EQ(e.code, "bad_request");
        return e.message;
    }
    return "";
}

TEST(RequestKit, BodyCommentsAreTheRoutesChoice) {
    const std::string commented = "{/* note */ \"a\": 1}";
    EXPECT_TRUE(parseJsonBody(commented, JsonComments::Skipped));
    EXPECT_FALSE(parseJsonBody(commented, JsonComments::Refused));
    EXPECT_FALSE(parseJsonBody("", JsonComments::Skipped));
    EXPECT_FALSE(parseJsonBody(std::string(kMaxJsonDepth + 1, '['), JsonComments::Skipped));
    EXPECT_EQ(refusalOf([&] { requireJsonBody(commented, JsonComments::Refused, "bad text"); }), "bad text");
    EXPECT_EQ(refusalOf([] { requireJsonObject("[1]", JsonComments::Skipped, "bad", "not an object"); }),
              "not an object");
}

TEST(RequestKit, OrderedBodyKeepsTheMemberOrderAndTheSameRules) {
    const std::string body = R"({"z": 1, /* c */ "a": {"y": 2, "b": 3}})";
    // "z" must stay ahead of "a" and "y" ahead of "b"; an object that sorts its keys would print
    // "a" first.
    EXPECT_EQ(dumpCompact(requireOrderedJsonBody(body, JsonComments::Skipped, "bad")), R"({"z":1,"a":{"y":2,"b":3}})");
    EXPECT_EQ(refusalOf([] { requireOrderedJsonBody("{/* c */}", JsonComments::Refused, "bad text"); }), "bad text");
    EXPECT_EQ(refusalOf([] { requireOrderedJsonBody("", JsonComments::Skipped, "bad text"); }), "bad text");
    // nested(2) gives "[[]]", which is two levels deep. The limit itself must pass and one level
    // more must be refused.
    auto nested = [](size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); };
    EXPECT_EQ(jsonDepth(requireOrderedJsonBody(nested(kMaxJsonDepth), JsonComments::Skipped, "deep")), kMaxJsonDepth);
    EXPECT_EQ(refusalOf([&] { requireOrderedJsonBody(nested(kMaxJsonDepth + 1), JsonComments::Skipped, "deep"); }),
              "deep");
}

// A document the server would not store because it could not read it back is the request's
// doing; any other failure of a step is the route's own answer.
TEST(RequestKit, StepFailuresBecomeTheRoutesAnswer) {
    // This exception type overrides the arguments given to failAs: the 500 becomes a 400 and the
    // "write: " prefix is left off.
    EXPECT_EQ(refusalOf([] { failAs(500, "internal_error", "write: ", []() -> int { throw JsonTooDeepToStore(); }); }),
              "the document would nest more than 128 levels");
    try {
        failAs(500, "internal_error", "write: ", [] { throw std::runtime_error("disk full"); });
        FAIL() << "no error";
    } catch (const HttpError& e) {
        EXPECT_EQ(e.status, 500);
        EXPECT_EQ(e.code, "internal_error");
        EXPECT_EQ(e.message, "write: disk full");
    }
}

TEST(RequestKit, MemberOfWrongTypeIsTheRoutesText) {
    const Json body = {{"s", "x"}, {"n", 1}, {"z", nullptr}, {"b", true}};
    EXPECT_EQ(stringMember(body, "s", "t"), "x");
    // An absent member, a null one and a body that is no object all count as "not given" and yield
    // an empty result without a throw.
    EXPECT_FALSE(stringMember(body, "absent", "t"));
    EXPECT_FALSE(stringMember(body, "z", "t"));
    EXPECT_FALSE(stringMember(Json::array(), "s", "t"));
    EXPECT_EQ(refusalOf([&] { stringMember(body, "n", "n must be text"); }), "n must be text");
    // With NullMember::WrongType the same null that was read as absent above is refused.
    EXPECT_EQ(refusalOf([&] { stringMember(body, "z", "z must be text", NullMember::WrongType); }), "z must be text");
    EXPECT_EQ(boolMember(body, "b", "t"), true);
    EXPECT_EQ(refusalOf([&] { boolMember(body, "s", "s must be a boolean"); }), "s must be a boolean");
}

TEST(RequestKit, QueryReaders) {
    EXPECT_EQ(queryValue("a=1&component=x&b=2", "component"), "x");
    EXPECT_EQ(queryValue("component=", "component"), "");
    EXPECT_FALSE(queryValue("a=1", "component"));
    EXPECT_TRUE(queryHas("x=1&refresh=1", "refresh", "1"));
    EXPECT_FALSE(queryHas("refresh=0", "refresh", "1"));
    struct Case {
        const char* query;
        std::optional<int64_t> value;
    };
    // Leading blanks and a plus sign are accepted and trailing characters ignored, so "-3x" gives
    // -3. The bound is inclusive: 100 is returned, 101 gives no value.
    const Case cases[] = {{"n=12", 12},   {"n= +7&m=1", 7}, {"n=-3x", -3},         {"n=", std::nullopt},
                          {"n=x1", std::nullopt}, {"n=100", 100}, {"n=101", std::nullopt}, {"m=1", std::nullopt}};
    for (const Case& c : cases) EXPECT_EQ(queryInteger(c.query, "n", 100), c.value) << c.query;
}

}  // namespace
}  // namespace ostrel
