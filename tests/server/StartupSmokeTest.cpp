/*
 * Checks that the path serverBinary() returns exists, without running it.
 */
#include <gtest/gtest.h>

#include "support/TestEnv.h"

TEST(ServerBinary, Exists) {
    EXPECT_TRUE(std::filesystem::exists(ostrel::test::serverBinary()));
}
