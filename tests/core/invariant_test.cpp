// The invariant macro that the libraries' internals use: it names what broke
// when it fires, and evaluates nothing when checks are off.
#include "core/invariant_p.h"

#include <gtest/gtest.h>

namespace {

TEST(InvariantDeathTest, ABrokenInvariantAbortsNamingIt)
{
    if (!TRELM_INVARIANTS_CHECKED)
        GTEST_SKIP() << "invariants are not checked in this build";
    const int slots = 1;
    EXPECT_DEATH(TRELM_INVARIANT(slots == 0, "a claimed worker's slot is empty"),
                 "invariant broken: a claimed worker's slot is empty \\[slots == 0\\]");
}

TEST(Invariant, AHoldingInvariantIsEvaluatedOnceOrNotAtAll)
{
    int evaluations = 0;
    TRELM_INVARIANT(++evaluations > 0, "the condition is evaluated at most once");
    EXPECT_EQ(evaluations, TRELM_INVARIANTS_CHECKED ? 1 : 0);
}

} // namespace
