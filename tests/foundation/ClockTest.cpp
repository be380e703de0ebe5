/*
 * Checks that the UTC time string has whole seconds and a final Z, and that nowMs counts
 * milliseconds.
 */
#include <gtest/gtest.h>

#include <regex>

#include "server/foundation/Clock.h"

namespace ostrel {
namespace {

TEST(Clock, Clocks) {
    EXPECT_TRUE(std::regex_match(nowIsoUtc(), std::regex(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}Z)")));
    int64_t ms = nowMs();
    EXPECT_GT(ms, 1600000000000LL);
    EXPECT_LE(steadyMs(), steadyMs());
}

}  // namespace
}  // namespace ostrel
