#include <concurrent/blocksize>

#include <gtest/gtest.h>

#include <cmath>
#include <initializer_list>
#include <limits>
#include <ostream>
#include <string>

using TrelmConcurrent::RunningMedian;

namespace {

void addAll(RunningMedian& m, std::initializer_list<double> values)
{
    for (double v : values)
        m.add(v);
}

} // namespace

TEST(RunningMedian, FreshMedianIsZeroAndNotFull)
{
    RunningMedian m;
    EXPECT_FALSE(m.isFull());
    EXPECT_EQ(m.median(), 0.0);
}

TEST(RunningMedian, FullOnTheSeventhSampleWithTheFourthSmallestAsMedian)
{
    RunningMedian m;
    for (int i = 1; i <= 6; ++i) {
        m.add(i);
        EXPECT_FALSE(m.isFull()) << "after sample " << i;
    }
    m.add(7.0);
    EXPECT_TRUE(m.isFull());
    EXPECT_EQ(m.median(), 4.0);

    // Out of order, with the median being neither the first nor the last added.
    RunningMedian shuffled;
    addAll(shuffled, {9.0, -3.0, 7.5, 2.0, 100.0, 2.5, -1.0});
    EXPECT_EQ(shuffled.median(), 2.5);
}

TEST(RunningMedian, LaterSamplesOverwriteTheOldestFirst)
{
    RunningMedian m;
    addAll(m, {1, 2, 3, 4, 5, 6, 7});
    ASSERT_EQ(m.median(), 4.0);

    // Each new sample replaces the oldest one and crosses the median, so the
    // medians follow the window {10, 2..7}, {10, 11, 3..7}, ... If the eighth
    // sample overwrote the 7 instead of the 1, the first median would stay 4.
    const double added[] = {10, 11, 12, 13};
    const double expected[] = {5, 6, 7, 10};
    for (int i = 0; i < 4; ++i) {
        m.add(added[i]);
        EXPECT_TRUE(m.isFull());
        EXPECT_EQ(m.median(), expected[i]) << "after adding " << added[i];
    }
}

TEST(RunningMedian, ResetForgetsTheSamplesAndRestartsTheWindow)
{
    RunningMedian m;
    addAll(m, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}); // the cursor ends mid-ring
    ASSERT_EQ(m.median(), 7.0);

    m.reset();
    EXPECT_FALSE(m.isFull());
    EXPECT_EQ(m.median(), 0.0); // recomputed over zeros, not the cached 7

    // Full again only with the seventh sample after reset(), wherever the
    // cursor stood before.
    for (int i = 1; i <= 6; ++i) {
        m.add(10.0 * i);
        EXPECT_FALSE(m.isFull()) << "after sample " << i << " since reset()";
    }
    m.add(70.0);
    EXPECT_TRUE(m.isFull());
}

TEST(RunningMedian, AfterResetTheZerosCountUntilOutnumbered)
{
    RunningMedian m;
    addAll(m, {1, 2, 3, 4, 5, 6, 7});
    ASSERT_EQ(m.median(), 4.0);
    m.reset();
    // reset() keeps the cached 4 but marks it stale, so this recomputes over
    // {0, 5, -5, 6, -6, 7, -7}: three samples on each side of the zero.
    addAll(m, {5, -5, 6, -6, 7, -7});
    EXPECT_EQ(m.median(), 0.0);
}

// The crossing rule, one replacement at a time. The fixture stores `old`
// followed by six copies of `cached`, so the cached median is `cached` and
// the next sample replaces `old`. After the replacement four samples equal to
// the cached median are overwritten with 100; such replacements never mark
// the cache stale but move the true median to 100, so median() returns 100
// exactly when the replacement under test marked the cache stale.
struct Crossing
{
    double cached;
    double old;
    double value;
    bool stale;
};

std::ostream& operator<<(std::ostream& os, const Crossing& c)
{
    return os << "cached " << c.cached << ", replacing " << c.old << " by " << c.value
              << (c.stale ? " marks stale" : " keeps the cache");
}

class RunningMedianCrossing : public testing::TestWithParam<Crossing>
{
};

// Where a sample lies from the cached median, as a part of a case name.
std::string sideOf(double sample, double cached)
{
    if (std::isnan(sample))
        return "NaN";
    if (std::isinf(sample))
        return sample < 0 ? "MinusInf" : "Inf";
    if (sample == cached)
        return "Median";
    return sample < cached ? "Below" : "Above";
}

TEST_P(RunningMedianCrossing, MarksStaleOnlyWhenTheNewSampleCrossesTheCachedMedian)
{
    const Crossing c = GetParam();
    RunningMedian m;
    m.add(c.old);
    for (int i = 0; i < 6; ++i)
        m.add(c.cached);
    ASSERT_EQ(m.median(), c.cached);

    m.add(c.value);
    addAll(m, {100, 100, 100, 100});
    EXPECT_EQ(m.median(), c.stale ? 100.0 : c.cached);
}

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr double Inf = std::numeric_limits<double>::infinity();

// A table reads best one row per line.
// clang-format off
INSTANTIATE_TEST_SUITE_P(Table, RunningMedianCrossing,
                         testing::Values(
                             // from above to below, and back
                             Crossing{5.0, 8.0, 2.0, true},
                             Crossing{5.0, 2.0, 8.0, true},
                             Crossing{5.0, 8.0, -Inf, true},
                             // staying on the same side
                             Crossing{5.0, 8.0, 6.0, false},
                             Crossing{5.0, 2.0, 4.0, false},
                             // landing on the median is not a crossing
                             Crossing{5.0, 8.0, 5.0, false},
                             Crossing{5.0, 2.0, 5.0, false},
                             // nor is leaving it, in either direction
                             Crossing{5.0, 5.0, 2.0, false},
                             Crossing{5.0, 5.0, 8.0, false},
                             // a NaN compares false with everything
                             Crossing{5.0, 8.0, NaN, false},
                             Crossing{5.0, 2.0, NaN, false}),
                         [](const auto& info) {
                             const Crossing& c = info.param;
                             return sideOf(c.old, c.cached) + "To" + sideOf(c.value, c.cached);
                         });
// clang-format on

TEST(RunningMedian, SeveralNonCrossingChangesLeaveTheCacheBehind)
{
    RunningMedian m;
    addAll(m, {1, 2, 3, 4, 5, 6, 7});
    ASSERT_EQ(m.median(), 4.0);

    // 1, 2 and 3 replace themselves, and 4.5 replaces the 4 equal to the
    // cached median: nothing crosses, so the cache keeps 4 although the
    // samples {1, 2, 3, 4.5, 5, 6, 7} now have the median 4.5.
    addAll(m, {1, 2, 3, 4.5});
    EXPECT_EQ(m.median(), 4.0);

    // The next crossing (5 replaced by 0) brings the cache up to date.
    m.add(0.0);
    EXPECT_EQ(m.median(), 3.0);
}
