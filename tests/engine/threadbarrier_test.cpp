#include <concurrent/threadengine>

#include "engine/enginetestsupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

using EngineTest::scaled;
using EngineTest::staysTrue;
using EngineTest::waitUntil;
using TrelmConcurrent::ThreadBarrier;

namespace {

// A barrier brought to a chosen count. A negative count needs a real waiter:
// the rig registers |count| participants and starts a thread in wait(), so
// "the semaphore was released" is observable as that thread returning.
class BarrierRig
{
public:
    explicit BarrierRig(int start)
    {
        const int participants = start < 0 ? -start : start;
        for (int i = 0; i < participants; ++i)
            barrier.acquire();
        if (start < 0) {
            m_waiter = std::thread([this] {
                barrier.wait();
                m_countOnWake = barrier.currentCount();
                m_woken.store(true);
            });
            waitUntil([this] { return barrier.currentCount() < 0; });
        }
    }

    BarrierRig(const BarrierRig&) = delete;
    BarrierRig& operator=(const BarrierRig&) = delete;

    ~BarrierRig()
    {
        if (m_waiter.joinable())
            drain();
    }

    bool hasWaiter() const { return m_waiter.joinable(); }
    bool woken() const { return m_woken.load(); }

    // Joins a waiter that must have been woken; returns the count it saw.
    int joinWaiter()
    {
        m_waiter.join();
        return m_countOnWake;
    }

    // Every remaining participant leaves; a waiter must then return.
    void drain()
    {
        while (barrier.currentCount() != 0)
            barrier.release();
        if (m_waiter.joinable())
            m_waiter.join();
    }

    ThreadBarrier barrier;

private:
    std::thread m_waiter;
    std::atomic<bool> m_woken{false};
    int m_countOnWake = -100;
};

// The semaphore holds no permit: a new waiter sleeps while a participant is
// registered. A release that wrongly woke nobody would have left a permit
// behind, and this waiter would return at once.
void expectNoStalePermit(ThreadBarrier& barrier)
{
    ASSERT_EQ(barrier.currentCount(), 0);
    barrier.acquire();
    std::atomic<bool> returned{false};
    std::thread waiter([&] {
        barrier.wait();
        returned.store(true);
    });
    waitUntil([&] { return barrier.currentCount() < 0; });
    EXPECT_TRUE(staysTrue([&] { return !returned.load(); }))
        << "wait() returned while a participant was registered";
    EXPECT_EQ(barrier.release(), 0);
    waiter.join();
    EXPECT_TRUE(returned.load());
    EXPECT_EQ(barrier.currentCount(), 0);
}

enum class Op { Acquire, Release, ReleaseIfNotLast };

struct Transition
{
    const char* name;
    int start;
    Op op;
    int end;
    int result; // release(): its value; releaseIfNotLast(): 1 for true; acquire(): unused
    bool wakes; // the waiter returns
};

constexpr Transition Transitions[] = {
    {"acquire at 0", 0, Op::Acquire, 1, 0, false},
    {"acquire at -2", -2, Op::Acquire, -3, 0, false},
    {"release at 1", 1, Op::Release, 0, 0, false},
    {"release at -1", -1, Op::Release, 0, 0, true},
    {"release at 3", 3, Op::Release, 2, 2, false},
    {"release at -3", -3, Op::Release, -2, 2, false},
    {"releaseIfNotLast at 1", 1, Op::ReleaseIfNotLast, 1, 0, false},
    {"releaseIfNotLast at -1", -1, Op::ReleaseIfNotLast, -1, 0, false},
    {"releaseIfNotLast at 2", 2, Op::ReleaseIfNotLast, 1, 1, false},
    {"releaseIfNotLast at -2", -2, Op::ReleaseIfNotLast, -1, 1, false},
};

} // namespace

TEST(ThreadBarrier, TransitionsOfEachOperation)
{
    for (const Transition& t : Transitions) {
        SCOPED_TRACE(t.name);
        BarrierRig rig(t.start);
        ASSERT_EQ(rig.barrier.currentCount(), t.start);

        switch (t.op) {
        case Op::Acquire: rig.barrier.acquire(); break;
        case Op::Release: EXPECT_EQ(rig.barrier.release(), t.result); break;
        case Op::ReleaseIfNotLast: EXPECT_EQ(rig.barrier.releaseIfNotLast(), t.result == 1); break;
        }

        if (t.wakes) {
            EXPECT_EQ(rig.joinWaiter(), 0) << "the waiter woke before the count read 0";
        } else {
            EXPECT_EQ(rig.barrier.currentCount(), t.end);
            if (rig.hasWaiter()) {
                EXPECT_TRUE(staysTrue([&] { return !rig.woken(); }))
                    << "the waiter woke with participants left";
            }
        }
        EXPECT_EQ(rig.barrier.currentCount(), t.end);

        rig.drain();
        expectNoStalePermit(rig.barrier);
    }
}

TEST(ThreadBarrier, WaitReturnsAtOnceWhenNobodyIsRegistered)
{
    ThreadBarrier barrier;
    barrier.wait();
    EXPECT_EQ(barrier.currentCount(), 0);

    // Also after participants came and went without a waiter.
    barrier.acquire();
    barrier.acquire();
    EXPECT_EQ(barrier.release(), 1);
    EXPECT_EQ(barrier.release(), 0);
    barrier.wait();
    EXPECT_EQ(barrier.currentCount(), 0);
    expectNoStalePermit(barrier);
}

TEST(ThreadBarrier, ASecondWaiterIsRefusedAndChangesNothing)
{
    BarrierRig rig(-2);
    EXPECT_THROW(rig.barrier.wait(), std::logic_error);
    EXPECT_EQ(rig.barrier.currentCount(), -2);
    EXPECT_FALSE(rig.woken());

    // The first waiter is still served normally.
    EXPECT_EQ(rig.barrier.release(), 1);
    EXPECT_EQ(rig.barrier.release(), 0);
    EXPECT_EQ(rig.joinWaiter(), 0);
    expectNoStalePermit(rig.barrier);
}

// Two participants leave at once from count 2, on odd rounds racing a waiter
// that announces itself at the same moment. Exactly one of them must see 0,
// and the waiter must wake with the count at 0.
TEST(ThreadBarrier, ConcurrentReleasesLeaveExactlyOneLast)
{
    const int rounds = scaled(2000);
    ThreadBarrier barrier;
    std::atomic<int> go{0}; // the round to play; -1 ends the threads
    std::atomic<int> finished{0};
    std::array<int, 2> results{};

    auto leaver = [&](int index) {
        int played = 0;
        for (;;) {
            waitUntil([&] { return go.load() != played; });
            played = go.load();
            if (played < 0)
                return;
            results[static_cast<std::size_t>(index)] = barrier.release();
            finished.fetch_add(1);
        }
    };
    std::thread first(leaver, 0);
    std::thread second(leaver, 1);

    int failures = 0;
    for (int round = 1; round <= rounds && failures < 10; ++round) {
        barrier.acquire();
        barrier.acquire();
        go.store(round);
        const bool withWaiter = round % 2 == 1;
        if (withWaiter) {
            barrier.wait();
            if (barrier.currentCount() != 0) {
                ADD_FAILURE() << "round " << round << ": wait() returned at count "
                              << barrier.currentCount();
                ++failures;
            }
        }
        waitUntil([&] { return finished.load() == 2 * round; });
        std::array<int, 2> seen = results;
        std::sort(seen.begin(), seen.end());
        if (seen != std::array<int, 2>{0, 1} || barrier.currentCount() != 0) {
            ADD_FAILURE() << "round " << round << (withWaiter ? " (with waiter)" : "")
                          << ": release() returned " << results[0] << " and " << results[1]
                          << ", count " << barrier.currentCount();
            ++failures;
        }
    }
    go.store(-1);
    first.join();
    second.join();
    if (failures == 0)
        expectNoStalePermit(barrier);
}

// The waiter must sleep for as long as any participant is registered, also
// one that joined while it was already waiting, and must then see every write
// the participants made before leaving. The flags are plain ints on purpose:
// under ThreadSanitizer a missing happens-before edge is reported as a race.
// Repeating on one barrier also shows that each wait consumed exactly the one
// permit of its round: a stale permit would wake the next round early.
TEST(ThreadBarrier, TheWaiterWakesOnlyWhenTheLastParticipantHasLeft)
{
    constexpr int Participants = 3;
    const int rounds = scaled(400);
    ThreadBarrier barrier;

    for (int round = 0; round < rounds; ++round) {
        std::array<int, Participants + 1> left{}; // the last slot: the late joiner
        std::thread late;
        std::vector<std::thread> threads;

        for (int i = 0; i < Participants; ++i)
            barrier.acquire();
        for (int i = 0; i < Participants; ++i) {
            threads.emplace_back([&, i] {
                // Hold for a bounded while that differs per participant and
                // round, so that some leave before the waiter arrives and
                // some after.
                EngineTest::burn(((round + i) % 4) * 2000);
                if (i == 0) {
                    // Register a newcomer before leaving, as a recruiting
                    // worker does: the waiter has to wait for it too.
                    barrier.acquire();
                    late = std::thread([&] {
                        EngineTest::burn((round % 3) * 3000);
                        left[Participants] = 1;
                        barrier.release();
                    });
                }
                left[static_cast<std::size_t>(i)] = 1;
                barrier.release();
            });
        }

        barrier.wait();
        const int count = barrier.currentCount();
        const std::array<int, Participants + 1> seen = left;
        for (auto& thread : threads)
            thread.join();
        late.join();

        ASSERT_EQ(count, 0) << "round " << round;
        for (std::size_t i = 0; i < seen.size(); ++i)
            ASSERT_EQ(seen[i], 1) << "round " << round << ": participant " << i
                                  << " had not left when wait() returned";
    }
    expectNoStalePermit(barrier);
}
