// Tests of TaskGroup: recursive spawn, spawning from many threads, the first
// exception with its type and the tasks it skips, cancel, the destructor's
// wait, the group's lifetime right after wait(), and nesting with the loops
// and with other groups on pools of 1, 2, 3 and every hardware thread.
//
// No test measures time. Waits are bounded by a generous deadline that only
// a hang reaches.
#include <concurrent/algorithms>
#include <concurrent/taskgroup>

#include <core/threadpool>

#include "testnames.h"
#include "testsync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace TrelmConcurrent;

namespace {

using TrelmTest::eventually;

// Makes the pool's threads exist and sit idle, so that a group's first
// run() finds a thread to hand itself to.
void warmUp(TrelmThreadPool& pool)
{
    std::atomic<int> ran{0};
    const int threads = pool.maxThreadCount();
    for (int i = 0; i < threads; ++i)
        pool.start([&ran] { ran.fetch_add(1); });
    ASSERT_TRUE(eventually([&] { return ran.load() == threads; }));
    ASSERT_TRUE(pool.waitForDone(60'000));
}

struct PoolSize
{
    const char* name;
    int threads; // 0: every hardware thread
};

std::ostream& operator<<(std::ostream& out, const PoolSize& size)
{
    return out << size.name;
}

const PoolSize PoolSizes[] = {{"pool1", 1}, {"pool2", 2}, {"pool3", 3}, {"poolAll", 0}};

class OnPools : public ::testing::TestWithParam<PoolSize>
{
protected:
    OnPools()
        : pool(GetParam().threads > 0 ? GetParam().threads : TrelmThreadPool::idealThreadCount())
    {
    }
    TrelmThreadPool pool;
};

INSTANTIATE_TEST_SUITE_P(TaskGroup, OnPools, ::testing::ValuesIn(PoolSizes), TrelmTest::ByName{});

// A binary tree of tasks in one group, each node spawning its children from
// inside its own task.
void spawnTree(TaskGroup& group, int depth, std::atomic<std::int64_t>& nodes)
{
    nodes.fetch_add(1, std::memory_order_relaxed);
    if (depth == 0)
        return;
    group.run([&group, depth, &nodes] { spawnTree(group, depth - 1, nodes); });
    group.run([&group, depth, &nodes] { spawnTree(group, depth - 1, nodes); });
}

TEST_P(OnPools, RecursiveSpawnRunsEveryTaskOnce)
{
    std::atomic<std::int64_t> nodes{0};
    TaskGroup group(&pool);
    group.run([&] { spawnTree(group, 14, nodes); });
    group.wait();
    EXPECT_EQ(nodes.load(), (std::int64_t(1) << 15) - 1);
    // Reused after wait().
    group.run([&] { spawnTree(group, 3, nodes); });
    group.wait();
    EXPECT_EQ(nodes.load(), (std::int64_t(1) << 15) - 1 + 15);
}

long serialFib(int n)
{
    return n < 2 ? n : serialFib(n - 1) + serialFib(n - 2);
}

// A group per level, as a recursion with an unknown fan-out writes it.
long groupFib(TrelmThreadPool& pool, int n)
{
    if (n < 12)
        return serialFib(n);
    long x = 0;
    long y = 0;
    TaskGroup group(&pool);
    group.run([&] { x = groupFib(pool, n - 1); });
    y = groupFib(pool, n - 2);
    group.wait();
    return x + y;
}

TEST_P(OnPools, NestedGroupsNeverDeadlock)
{
    EXPECT_EQ(groupFib(pool, 24), serialFib(24));
}

// Loops inside tasks, tasks inside loops, invokes inside both, on one pool.
TEST_P(OnPools, NestsWithLoopsAndInvokesBothWays)
{
    std::atomic<std::int64_t> sum{0};
    parallelFor(pool, 0, 16, [&](int outer) {
        TaskGroup group(&pool);
        for (int t = 0; t < 8; ++t) {
            group.run([&, outer, t] {
                parallelFor(pool, 0, 100,
                            [&](int i) { sum.fetch_add(outer * 1000 + t * 100 + i); });
                parallelInvoke(
                    pool, [&] { sum.fetch_add(1); }, [&] { sum.fetch_add(2); });
            });
        }
        group.wait();
    });
    std::int64_t expected = 0;
    for (int outer = 0; outer < 16; ++outer)
        for (int t = 0; t < 8; ++t)
            for (int i = 0; i < 100; ++i)
                expected += outer * 1000 + t * 100 + i;
    expected += 16 * 8 * 3;
    EXPECT_EQ(sum.load(), expected);

    // And a group whose tasks run groups and reductions of their own.
    TaskGroup group(&pool);
    std::atomic<std::int64_t> fibs{0};
    for (int i = 0; i < 6; ++i) {
        group.run([&] {
            fibs.fetch_add(groupFib(pool, 16));
            fibs.fetch_add(parallelReduce(
                pool, 0, 1000, std::int64_t(0), [](int i) { return std::int64_t(i); },
                std::plus<>()));
        });
    }
    group.wait();
    EXPECT_EQ(fibs.load(), 6 * (serialFib(16) + 999 * 1000 / 2));
}

TEST_P(OnPools, RunFromManyThreadsAtOnce)
{
    constexpr int Threads = 8;
    constexpr int PerThread = 2000;
    std::atomic<int> ran{0};
    TaskGroup group(&pool);
    std::vector<std::thread> threads;
    for (int t = 0; t < Threads; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < PerThread; ++i)
                group.run([&] { ran.fetch_add(1, std::memory_order_relaxed); });
        });
    }
    for (auto& thread : threads)
        thread.join();
    group.wait();
    EXPECT_EQ(ran.load(), Threads * PerThread);
}

// While a task of the group runs on one thread, another thread waits and a
// third keeps adding tasks: the waiter returns only once all are done.
TEST_P(OnPools, WaitCoversTasksSpawnedWhileWaiting)
{
    std::atomic<int> ran{0};
    std::atomic<bool> go{false};
    TaskGroup group(&pool);
    group.run([&] {
        ASSERT_TRUE(eventually([&] { return go.load(); }));
        for (int i = 0; i < 500; ++i)
            group.run([&] { ran.fetch_add(1); });
    });
    std::thread starter([&] { go = true; });
    group.wait();
    starter.join();
    EXPECT_EQ(ran.load(), 500);
}

struct CustomError
{
    int code;
};

// How a failing task fails, and how wait() must report it.
struct Failure
{
    const char* name;
    std::function<void()> raise;
    std::function<void(TaskGroup&)> expectFrom;
};

std::ostream& operator<<(std::ostream& out, const Failure& failure)
{
    return out << failure.name;
}

const Failure Failures[] = {
    {"runtimeError", [] { throw std::runtime_error("first"); },
     [](TaskGroup& group) {
         try {
             group.wait();
             ADD_FAILURE() << "wait() returned";
         } catch (const std::runtime_error& e) {
             EXPECT_STREQ(e.what(), "first");
         }
     }},
    {"customType", [] { throw CustomError{42}; },
     [](TaskGroup& group) {
         try {
             group.wait();
             ADD_FAILURE() << "wait() returned";
         } catch (const CustomError& e) {
             EXPECT_EQ(e.code, 42);
         }
     }},
};

class Failing : public ::testing::TestWithParam<Failure>
{
};

INSTANTIATE_TEST_SUITE_P(TaskGroup, Failing, ::testing::ValuesIn(Failures), TrelmTest::ByName{});

// On a pool of one thread, a task blocks that thread while the others are
// stored, then throws: none of the stored ones may run, neither on the pool
// thread nor on the waiter; later tasks are dropped; after wait() the group
// works again.
TEST_P(Failing, FirstExceptionArrivesWithItsTypeAndSkipsTasksNotBegun)
{
    TrelmThreadPool pool(1);
    warmUp(pool);
    TaskGroup group(&pool);
    std::atomic<bool> started{false};
    std::atomic<bool> release{false};
    std::atomic<int> ran{0};
    const Failure& failure = GetParam();
    group.run([&] {
        started = true;
        ASSERT_TRUE(eventually([&] { return release.load(); }));
        failure.raise();
    });
    ASSERT_TRUE(eventually([&] { return started.load(); }));
    for (int i = 0; i < 100; ++i)
        group.run([&] { ran.fetch_add(1); });
    release = true;
    ASSERT_TRUE(eventually([&] { return group.isCanceled(); }));
    group.run([&] { ran.fetch_add(1); });
    failure.expectFrom(group);
    EXPECT_EQ(ran.load(), 0);
    EXPECT_FALSE(group.isCanceled());
    group.run([&] { ran.fetch_add(1); });
    group.wait();
    EXPECT_EQ(ran.load(), 1);
}

// Many tasks throw, of two types, on every thread at once: wait() throws one
// of them, with its type, once.
TEST(TaskGroup, ManyFailingTasksGiveOneException)
{
    TrelmThreadPool pool;
    TaskGroup group(&pool);
    for (int i = 0; i < 1000; ++i) {
        group.run([i] {
            if (i % 2)
                throw std::runtime_error("odd");
            throw CustomError{i};
        });
    }
    int caught = 0;
    try {
        group.wait();
    } catch (const std::runtime_error&) {
        ++caught;
    } catch (const CustomError&) {
        ++caught;
    }
    EXPECT_EQ(caught, 1);
    EXPECT_NO_THROW(group.wait());
}

TEST(TaskGroup, CancelSkipsTasksNotBegunAndWaitDoesNotThrow)
{
    TrelmThreadPool pool(1);
    warmUp(pool);
    TaskGroup group(&pool);
    std::atomic<bool> started{false};
    std::atomic<bool> release{false};
    std::atomic<int> ran{0};
    group.run([&] {
        started = true;
        ASSERT_TRUE(eventually([&] { return release.load(); }));
        ran.fetch_add(1000); // a running task finishes
    });
    ASSERT_TRUE(eventually([&] { return started.load(); }));
    for (int i = 0; i < 100; ++i)
        group.run([&] { ran.fetch_add(1); });
    EXPECT_FALSE(group.isCanceled());
    group.cancel();
    EXPECT_TRUE(group.isCanceled());
    release = true;
    EXPECT_NO_THROW(group.wait());
    EXPECT_EQ(ran.load(), 1000);
    EXPECT_FALSE(group.isCanceled());
}

TEST(TaskGroup, WaitFromInsideItsOwnTaskThrowsLogicError)
{
    TrelmThreadPool pool(2);
    TaskGroup group(&pool);
    group.run([&] { group.wait(); });
    EXPECT_THROW(group.wait(), std::logic_error);
}

TEST(TaskGroup, DestructorWaitsAndDropsTheException)
{
    TrelmThreadPool pool(3);
    std::atomic<int> ran{0};
    {
        TaskGroup group(&pool);
        for (int i = 0; i < 50; ++i) {
            group.run([&] {
                std::this_thread::sleep_for(std::chrono::microseconds(200));
                ran.fetch_add(1);
            });
        }
    }
    EXPECT_EQ(ran.load(), 50);
    EXPECT_NO_THROW({
        TaskGroup group(&pool);
        group.run([] { throw std::runtime_error("dropped"); });
    });
}

// The group is destroyed right after wait() returns while pool threads may
// still be on their way out: ASan and TSan catch a worker that touches it
// afterwards.
TEST(TaskGroup, DestroyedRightAfterWait)
{
    TrelmThreadPool pool;
    for (int round = 0; round < 2000; ++round) {
        auto group = std::make_unique<TaskGroup>(&pool);
        std::atomic<int> ran{0};
        for (int i = 0; i < 1 + round % 7; ++i)
            group->run([&] { ran.fetch_add(1); });
        group->wait();
        group.reset();
        ASSERT_EQ(ran.load(), 1 + round % 7);
    }
}

// Groups made inside a task are linked to the task's group, whose waiter
// runs their tasks; one that outlives the task that made it, and even the
// group, is unlinked when that task ends and lives on alone.
TEST(TaskGroup, GroupMadeInATaskMayOutliveIt)
{
    TrelmThreadPool pool(3);
    std::vector<std::unique_ptr<TaskGroup>> kept(16);
    std::atomic<int> ran{0};
    {
        auto parent = std::make_unique<TaskGroup>(&pool);
        for (std::size_t i = 0; i < kept.size(); ++i) {
            parent->run([&, i] {
                kept[i] = std::make_unique<TaskGroup>(&pool);
                for (int t = 0; t < 50; ++t)
                    kept[i]->run([&] { ran.fetch_add(1); });
                if (i % 2)
                    kept[i]->wait();
            });
        }
        parent->wait();
        parent.reset();
    }
    for (auto& group : kept) {
        group->run([&] { ran.fetch_add(1); });
        group->wait();
        group.reset();
    }
    EXPECT_EQ(ran.load(), 16 * 51);
}

TEST(TaskGroup, DefaultPoolAndEmptyGroup)
{
    TaskGroup empty;
    EXPECT_NO_THROW(empty.wait());
    TaskGroup group;
    std::atomic<std::int64_t> nodes{0};
    group.run([&] { spawnTree(group, 10, nodes); });
    group.wait();
    EXPECT_EQ(nodes.load(), (1 << 11) - 1);
}

} // namespace

namespace {

// No pool given means the pool of the job the thread works for: a group
// made in a loop's body runs on the loop's pool, and a task's algorithms on
// the group's.
TEST(TaskGroup, NoPoolGivenMeansTheEnclosingJobsPool)
{
    TrelmThreadPool pool(2);
    std::atomic<int> elsewhere{0};
    auto check = [&] {
        if (currentParallelPool() != &pool)
            elsewhere.fetch_add(1);
    };
    parallelFor(pool, 0, 8, [&](int) {
        TaskGroup group;
        group.run(check);
        group.wait();
    });
    TaskGroup outer(&pool);
    outer.run([&] {
        check();
        parallelFor(0, 4, [&](int) { check(); });
    });
    outer.wait();
    EXPECT_EQ(elsewhere.load(), 0);
}

} // namespace
