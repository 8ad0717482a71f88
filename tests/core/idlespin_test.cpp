// The idle spin's policy on a scripted machine: when it finds the machine
// crowded, how often it reads the load, and when a spinning thread may go on.
// Whitebox: the policy's source is built into this test, since it is not
// exported from the library.
#include "core/idlespin_p.h"

#include "testnames.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>

namespace {

using TrelmPrivate::CrowdCheckNs;
using TrelmPrivate::IdleSpin;
using TrelmPrivate::MaxIdleSpinNs;
using TrelmPrivate::StealMemoryNs;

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
                      KeepCase{"ActiveThreadsFillTheProcessors", 1000, Processors, 2, false},
                      KeepCase{"ActiveThreadsLeaveOneProcessor", 1000, Processors - 1, 2, true},
                      KeepCase{"CrowdedMachine", 1000, 1, Processors + 2, false}),
    TrelmTest::ByName());
// clang-format on

} // namespace
