#include <core/deadlinetimer>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <ostream>
#include <thread>
#include <type_traits>

// The printer of a parameter is found through its type's namespace, so this
// one has to live in the library's; internal linkage keeps it out of the way
// of anything the library itself may declare there. It also names the cases.
namespace Trelm {
static void PrintTo(TimerType type, std::ostream* out)
{
    switch (type) {
    case PreciseTimer: *out << "PreciseTimer"; return;
    case CoarseTimer: *out << "CoarseTimer"; return;
    case VeryCoarseTimer: *out << "VeryCoarseTimer"; return;
    }
    *out << "TimerType(" << static_cast<int>(type) << ")";
}
} // namespace Trelm

namespace {

static_assert(std::is_same_v<decltype(TrelmDeadlineTimer().deadlineNSecs()), std::int64_t>,
              "time is a signed 64-bit count of nanoseconds");
static_assert(Trelm::PreciseTimer == 0, "the engine asks for timer type 0");

class DeadlineTimer : public ::testing::TestWithParam<Trelm::TimerType>
{
};

TEST_P(DeadlineTimer, NeverDecreasesOnOneThread)
{
    const Trelm::TimerType type = GetParam();
    const TrelmDeadlineTimer first = TrelmDeadlineTimer::current(type);
    EXPECT_EQ(first.timerType(), type);
    EXPECT_GT(first.deadlineNSecs(), 0);

    std::int64_t last = first.deadlineNSecs();
    int decreases = 0;
    for (int i = 0; i < 100'000; ++i) {
        const std::int64_t now = TrelmDeadlineTimer::current(type).deadlineNSecs();
        if (now < last)
            ++decreases;
        last = now;
    }
    EXPECT_EQ(decreases, 0);
}

// A reading published by one thread and then taken on another thread must
// not be later than the second thread's own reading after it saw the first:
// one clock for the whole process, not one per processor.
TEST_P(DeadlineTimer, NeverDecreasesAcrossThreads)
{
    const Trelm::TimerType type = GetParam();
    constexpr int Rounds = 2'000;
    std::atomic<std::int64_t> published{-1};
    std::atomic<int> turn{0}; // even: the pinger reads, odd: the ponger
    int decreases = 0;

    auto player = [&](int parity, int* localDecreases) {
        for (int round = 0; round < Rounds; ++round) {
            const int mine = 2 * round + parity;
            // Yield while waiting: on a machine with fewer free cores than
            // threads a pure spin would hold the core the other side needs.
            while (turn.load(std::memory_order_acquire) != mine)
                std::this_thread::yield();
            const std::int64_t now = TrelmDeadlineTimer::current(type).deadlineNSecs();
            if (now < published.load(std::memory_order_relaxed))
                ++*localDecreases;
            published.store(now, std::memory_order_relaxed);
            turn.store(mine + 1, std::memory_order_release);
        }
    };
    int otherDecreases = 0;
    std::thread ponger(player, 1, &otherDecreases);
    player(0, &decreases);
    ponger.join();
    EXPECT_EQ(decreases + otherDecreases, 0);
}

// A table reads best one row per line.
// clang-format off
INSTANTIATE_TEST_SUITE_P(Types, DeadlineTimer,
                         ::testing::Values(Trelm::PreciseTimer, Trelm::CoarseTimer,
                                           Trelm::VeryCoarseTimer),
                         ::testing::PrintToStringParamName());
// clang-format on

// The coarse types read the same clock at a lower resolution: a coarse
// reading never runs ahead of a precise one taken after it.
TEST(DeadlineTimerTypes, CoarseReadingsTrailThePreciseClock)
{
    int ahead = 0;
    for (int i = 0; i < 10'000; ++i) {
        const Trelm::TimerType type = i % 2 ? Trelm::CoarseTimer : Trelm::VeryCoarseTimer;
        const std::int64_t coarse = TrelmDeadlineTimer::current(type).deadlineNSecs();
        const std::int64_t precise = TrelmDeadlineTimer::current().deadlineNSecs();
        if (coarse > precise)
            ++ahead;
    }
    EXPECT_EQ(ahead, 0);
    EXPECT_EQ(TrelmDeadlineTimer::current().timerType(), Trelm::PreciseTimer);
}

} // namespace
