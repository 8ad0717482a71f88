// Tests of the task groups' work-stealing deque on its own: the order each
// end takes entries in, growth past the first array while thieves read the
// old one, refusal of an entry by a thief, the owner's look below its
// bottom and its put-back, and owner and thieves racing,
// every entry taken exactly once.
#include "concurrent/algorithms/workdeque_p.h"

#include "testnames.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <ostream>
#include <thread>
#include <vector>

using TrelmConcurrent::TaskGroupPrivate::WorkDeque;

namespace {

using Deque = WorkDeque<int, const int>;
using Result = Deque::StealResult;

const auto acceptAll = [](const int*, std::int64_t, auto&&) { return true; };

TEST(WorkDeque, OwnerTakesTheNewestThievesTheOldestAcrossGrowth)
{
    // More entries than the first array holds, so that the deque grows
    // while entries are stored at both ends of the indices.
    constexpr int N = 1000;
    std::vector<int> items(N);
    Deque deque;
    Deque::Entry entry;
    EXPECT_EQ(deque.steal(entry, acceptAll), Result::Empty);
    EXPECT_EQ(deque.pop().item, nullptr);
    for (int i = 0; i < N; ++i) {
        items[std::size_t(i)] = i;
        deque.push(&items[std::size_t(i)], &items[std::size_t(i)]);
        if (i % 3 == 2) {
            // Take one from the top now and then, so that top moves too.
            ASSERT_EQ(deque.steal(entry, acceptAll), Result::Taken);
            ASSERT_EQ(*entry.item, i / 3);
            ASSERT_EQ(entry.tag, entry.item);
        }
    }
    int nextStolen = N / 3;
    int nextPopped = N - 1;
    while (nextStolen <= nextPopped) {
        ASSERT_EQ(deque.steal(entry, acceptAll), Result::Taken);
        ASSERT_EQ(*entry.item, nextStolen++);
        if (nextStolen > nextPopped)
            break;
        const Deque::Entry popped = deque.pop();
        ASSERT_NE(popped.item, nullptr);
        ASSERT_EQ(*popped.item, nextPopped--);
    }
    EXPECT_TRUE(deque.looksEmpty());
    EXPECT_EQ(deque.pop().item, nullptr);
    EXPECT_EQ(deque.steal(entry, acceptAll), Result::Empty);
}

TEST(WorkDeque, RefusedEntryStaysForTheOwnerAndOtherThieves)
{
    int a = 1;
    int b = 2;
    const int refusedTag = 0;
    Deque deque;
    deque.push(&a, &refusedTag);
    deque.push(&b, nullptr);
    Deque::Entry entry;
    bool sawStillThere = false;
    std::int64_t index = -1;
    const auto refuse = [&](const int* tag, std::int64_t at, auto&& stillThere) {
        sawStillThere = stillThere();
        index = at;
        return tag != &refusedTag;
    };
    EXPECT_EQ(deque.steal(entry, refuse), Result::Refused);
    EXPECT_TRUE(sawStillThere);
    EXPECT_EQ(index, 0);
    // The owner may look below its bottom entry, and put back what it
    // popped.
    EXPECT_TRUE(deque.holdsBelowBottom(&refusedTag));
    EXPECT_FALSE(deque.holdsBelowBottom(nullptr));
    const Deque::Entry popped = deque.pop();
    EXPECT_EQ(popped.item, &b);
    deque.putBack(popped);
    EXPECT_EQ(deque.pop().item, &b);
    EXPECT_FALSE(deque.holdsBelowBottom(&refusedTag));
    EXPECT_EQ(deque.steal(entry, refuse), Result::Refused);
    EXPECT_EQ(deque.pop().item, &a);
    EXPECT_EQ(deque.steal(entry, acceptAll), Result::Empty);
}

struct RaceCase
{
    const char* name;
    int thieves;
    int pushesPerPop; // the owner pops once after this many pushes
    int burst;        // entries pushed in a row before the owner pops again
};

std::ostream& operator<<(std::ostream& out, const RaceCase& c)
{
    return out << c.name;
}

class Race : public ::testing::TestWithParam<RaceCase>
{
};

// The owner pushes and pops while thieves steal; pop and steal race for the
// last entry whenever the deque runs low, which it does all the time here.
TEST_P(Race, EveryEntryTakenExactlyOnce)
{
    const RaceCase& c = GetParam();
    constexpr int N = 200'000;
    std::vector<int> items(N);
    auto takenBy = std::make_unique<std::atomic<int>[]>(std::size_t(N));
    Deque deque;
    std::atomic<bool> ownerDone{false};
    std::atomic<std::int64_t> stolen{0};
    const auto takeOnce = [&](int* item) {
        ASSERT_NE(item, nullptr);
        const std::ptrdiff_t at = item - items.data();
        ASSERT_TRUE(at >= 0 && at < N);
        EXPECT_EQ(takenBy[std::size_t(at)].fetch_add(1), 0) << "entry " << at << " taken twice";
    };
    std::vector<std::thread> thieves;
    thieves.reserve(std::size_t(c.thieves));
    for (int t = 0; t < c.thieves; ++t) {
        thieves.emplace_back([&] {
            for (;;) {
                const bool last = ownerDone.load(std::memory_order_acquire);
                Deque::Entry entry;
                const Result r = deque.steal(entry, acceptAll);
                if (r == Result::Taken) {
                    takeOnce(entry.item);
                    stolen.fetch_add(1, std::memory_order_relaxed);
                } else if (r == Result::Empty && last) {
                    return;
                }
            }
        });
    }
    std::int64_t popped = 0;
    for (int i = 0; i < N;) {
        for (int k = 0; k < c.burst && i < N; ++k, ++i) {
            items[std::size_t(i)] = i;
            deque.push(&items[std::size_t(i)], nullptr);
            if ((i + 1) % c.pushesPerPop == 0) {
                if (int* item = deque.pop().item) {
                    takeOnce(item);
                    ++popped;
                }
            }
        }
        for (int k = 0; k < c.burst / 2; ++k) {
            if (int* item = deque.pop().item) {
                takeOnce(item);
                ++popped;
            }
        }
    }
    while (int* item = deque.pop().item) {
        takeOnce(item);
        ++popped;
    }
    ownerDone.store(true, std::memory_order_release);
    for (std::thread& thief : thieves)
        thief.join();
    EXPECT_EQ(popped + stolen.load(), N);
    for (int i = 0; i < N; ++i)
        ASSERT_EQ(takenBy[std::size_t(i)].load(), 1) << "entry " << i;
}

const RaceCase RaceCases[] = {
    {"oneThiefRunningLow", 1, 1, 1},
    {"threeThievesRunningLow", 3, 2, 2},
    {"threeThievesAcrossGrowth", 3, 7, 2000},
    {"sevenThieves", 7, 3, 64},
};

INSTANTIATE_TEST_SUITE_P(WorkDeque, Race, ::testing::ValuesIn(RaceCases), TrelmTest::ByName{});

} // namespace
