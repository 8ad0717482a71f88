// The idle spin's policy on a scripted machine and a scripted clock: when it
// finds the machine crowded, how often it reads the load, when a spinning
// thread may go on, and what it forecasts from the arrivals of jobs.
// Whitebox: the policy's source is built into this test, since it is not
// exported from the library.
#include "core/idlespin_p.h"

#include "testnames.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <ostream>
#include <vector>

namespace {

using TrelmPrivate::CrowdCheckNs;
using TrelmPrivate::FirstWakeNs;
using TrelmPrivate::IdleSpin;
using TrelmPrivate::MaxIdleSpinNs;
using TrelmPrivate::MaxWakeSampleNs;
using TrelmPrivate::SpinPayback;
using TrelmPrivate::StealMemoryNs;
using TrelmPrivate::WindowMarginNs;

// A machine whose figures the test sets, and which counts its readings.
class ScriptedLoad final : public TrelmPrivate::SystemLoad
{
public:
    int runnableThreads() noexcept override
    {
        ++readings;
        return runnable;
    }
    long long stolenTicks() noexcept override { return stolen; }

    int runnable = 1;
    long long stolen = 0;
    int readings = 0;
};

constexpr int Processors = 4;
// A start well past 0, the spin's "never claimed" and "never checked" time.
constexpr std::int64_t T0 = 10 * StealMemoryNs;

struct CrowdCase
{
    const char* name;
    int runnable;     // runnable threads on the machine
    long long stolen; // ticks stolen at the second reading (0 at the first)
    bool crowded;
};

void PrintTo(const CrowdCase& c, std::ostream* out)
{
    *out << c.name;
}

class IdleSpinCrowd : public ::testing::TestWithParam<CrowdCase>
{
};

TEST_P(IdleSpinCrowd, TheMachineIsCrowdedByRunnableThreadsOrStolenTime)
{
    const CrowdCase c = GetParam();
    ScriptedLoad load;
    IdleSpin spin(Processors, load);
    load.runnable = c.runnable;
    // The first reading only learns the steal count.
    EXPECT_EQ(spin.machineCrowded(T0), c.runnable > Processors);
    load.stolen = c.stolen;
    EXPECT_EQ(spin.machineCrowded(T0 + CrowdCheckNs), c.crowded);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Machines, IdleSpinCrowd,
    ::testing::Values(CrowdCase{"Idle", 1, 0, false},
                      CrowdCase{"AsManyRunnableAsProcessors", Processors, 0, false},
                      CrowdCase{"MoreRunnableThanProcessors", Processors + 1, 0, true},
                      CrowdCase{"TimeStolen", 1, 3, true},
                      CrowdCase{"RunnableAndStolen", Processors + 3, 1, true}),
    TrelmTest::ByName());
// clang-format on

TEST(IdleSpin, ReadsTheLoadAtMostOncePerCheckIntervalAndSharesTheAnswer)
{
    ScriptedLoad load;
    IdleSpin spin(Processors, load);
    load.runnable = Processors + 1;
    EXPECT_TRUE(spin.machineCrowded(T0));
    // Within the interval: the answer is the last one, whatever the machine
    // does meanwhile.
    load.runnable = 1;
    EXPECT_TRUE(spin.machineCrowded(T0 + CrowdCheckNs - 1));
    EXPECT_EQ(load.readings, 1);
    EXPECT_FALSE(spin.machineCrowded(T0 + CrowdCheckNs));
    EXPECT_EQ(load.readings, 2);
}

TEST(IdleSpin, StolenTimeKeepsTheMachineCrowdedForTheStealMemory)
{
    ScriptedLoad load;
    IdleSpin spin(Processors, load);
    EXPECT_FALSE(spin.machineCrowded(T0));
    load.stolen = 5;
    const std::int64_t stolenAt = T0 + CrowdCheckNs;
    EXPECT_TRUE(spin.machineCrowded(stolenAt));
    // Nothing stolen since: still crowded until StealMemoryNs have passed.
    EXPECT_TRUE(spin.machineCrowded(stolenAt + StealMemoryNs - CrowdCheckNs));
    EXPECT_FALSE(spin.machineCrowded(stolenAt + StealMemoryNs));
}

TEST(IdleSpin, AnUnreadableMachineCountsAsUncrowded)
{
    ScriptedLoad load;
    load.runnable = -1;
    load.stolen = -1;
    IdleSpin spin(Processors, load);
    EXPECT_FALSE(spin.machineCrowded(T0));
    EXPECT_FALSE(spin.machineCrowded(T0 + CrowdCheckNs));
}

struct KeepCase
{
    const char* name;
    std::int64_t sinceClaimNs; // time since a thread of the pool was last claimed
    int active;                // threads of the pool at work
    int machineRunnable;       // runnable threads on the machine
    bool keep;
};

void PrintTo(const KeepCase& c, std::ostream* out)
{
    *out << c.name;
}

class IdleSpinKeep : public ::testing::TestWithParam<KeepCase>
{
};

TEST_P(IdleSpinKeep, ASpinnerGoesOnOnlyWhileThePoolIsBusyAndAProcessorIsSpare)
{
    const KeepCase c = GetParam();
    ScriptedLoad load;
    load.runnable = c.machineRunnable;
    IdleSpin spin(Processors, load);
    spin.noteBusy(T0);
    EXPECT_EQ(spin.keepSpinning(T0 + c.sinceClaimNs, c.active), c.keep);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Pools, IdleSpinKeep,
    ::testing::Values(KeepCase{"BusyPoolSpareProcessor", 1000, 1, 2, true},
                      KeepCase{"ColdPool", MaxIdleSpinNs, 1, 2, false},
                      // A spin pays for a few wake-ups, as measured (at
                      // first, FirstWakeNs each), not for milliseconds.
                      KeepCase{"ClaimedWithinAFewWakeUps", SpinPayback * FirstWakeNs - 1, 1, 2, true},
                      KeepCase{"ClaimedAFewWakeUpsAgo", SpinPayback * FirstWakeNs, 1, 2, false},
                      KeepCase{"ActiveThreadsFillTheProcessors", 1000, Processors, 2, false},
                      KeepCase{"ActiveThreadsLeaveOneProcessor", 1000, Processors - 1, 2, true},
                      KeepCase{"CrowdedMachine", 1000, 1, Processors + 2, false}),
    TrelmTest::ByName());
// clang-format on

// ------------------------------------------------------------ arrivals

constexpr std::int64_t Us = 1000;
constexpr std::int64_t Ms = 1000 * Us;

// A job arrives at `at`: the pool went idle just before, and a thread is
// claimed. Returns the arrival that the claim reports.
std::int64_t arrive(IdleSpin& spin, std::int64_t at)
{
    spin.noteIdle(at - 1);
    return spin.noteBusy(at);
}

// Jobs arrive after each of `periods` in turn, the first at T0; returns the
// last arrival.
std::int64_t arrivals(IdleSpin& spin, std::initializer_list<std::int64_t> periods)
{
    std::int64_t at = T0;
    arrive(spin, at);
    for (const std::int64_t period : periods)
        arrive(spin, at += period);
    return at;
}

TEST(IdleSpinArrivals, AnArrivalIsTheFirstClaimAfterThePoolWentIdle)
{
    ScriptedLoad load;
    IdleSpin spin(Processors, load);
    EXPECT_EQ(arrive(spin, T0), T0);
    // More threads join the same job: the same arrival, whenever they come.
    EXPECT_EQ(spin.noteBusy(T0 + 5 * Us), T0);
    EXPECT_EQ(spin.noteBusy(T0 + 3 * Ms), T0);
    // The pool went idle: the next claim is a new arrival, and the claims
    // after it take part in that one.
    spin.noteIdle(T0 + 4 * Ms);
    EXPECT_EQ(spin.noteBusy(T0 + 6 * Ms), T0 + 6 * Ms);
    EXPECT_EQ(spin.noteBusy(T0 + 6 * Ms + 1), T0 + 6 * Ms);
    EXPECT_EQ(spin.lastArrivalNs(), T0 + 6 * Ms);
}

struct ForecastCase
{
    const char* name;
    std::vector<std::int64_t> periods; // between the arrivals, from T0
    std::int64_t sinceLast;            // the time of the forecast, after the last arrival
    bool known;                        // a forecast at all
    std::int64_t earliest;             // after the last arrival, when known
    std::int64_t latest;
};

void PrintTo(const ForecastCase& c, std::ostream* out)
{
    *out << c.name;
}

class IdleSpinForecast : public ::testing::TestWithParam<ForecastCase>
{
};

TEST_P(IdleSpinForecast, TheNextArrivalIsExpectedWithinTheRecentPeriods)
{
    const ForecastCase c = GetParam();
    ScriptedLoad load;
    IdleSpin spin(Processors, load);
    std::int64_t last = T0;
    arrive(spin, last);
    for (const std::int64_t period : c.periods)
        arrive(spin, last += period);
    const IdleSpin::Forecast next = spin.forecast(last + c.sinceLast);
    ASSERT_EQ(next.earliest != 0, c.known);
    if (!c.known)
        return;
    EXPECT_EQ(next.earliest - last, c.earliest);
    EXPECT_EQ(next.latest - last, c.latest);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Rhythms, IdleSpinForecast,
    ::testing::Values(
        ForecastCase{"NoArrivalYet", {}, 0, false, 0, 0},
        ForecastCase{"TooFewPeriods", {2 * Ms, 2 * Ms}, 0, false, 0, 0},
        ForecastCase{"SteadyRate", {2 * Ms, 2 * Ms, 2 * Ms}, 100 * Us, true, 2 * Ms, 2 * Ms},
        ForecastCase{"JitterWidensTheWindow", {2 * Ms, 2100 * Us, 1950 * Us}, 0, true,
                     1950 * Us, 2100 * Us},
        // A stray arrival, early or late, opens no window of its own.
        ForecastCase{"AStrayPeriodIsPassedOver",
                     {2 * Ms, 2 * Ms, 30 * Us, 2 * Ms, 2050 * Us, 200 * Ms}, 0, true, 2 * Ms,
                     2050 * Us},
        // Three loops a frame: the gaps between the loops, then the frame's.
        ForecastCase{"LoopsOfAFrame", {100 * Us, 100 * Us, 1800 * Us, 100 * Us, 100 * Us, 1800 * Us},
                     0, true, 100 * Us, 100 * Us},
        ForecastCase{"LoopsOfAFrameAfterTheLastLoop",
                     {100 * Us, 100 * Us, 1800 * Us, 100 * Us, 100 * Us, 1800 * Us}, 500 * Us,
                     true, 1800 * Us, 1800 * Us},
        // Periods further apart than a window spans: no rhythm to follow.
        ForecastCase{"WidelySpreadPeriods", {1 * Ms, 3 * Ms, 5 * Ms}, 0, false, 0, 0},
        // Only the last ArrivalSamples periods count: the rate changed.
        ForecastCase{"OldPeriodsAreForgotten",
                     {50 * Ms, 50 * Ms, 50 * Ms, 10 * Ms, 10 * Ms, 10 * Ms, 10 * Ms, 10 * Ms,
                      10 * Ms, 10 * Ms, 10 * Ms},
                     0, true, 10 * Ms, 10 * Ms},
        // Long past the latest expected arrival: the rhythm broke.
        ForecastCase{"Overdue", {2 * Ms, 2 * Ms, 2 * Ms}, 20 * Ms, false, 0, 0}),
    TrelmTest::ByName());
// clang-format on

// What an idle thread does at a time after the last arrival, on a pool that
// learnt a rhythm: spin on (or sleep), and when to wake up for the next job.
struct DecisionCase
{
    const char* name;
    std::int64_t period;      // of the steady arrivals; 0: none
    std::int64_t sinceLast;   // when the thread decides
    std::int64_t tookPartAgo; // its last job's arrival, before the last arrival
    bool sleepPays;           // rather than spin on
    bool wakesAhead;          // a timed sleep that ends before the next arrival
};

void PrintTo(const DecisionCase& c, std::ostream* out)
{
    *out << c.name;
}

class IdleSpinDecision : public ::testing::TestWithParam<DecisionCase>
{
};

TEST_P(IdleSpinDecision, AThreadSpinsThroughShortGapsAndWakesAheadOfLongOnes)
{
    const DecisionCase c = GetParam();
    ScriptedLoad load;
    IdleSpin spin(Processors, load);
    std::int64_t last = T0;
    if (c.period != 0)
        last = arrivals(spin, {c.period, c.period, c.period, c.period});
    const std::int64_t now = last + c.sinceLast;
    EXPECT_EQ(spin.sleepPays(now), c.sleepPays);
    const std::int64_t wakeAt = spin.wakeBefore(now, last - c.tookPartAgo);
    EXPECT_EQ(wakeAt >= 0, c.wakesAhead);
    if (!c.wakesAhead)
        return;
    // Awake ahead of the next job by the lead, and then spinning through
    // its window, which closes after the arrival but before the one after.
    EXPECT_GT(wakeAt, now);
    EXPECT_LT(wakeAt, last + c.period);
    EXPECT_EQ(last + c.period - wakeAt, spin.lead());
    const std::int64_t end = spin.windowEnd(wakeAt);
    EXPECT_GT(end, last + c.period);
    EXPECT_LT(end, last + 2 * c.period);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Gaps, IdleSpinDecision,
    ::testing::Values(
        // Nothing learnt, or gaps too short to sleep through: the other
        // rules decide. Should they send the thread to sleep all the same,
        // it wakes ahead of a job that is not too near.
        DecisionCase{"NoRhythm", 0, 50 * Us, 0, false, false},
        DecisionCase{"BackToBack", 60 * Us, 50 * Us, 0, false, false},
        DecisionCase{"GapOfAFewWakeUps", 300 * Us, 50 * Us, 0, false, true},
        DecisionCase{"GapOfMilliseconds", 2 * Ms, 50 * Us, 0, true, true},
        DecisionCase{"GapOfAFrame", 20 * Ms, 50 * Us, 0, true, true},
        DecisionCase{"TookPartSomeJobsAgo", 2 * Ms, 50 * Us, 3 * 2 * Ms, true, true},
        // A thread the jobs no longer use stays asleep until a start wakes it.
        DecisionCase{"TookPartLongAgo", 2 * Ms, 50 * Us, 40 * Ms, true, false},
        // Within the lead of the next arrival: spin on, it comes soon.
        DecisionCase{"NextArrivalIsNear", 2 * Ms, 1950 * Us, 0, false, false}),
    TrelmTest::ByName());
// clang-format on

TEST(IdleSpinDecision, ABusyPoolStopsSpinningWhenTheNextJobIsFarOff)
{
    ScriptedLoad load;
    IdleSpin spin(Processors, load);
    const std::int64_t last = arrivals(spin, {2 * Ms, 2 * Ms, 2 * Ms});
    // Claimed 100 us ago, so busy by the other rules, but the next job is
    // 1.9 ms away.
    EXPECT_FALSE(spin.keepSpinning(last + 100 * Us, 1));
    // Close before it, with a thread claimed just now (in the same job):
    // spin on.
    const std::int64_t near = last + 2 * Ms - spin.lead();
    spin.noteBusy(near - 20 * Us);
    EXPECT_TRUE(spin.keepSpinning(near, 1));
}

TEST(IdleSpinDecision, ADearWakeUpMakesSpinningThroughALongerGapPay)
{
    ScriptedLoad load;
    IdleSpin spin(Processors, load);
    const std::int64_t last = arrivals(spin, {2 * Ms, 2 * Ms, 2 * Ms});
    const std::int64_t now = last + 100 * Us;
    ASSERT_TRUE(spin.sleepPays(now));
    // Wake-ups that take a millisecond, as on a host that is slow to
    // schedule a sleeper: the gap is worth fewer than SpinPayback of them.
    for (int i = 0; i < 64; ++i)
        spin.noteWake(now, now + 1 * Ms);
    EXPECT_GT(SpinPayback * spin.wakeNs(), 2 * Ms);
    EXPECT_FALSE(spin.sleepPays(now));
}

TEST(IdleSpinMeasure, WakeUpsAndLatenessFollowTheirSamplesAndIgnoreNoise)
{
    ScriptedLoad load;
    IdleSpin spin(Processors, load);
    EXPECT_EQ(spin.wakeNs(), FirstWakeNs);
    const std::int64_t firstLead = spin.lead();
    // Implausible samples: a negative one (a stamp from another wake-up) and
    // one beyond MaxWakeSampleNs (a thread descheduled for long).
    spin.noteWake(T0, T0 - 1);
    spin.noteWake(T0, T0 + MaxWakeSampleNs + 1);
    spin.noteTimedWake(T0, T0 - 1);
    spin.noteTimedWake(T0, T0 + MaxWakeSampleNs + 1);
    EXPECT_EQ(spin.wakeNs(), FirstWakeNs);
    EXPECT_EQ(spin.lead(), firstLead);
    // Timed sleeps that end 2 us late, and wake-ups of 10 us: both
    // estimates come down towards them.
    for (int i = 0; i < 64; ++i) {
        spin.noteTimedWake(T0, T0 + 2 * Us);
        spin.noteWake(T0, T0 + 10 * Us);
    }
    EXPECT_LT(spin.lead(), WindowMarginNs + 2 * 3 * Us);
    EXPECT_GE(spin.lead(), WindowMarginNs + 2 * 2 * Us);
    EXPECT_LT(spin.wakeNs(), 11 * Us);
    EXPECT_GE(spin.wakeNs(), 10 * Us);
}

} // namespace
