#include <core/mutex>

#include "testsync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace {

TEST(Mutex, TryLockSucceedsOnlyWhileUnlocked)
{
    TrelmBasicMutex mutex;
    ASSERT_TRUE(mutex.tryLock()) << "a new mutex is unlocked";
    EXPECT_FALSE(mutex.tryLock()) << "not recursive";

    bool fromOtherThread = true;
    std::thread([&] { fromOtherThread = mutex.tryLock(); }).join();
    EXPECT_FALSE(fromOtherThread);

    mutex.unlock();
    std::thread([&] {
        fromOtherThread = mutex.tryLock();
        if (fromOtherThread)
            mutex.unlock();
    }).join();
    EXPECT_TRUE(fromOtherThread);

    // The standard adaptors work through lock()/unlock()/try_lock().
    {
        std::unique_lock lock(mutex, std::try_to_lock);
        EXPECT_TRUE(lock.owns_lock());
    }
    EXPECT_TRUE(mutex.tryLock());
    mutex.unlock();
}

// A sleeping lock() is woken by unlock(): the holder keeps the lock until the
// other thread has announced that it is about to block.
TEST(Mutex, BlockedLockIsWokenByUnlock)
{
    TrelmBasicMutex mutex;
    mutex.lock();
    TrelmTest::Counter about;
    std::atomic<bool> acquired{false};
    std::thread waiter([&] {
        about.add();
        std::lock_guard guard(mutex);
        acquired = true;
    });
    ASSERT_TRUE(about.waitFor(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(5)); // let it reach the sleep
    EXPECT_FALSE(acquired) << "lock() returned while the mutex was held";
    mutex.unlock();
    waiter.join();
    EXPECT_TRUE(acquired);
    EXPECT_TRUE(mutex.tryLock());
    mutex.unlock();
}

struct Contention
{
    int threads;
    int increments;
    bool tryLockFirst; // take it with tryLock() when free, lock() otherwise
};

void PrintTo(const Contention& c, std::ostream* out)
{
    *out << "{threads " << c.threads << ", increments " << c.increments << " each"
         << (c.tryLockFirst ? ", tryLock() first" : "") << "}";
}

class MutexContention : public ::testing::TestWithParam<Contention>
{
};

// Plain ints guarded only by the mutex. `a` and `b` move together, so a
// thread that ever sees them apart inside the lock has caught another thread
// inside it too, and the final total catches lost updates.
TEST_P(MutexContention, ExcludesAndLosesNoUpdate)
{
    const Contention c = GetParam();
    TrelmBasicMutex mutex;
    long long a = 0;
    long long b = 0;
    std::atomic<int> overlaps{0};

    std::vector<std::thread> threads;
    for (int t = 0; t < c.threads; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < c.increments; ++i) {
                std::unique_lock lock(mutex, std::defer_lock);
                if (!c.tryLockFirst || !lock.try_lock())
                    lock.lock();
                if (a != b)
                    ++overlaps;
                ++a;
                ++b;
            }
        });
    }
    for (auto& thread : threads)
        thread.join();

    EXPECT_EQ(overlaps, 0);
    EXPECT_EQ(a, static_cast<long long>(c.threads) * c.increments);
    EXPECT_EQ(b, a);
    EXPECT_TRUE(mutex.tryLock()) << "left locked after the last unlock";
    mutex.unlock();
}

// A table reads best one row per line.
// clang-format off
INSTANTIATE_TEST_SUITE_P(Threads, MutexContention,
                         ::testing::Values(Contention{2, 100'000, false},
                                           Contention{8, 25'000, false},
                                           Contention{16, 10'000, false},
                                           Contention{8, 25'000, true}),
                         [](const auto& info) {
                             return std::to_string(info.param.threads) + "Threads"
                                    + (info.param.tryLockFirst ? "_TryLockFirst" : "");
                         });
// clang-format on

// The thread that takes the mutex after a contended unlock may destroy it at
// once, while the unlocking thread is still inside unlock(): unlock() must not
// touch the mutex after releasing the word. Run under AddressSanitizer and
// ThreadSanitizer.
TEST(MutexStress, NextHolderMayDestroyTheMutex)
{
    for (int round = 0; round < 2000; ++round) {
        auto* mutex = new TrelmBasicMutex;
        mutex->lock();
        std::atomic<bool> trying{false};
        std::thread next([&] {
            trying = true;
            mutex->lock();
            mutex->unlock();
            delete mutex;
        });
        while (!trying)
            std::this_thread::yield();
        // Give the other thread a varying head start into its spin or sleep.
        for (int i = 0; i < (round % 64) * 16; ++i)
            std::atomic_signal_fence(std::memory_order_seq_cst);
        mutex->unlock();
        next.join();
    }
}

} // namespace
