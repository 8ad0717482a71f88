#include <concurrent/blocksize>

#include <core/threadpool>

#include "testnames.h"

#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <ostream>
#include <string>

using TrelmConcurrent::BlockSizeManager;
using namespace std::chrono_literals;

namespace {

// Busy-waits, so that the part lasts at least `d` and stays on the processor.
// Preemption can only make it longer, which widens the margins below.
void spinFor(std::chrono::nanoseconds d)
{
    const auto end = std::chrono::steady_clock::now() + d;
    while (std::chrono::steady_clock::now() < end) {
    }
}

// One block of a parallel loop: `control` spent outside user code, then
// `user` inside it.
void runBlock(BlockSizeManager& sizer, std::chrono::nanoseconds control,
              std::chrono::nanoseconds user)
{
    spinFor(control);
    sizer.timeBeforeUser();
    spinFor(user);
    sizer.timeAfterUser();
}

// Control parts that cost about 100 times the (empty) user part and more:
// every decision doubles, whatever the machine's noise.
constexpr auto ExpensiveControl = 200us;
// A user part of 10 ms against an empty control part: a decision keeps the
// size unless the median control sample exceeds 100 us.
constexpr auto ExpensiveUser = 10ms;

} // namespace

TEST(BlockSizeManager, DoublesOnTheSeventhBlockAfterEachChangeUpToTheLimit)
{
    TrelmThreadPool pool(4);
    BlockSizeManager sizer(&pool, 100); // limit 100 / (4 * 2) = 12
    EXPECT_EQ(sizer.blockSize(), 1);

    int size = 1;
    for (int next : {2, 4, 8, 12}) {
        // After a change both windows start empty: the first six blocks only
        // measure, the seventh decides.
        for (int block = 1; block <= 6; ++block) {
            runBlock(sizer, ExpensiveControl, 0ns);
            ASSERT_EQ(sizer.blockSize(), size) << "block " << block << " at size " << size;
        }
        runBlock(sizer, ExpensiveControl, 0ns);
        ASSERT_EQ(sizer.blockSize(), next) << "seventh block at size " << size;
        size = next;
    }

    for (int block = 0; block < 3 * 7; ++block) {
        runBlock(sizer, ExpensiveControl, 0ns);
        ASSERT_EQ(sizer.blockSize(), 12) << "block " << block << " at the limit";
    }
}

TEST(BlockSizeManager, StaysAtOneWhileTheControlPartIsNegligibleDecidingOnEveryBlock)
{
    // One run of the scenario; empty when the manager did as expected, else
    // what it did instead.
    const auto scenario = []() -> std::string {
        TrelmThreadPool pool(4);
        BlockSizeManager sizer(&pool, 1000);

        // Twelve blocks, so that the four below do not end on a multiple of
        // seven: a manager that decided only every seventh block, or reset
        // its windows after a decision that changed nothing, would not double
        // at the fourth.
        for (int block = 1; block <= 12; ++block) {
            runBlock(sizer, 0ns, ExpensiveUser);
            if (sizer.blockSize() != 1)
                return "size " + std::to_string(sizer.blockSize()) + " after cheap block "
                       + std::to_string(block);
        }

        // Now the control part dominates. The windows were never reset, so
        // each block replaces the oldest sample of each kind, and the medians
        // tip once four of the seven samples are of the new kind.
        for (int block = 1; block <= 3; ++block) {
            runBlock(sizer, ExpensiveControl, 0ns);
            if (sizer.blockSize() != 1)
                return "size " + std::to_string(sizer.blockSize()) + " after expensive block "
                       + std::to_string(block);
        }
        runBlock(sizer, ExpensiveControl, 0ns);
        if (sizer.blockSize() != 2)
            return "size " + std::to_string(sizer.blockSize()) + " after expensive block 4, not 2";
        return {};
    };
    // Unlike the test above, where only four of seven samples could spoil
    // a decision, here the decisions turn on the largest of a few near-empty
    // parts: one preemption of a tenth of a millisecond in a cheap block's
    // control part, or of 20 ms in an expensive block's user part, tips a
    // median. A loaded machine does that now and then; a manager that gets
    // the rule wrong fails every run, so a few runs tell the two apart.
    std::string failures;
    for (int attempt = 1; attempt <= 3; ++attempt) {
        const std::string failure = scenario();
        if (failure.empty())
            return;
        failures += "\n  run " + std::to_string(attempt) + ": " + failure;
    }
    ADD_FAILURE() << "every run went wrong:" << failures;
}

// The limit, read back as the block size at which doubling stops when every
// decision would double.
struct LimitCase
{
    int iterationCount;
    int maxThreadCount;
    int finalBlockSize;
};

std::ostream& operator<<(std::ostream& os, const LimitCase& c)
{
    return os << c.iterationCount << " iterations on " << c.maxThreadCount << " threads -> "
              << c.finalBlockSize;
}

class BlockSizeManagerLimit : public testing::TestWithParam<LimitCase>
{
};

// A count as a part of a case name; the edges of the int range by name.
std::string countName(int n)
{
    if (n == INT_MAX)
        return "IntMax";
    if (n == INT_MAX / 2)
        return "HalfIntMax";
    if (n == INT_MIN)
        return "IntMin";
    return TrelmTest::numberName(n);
}

TEST_P(BlockSizeManagerLimit, DoublingStopsAtIterationsPerTwoThreads)
{
    const LimitCase c = GetParam();
    TrelmThreadPool pool(c.maxThreadCount); // creates no thread: never used
    BlockSizeManager sizer(&pool, c.iterationCount);

    // Below the limit every seventh block doubles, so eight blocks without a
    // change mean the limit is reached. 31 doublings reach any 32-bit limit.
    int unchanged = 0;
    for (int block = 0; block < 33 * 7 && unchanged < 8; ++block) {
        const int before = sizer.blockSize();
        runBlock(sizer, 50us, 0ns);
        ASSERT_GE(sizer.blockSize(), 1);
        unchanged = sizer.blockSize() == before ? unchanged + 1 : 0;
    }
    EXPECT_EQ(unchanged, 8) << "still doubling";
    EXPECT_EQ(sizer.blockSize(), c.finalBlockSize);
}

// A table reads best one row per line.
// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Table, BlockSizeManagerLimit,
    testing::Values(
        LimitCase{100, 4, 12},  // 100 / 8, truncated
        LimitCase{17, 4, 2},    // truncated, not rounded
        LimitCase{16, 4, 2},
        LimitCase{8, 4, 1},     // limit 1: maxed from the start
        LimitCase{7, 4, 1},     // limit 0: the size never drops below 1
        LimitCase{0, 4, 1},
        LimitCase{-100, 4, 1},  // limit -12: the size never goes negative
        LimitCase{100, 1, 50},
        LimitCase{100, 0, 50},  // a thread limit of 0 or below counts as 1
        LimitCase{100, -1, 50},
        LimitCase{INT_MAX, 1, INT_MAX / 2},
        LimitCase{INT_MAX, INT_MAX / 2, 1},   // the largest product of 32 bits
        LimitCase{INT_MAX, INT_MAX, 1},       // threads * 2 exceeds 32 bits
        LimitCase{INT_MIN, INT_MAX, 1}),      // ... and would turn negative
    [](const auto& info) {
        return "Iterations" + countName(info.param.iterationCount) + "_Threads"
               + countName(info.param.maxThreadCount);
    });
// clang-format on
