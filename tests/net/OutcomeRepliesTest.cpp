/*
 * Checks how a table of outcomes becomes HttpError replies, first by looking rows up directly,
 * then by running steps that throw an OutcomeError.
 */
#include <gtest/gtest.h>

#include "server/net/OutcomeReplies.h"

namespace ostrel {
namespace {

enum class Outcome { Named, Plain, Unlisted };

// Unlisted has no row on purpose: it exercises the fallback, status 500 with the detail as the
// message.
constexpr OutcomeReply<Outcome> kTable[] = {
    {Outcome::Named, 404, "thing_not_found", "unknown thing: %s (gone)"},
    {Outcome::Plain, 409, "busy", "busy"},
};

TEST(OutcomeReplies, TheRowGivesStatusCodeAndTextWithTheDetailAsItIs) {
    // The detail itself holds %s and %d, which must come out unchanged: it is inserted as text and
    // never read as a format.
    const HttpError named = outcomeError(kTable, Outcome::Named, "a%sb%d");
    EXPECT_EQ(named.status, 404);
    EXPECT_EQ(named.code, "thing_not_found");
    EXPECT_EQ(named.message, "unknown thing: a%sb%d (gone)");
    EXPECT_EQ(outcomeError(kTable, Outcome::Plain, "detail").message, "busy");
    const HttpError unlisted = outcomeError(kTable, Outcome::Unlisted, "why");
    EXPECT_EQ(unlisted.status, 500);
    EXPECT_EQ(unlisted.code, "internal_error");
    EXPECT_EQ(unlisted.message, "why");
}

using ThingError = OutcomeError<Outcome>;

TEST(OutcomeReplies, AnsweredStepsPassTheirResultAndOtherErrorsThrough) {
    EXPECT_EQ(answerOutcomes(kTable, [] { return 7; }), 7);
    try {
        answerOutcomes(kTable, []() -> int { throw ThingError(Outcome::Named, "x"); });
        ADD_FAILURE() << "no error";
    } catch (const HttpError& e) {
        EXPECT_EQ(e.message, "unknown thing: x (gone)");
    }
    EXPECT_THROW(answerOutcomes(kTable, [] { throw std::logic_error("other"); }), std::logic_error);
    // The enumerator has the same name but another enum type, so its OutcomeError is a different
    // exception type and this table must not answer it.
    enum class OtherOutcome { Named };
    EXPECT_THROW(answerOutcomes(kTable, [] { throw OutcomeError<OtherOutcome>(OtherOutcome::Named, "x"); }),
                 OutcomeError<OtherOutcome>);
}

}  // namespace
}  // namespace ostrel
