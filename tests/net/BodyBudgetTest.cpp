// The shares of the body budget: what fits is granted, and every share comes back.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>

#include "server/net/BodyBudget.h"

namespace ostrel {
namespace {

TEST(BodyBudget, TakenBytesMustFitAndComeBack) {
    auto budget = std::make_shared<BodyBudget>(100);
    {
        BodyReservation first(budget, 60);
        EXPECT_TRUE(first.granted());
        BodyReservation second(budget, 41);
        EXPECT_FALSE(second.granted());
        BodyReservation moved = std::move(first);
        EXPECT_TRUE(moved.granted());
        EXPECT_FALSE(first.granted());
        BodyReservation rest(budget, 40);
        EXPECT_TRUE(rest.granted());
        EXPECT_EQ(budget->inUse(), 100u);
    }
    EXPECT_EQ(budget->inUse(), 0u);
    EXPECT_FALSE(BodyReservation(budget, UINT64_MAX).granted());
    EXPECT_TRUE(BodyReservation(nullptr, UINT64_MAX).granted());
    EXPECT_EQ(budget->inUse(), 0u);
}

}  // namespace
}  // namespace ostrel
