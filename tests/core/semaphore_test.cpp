#include <core/semaphore>

#include "testnames.h"
#include "testsync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

constexpr int GuardMs = static_cast<int>(
    std::chrono::duration_cast<std::chrono::milliseconds>(TrelmTest::HangGuard).count());

// ---------------------------------------------------------------------------
// One operation on one thread: the result and the permits left.

enum class Op {
    None,
    Acquire,
    TryAcquire,
    TryAcquireFor0,
    TryAcquireFor20,
    TryAcquireForever,
    Release
};

struct SingleCase
{
    const char* name;
    int initial;
    Op op;
    int n;
    bool result; // ignored for None, Acquire and Release
    int available;
};

std::ostream& operator<<(std::ostream& out, const SingleCase& c)
{
    out << c.name << " {permits " << c.initial << ", ";
    switch (c.op) {
    case Op::None: out << "nothing"; break;
    case Op::Acquire: out << "acquire(" << c.n << ")"; break;
    case Op::TryAcquire: out << "tryAcquire(" << c.n << ")"; break;
    case Op::TryAcquireFor0: out << "tryAcquire(" << c.n << ", 0)"; break;
    case Op::TryAcquireFor20: out << "tryAcquire(" << c.n << ", 20)"; break;
    case Op::TryAcquireForever: out << "tryAcquire(" << c.n << ", -1)"; break;
    case Op::Release: out << "release(" << c.n << ")"; break;
    }
    const bool hasResult = c.op != Op::None && c.op != Op::Acquire && c.op != Op::Release;
    if (hasResult)
        out << " -> " << std::boolalpha << c.result;
    return out << ", left " << c.available << "}";
}

class SemaphoreSingle : public ::testing::TestWithParam<SingleCase>
{
};

TEST_P(SemaphoreSingle, ResultAndPermitsLeft)
{
    const SingleCase c = GetParam();
    TrelmSemaphore semaphore(c.initial);
    bool result = true;
    switch (c.op) {
    case Op::None: break;
    case Op::Acquire: semaphore.acquire(c.n); break;
    case Op::TryAcquire: result = semaphore.tryAcquire(c.n); break;
    case Op::TryAcquireFor0: result = semaphore.tryAcquire(c.n, 0); break;
    case Op::TryAcquireFor20: result = semaphore.tryAcquire(c.n, 20); break;
    case Op::TryAcquireForever: result = semaphore.tryAcquire(c.n, -1); break;
    case Op::Release: semaphore.release(c.n); break;
    }
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(semaphore.available(), c.available);
}

// A table reads best one row per line.
// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Table, SemaphoreSingle,
    ::testing::Values(
        // Construction; a negative count means none.
        SingleCase{"ConstructedWithThree", 3, Op::None, 0, true, 3},
        SingleCase{"ConstructedByDefault", 0, Op::None, 0, true, 0},
        SingleCase{"ConstructedNegative", -5, Op::None, 0, true, 0},
        // Taking what is there.
        SingleCase{"AcquireSome", 3, Op::Acquire, 2, true, 1},
        SingleCase{"AcquireAll", 3, Op::Acquire, 3, true, 0},
        SingleCase{"TryAcquireAll", 3, Op::TryAcquire, 3, true, 0},
        SingleCase{"TryAcquireTooMany", 3, Op::TryAcquire, 4, false, 3},
        SingleCase{"TimedZeroTooMany", 2, Op::TryAcquireFor0, 3, false, 2},
        // A timeout leaves the permits that were there (no partial take).
        SingleCase{"TimedOutTooMany", 2, Op::TryAcquireFor20, 3, false, 2},
        SingleCase{"TimedEnough", 2, Op::TryAcquireFor20, 2, true, 0},
        SingleCase{"ForeverEnough", 1, Op::TryAcquireForever, 1, true, 0},
        // n <= 0 returns at once, even with no permits and no limit.
        SingleCase{"AcquireZeroWhenEmpty", 0, Op::Acquire, 0, true, 0},
        SingleCase{"AcquireNegativeWhenEmpty", 0, Op::Acquire, -2, true, 0},
        SingleCase{"TryAcquireZeroWhenEmpty", 0, Op::TryAcquire, 0, true, 0},
        SingleCase{"TryAcquireNegative", 1, Op::TryAcquire, -1, true, 1},
        SingleCase{"ForeverZeroWhenEmpty", 0, Op::TryAcquireForever, 0, true, 0},
        SingleCase{"ReleaseZero", 1, Op::Release, 0, true, 1},
        SingleCase{"ReleaseNegative", 1, Op::Release, -3, true, 1},
        // Adding, and saturating at INT_MAX instead of wrapping.
        SingleCase{"ReleaseSome", 1, Op::Release, 2, true, 3},
        SingleCase{"ReleaseAtMaximum", INT_MAX, Op::Release, 1, true, INT_MAX},
        SingleCase{"ReleasePastMaximum", INT_MAX - 1, Op::Release, INT_MAX, true, INT_MAX},
        SingleCase{"AcquireMaximum", INT_MAX, Op::Acquire, INT_MAX, true, 0}),
    TrelmTest::ByName());
// clang-format on

// ---------------------------------------------------------------------------
// Waiting.

// acquire(3) must not return on fewer permits, and must not hold on to the
// ones it has seen while it waits.
TEST(Semaphore, AcquireWaitsForAllItsPermits)
{
    TrelmSemaphore semaphore;
    TrelmTest::Counter started;
    TrelmTest::Counter acquired;
    std::thread waiter([&] {
        started.add();
        semaphore.acquire(3);
        acquired.add();
    });
    ASSERT_TRUE(started.waitFor(1));
    semaphore.release(1);
    std::this_thread::sleep_for(std::chrono::milliseconds(2)); // let it look and sleep again
    semaphore.release(1);
    EXPECT_EQ(acquired.value(), 0) << "acquire(3) returned with two permits released";
    EXPECT_EQ(semaphore.available(), 2);
    semaphore.release(1);
    if (!acquired.waitFor(1)) {
        ADD_FAILURE() << "the third permit did not wake acquire(3)";
        semaphore.release(1000); // a lost wake-up: try to get the thread out
    }
    waiter.join();
    EXPECT_EQ(semaphore.available(), 0);
}

class SemaphoreTimedWait : public ::testing::TestWithParam<int>
{
};

// A timed or unlimited tryAcquire() that is already sleeping is woken by the
// release that completes its permits.
TEST_P(SemaphoreTimedWait, IsSatisfiedByALateRelease)
{
    const int timeoutMs = GetParam();
    TrelmSemaphore semaphore;
    TrelmTest::Counter started;
    std::atomic<int> result{-1};
    std::thread waiter([&] {
        started.add();
        result = semaphore.tryAcquire(2, timeoutMs) ? 1 : 0;
    });
    ASSERT_TRUE(started.waitFor(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    semaphore.release(1);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    semaphore.release(1);
    waiter.join();
    EXPECT_EQ(result, 1);
    EXPECT_EQ(semaphore.available(), 0);
}

INSTANTIATE_TEST_SUITE_P(Timeouts, SemaphoreTimedWait, ::testing::Values(GuardMs, -1),
                         [](const auto& info) { return info.param < 0 ? "Forever" : "Limited"; });

// ---------------------------------------------------------------------------
// Many threads.

struct Traffic
{
    int producers;
    int consumers;
    int releasesEach;    // per producer
    int releaseBatch;    // permits per release()
    int acquireBatch;    // permits per acquire()
    bool timedConsumers; // every other consumer uses tryAcquire(n, 1 ms) and retries
};

std::ostream& operator<<(std::ostream& out, const Traffic& t)
{
    return out << "{producers " << t.producers << ", each release(" << t.releaseBatch << ") x "
               << t.releasesEach << ", consumers " << t.consumers << ", each acquire("
               << t.acquireBatch << ")" << (t.timedConsumers ? ", every other one timed" : "")
               << "}";
}

class SemaphoreTraffic : public ::testing::TestWithParam<Traffic>
{
};

// Every permit released is taken exactly once: all consumers get their quota
// (none waits forever for a lost permit) and none is left over (none was
// granted twice, or made up by a timed wait that gave up).
TEST_P(SemaphoreTraffic, ConservesPermits)
{
    const Traffic t = GetParam();
    const long long total = static_cast<long long>(t.producers) * t.releasesEach * t.releaseBatch;
    ASSERT_EQ(total % (t.consumers * t.acquireBatch), 0) << "the table row is not balanced";
    const int quota = static_cast<int>(total / (t.consumers * t.acquireBatch));

    TrelmSemaphore semaphore;
    std::atomic<long long> taken{0};
    std::vector<std::thread> threads;
    for (int c = 0; c < t.consumers; ++c) {
        const bool timed = t.timedConsumers && c % 2 == 1;
        threads.emplace_back([&, timed] {
            for (int i = 0; i < quota; ++i) {
                if (timed) {
                    while (!semaphore.tryAcquire(t.acquireBatch, 1)) {
                    }
                } else {
                    semaphore.acquire(t.acquireBatch);
                }
                taken += t.acquireBatch;
            }
        });
    }
    for (int p = 0; p < t.producers; ++p) {
        threads.emplace_back([&] {
            for (int i = 0; i < t.releasesEach; ++i)
                semaphore.release(t.releaseBatch);
        });
    }
    for (auto& thread : threads)
        thread.join();

    EXPECT_EQ(taken, total);
    EXPECT_EQ(semaphore.available(), 0);
}

// A table reads best one row per line.
// clang-format off
INSTANTIATE_TEST_SUITE_P(Rows, SemaphoreTraffic,
                         ::testing::Values(Traffic{1, 1, 20'000, 1, 1, false},
                                           Traffic{4, 4, 5'000, 1, 1, false},
                                           Traffic{4, 4, 5'000, 1, 1, true},
                                           Traffic{3, 6, 4'500, 2, 3, false},
                                           Traffic{8, 2, 2'000, 3, 4, true}),
                         [](const auto& info) {
                             const Traffic& t = info.param;
                             const bool batches = t.releaseBatch != 1 || t.acquireBatch != 1;
                             return "Producers" + std::to_string(t.producers) + "_Consumers"
                                    + std::to_string(t.consumers)
                                    + (batches ? "_Batches" + std::to_string(t.releaseBatch) + "x"
                                                     + std::to_string(t.acquireBatch)
                                               : "")
                                    + (t.timedConsumers ? "_Timed" : "");
                         });
// clang-format on

// ---------------------------------------------------------------------------
// Lifetime: the waiter may destroy the semaphore as soon as it has its permit.

enum class WaitKind { Acquire, TryAcquireForever, TryAcquireLimited };

// Also the cases' names.
void PrintTo(WaitKind kind, std::ostream* out)
{
    switch (kind) {
    case WaitKind::Acquire: *out << "Acquire"; return;
    case WaitKind::TryAcquireForever: *out << "TryAcquireForever"; return;
    case WaitKind::TryAcquireLimited: *out << "TryAcquireLimited"; return;
    }
    *out << "WaitKind(" << static_cast<int>(kind) << ")";
}

class SemaphoreLifetime : public ::testing::TestWithParam<WaitKind>
{
};

// One releaser thread is handed a fresh semaphore per round and releases it
// after a varying delay, so that the waiter is sometimes still spinning and
// sometimes asleep. The waiter deletes the semaphore the moment its wait
// returns, while release() may still be running on the other thread; any
// access of release() to the semaphore after the permit was published is a
// use after free under AddressSanitizer and a race under ThreadSanitizer.
TEST_P(SemaphoreLifetime, WaiterDestroysItWhileTheReleaserIsStillInRelease)
{
    const WaitKind kind = GetParam();
    std::mutex mutex;
    std::condition_variable handed;
    TrelmSemaphore* next = nullptr;
    int delay = 0;
    bool stop = false;

    std::thread releaser([&] {
        for (;;) {
            TrelmSemaphore* semaphore;
            int pause;
            {
                std::unique_lock lock(mutex);
                handed.wait(lock, [&] { return next || stop; });
                if (!next)
                    return;
                semaphore = std::exchange(next, nullptr);
                pause = delay;
            }
            if (pause == 1) {
                for (int i = 0; i < 200; ++i)
                    std::atomic_signal_fence(std::memory_order_seq_cst);
            } else if (pause > 1) {
                std::this_thread::sleep_for(std::chrono::microseconds(pause));
            }
            semaphore->release();
        }
    });

    constexpr int Rounds = 3000;
    int failures = 0;
    for (int round = 0; round < Rounds; ++round) {
        auto* semaphore = new TrelmSemaphore(0);
        {
            std::lock_guard lock(mutex);
            next = semaphore;
            const int delays[] = {0, 1, 30, 100};
            delay = delays[round % 4];
        }
        handed.notify_one();
        bool ok = true;
        switch (kind) {
        case WaitKind::Acquire: semaphore->acquire(); break;
        case WaitKind::TryAcquireForever: ok = semaphore->tryAcquire(1, -1); break;
        case WaitKind::TryAcquireLimited: ok = semaphore->tryAcquire(1, GuardMs); break;
        }
        if (!ok) {
            ++failures;
            break; // the releaser still holds the pointer: keep it alive
        }
        delete semaphore;
    }

    {
        std::lock_guard lock(mutex);
        stop = true;
    }
    handed.notify_one();
    releaser.join();
    EXPECT_EQ(failures, 0);
}

// A table reads best one row per line.
// clang-format off
INSTANTIATE_TEST_SUITE_P(Waits, SemaphoreLifetime,
                         ::testing::Values(WaitKind::Acquire, WaitKind::TryAcquireForever,
                                           WaitKind::TryAcquireLimited),
                         ::testing::PrintToStringParamName());
// clang-format on

} // namespace
