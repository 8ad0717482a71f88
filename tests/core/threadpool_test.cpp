#include <core/runnable>
#include <core/threadpool>

#include "testsync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <semaphore>
#include <string>
#include <thread>
#include <vector>

using TrelmTest::Counter;
using TrelmTest::Gate;

namespace {

constexpr int GuardMs = static_cast<int>(
    std::chrono::duration_cast<std::chrono::milliseconds>(TrelmTest::HangGuard).count());

// What happened to a family of ProbeRunnables.
struct ProbeLog
{
    Counter entered;          // run() began
    std::atomic<int> runs{0}; // run() got past its gate
    std::atomic<int> destroyed{0};
    std::atomic<int> onCaller{0}; // run() executed on the thread that made the log
    const std::thread::id caller = std::this_thread::get_id();
};

// Records its runs and its destruction; with a gate, run() blocks until the
// gate opens, which keeps a pool thread busy for as long as the test wants.
class ProbeRunnable : public TrelmRunnable
{
public:
    explicit ProbeRunnable(ProbeLog& log, Gate* gate = nullptr) : m_log(log), m_gate(gate) {}
    ~ProbeRunnable() override { ++m_log.destroyed; }

    void run() override
    {
        if (std::this_thread::get_id() == m_log.caller)
            ++m_log.onCaller;
        m_log.entered.add();
        if (m_gate)
            m_gate->wait();
        ++m_log.runs;
    }

private:
    ProbeLog& m_log;
    Gate* m_gate;
};

// Occupies `count` pool threads with runnables that block on `gate`.
::testing::AssertionResult occupy(TrelmThreadPool& pool, int count, ProbeLog& log, Gate& gate)
{
    for (int i = 0; i < count; ++i) {
        if (!pool.tryStart(new ProbeRunnable(log, &gate)))
            return ::testing::AssertionFailure() << "tryStart refused busy runnable " << i;
    }
    if (!log.entered.waitFor(count))
        return ::testing::AssertionFailure()
               << "only " << log.entered.value() << " of " << count << " runnables began";
    return ::testing::AssertionSuccess();
}

// ---------------------------------------------------------------------------
// Capacity: a limit of 0 or below behaves like 1.

struct Capacity
{
    int given;
    int effective;
};

class ThreadPoolCapacity : public ::testing::TestWithParam<Capacity>
{
};

TEST_P(ThreadPoolCapacity, TryStartRefusesWhenFullAndKeepsNothing)
{
    const Capacity c = GetParam();
    TrelmThreadPool pool(c.given);
    ProbeLog busy;
    Gate gate;
    ASSERT_TRUE(occupy(pool, c.effective, busy, gate));
    EXPECT_EQ(pool.activeThreadCount(), c.effective);

    // Refused: the caller still owns it, and the pool must neither queue it
    // nor run it later, not even once the busy runnables are gone.
    ProbeLog refusedLog;
    auto refused = std::make_unique<ProbeRunnable>(refusedLog);
    for (int attempt = 0; attempt < 3; ++attempt)
        EXPECT_FALSE(pool.tryStart(refused.get())) << "attempt " << attempt;

    gate.open();
    ASSERT_TRUE(pool.waitForDone(GuardMs));
    EXPECT_EQ(busy.runs, c.effective);
    EXPECT_EQ(busy.destroyed, c.effective);
    EXPECT_EQ(refusedLog.entered.value(), 0);
    EXPECT_EQ(refusedLog.destroyed, 0);
    EXPECT_EQ(pool.activeThreadCount(), 0);

    // The pool is not stuck: now it takes the runnable, and deletes it.
    ASSERT_TRUE(pool.tryStart(refused.release()));
    ASSERT_TRUE(pool.waitForDone(GuardMs));
    EXPECT_EQ(refusedLog.runs, 1);
    EXPECT_EQ(refusedLog.destroyed, 1);
}

// A table reads best one row per line.
// clang-format off
INSTANTIATE_TEST_SUITE_P(Limits, ThreadPoolCapacity,
                         ::testing::Values(Capacity{1, 1}, Capacity{3, 3}, Capacity{0, 1},
                                           Capacity{-1, 1}, Capacity{-7, 1}),
                         [](const auto& info) {
                             const int given = info.param.given;
                             return (given < 0 ? "minus" + std::to_string(-given)
                                               : std::to_string(given));
                         });
// clang-format on

TEST(ThreadPool, MaxThreadCountIsStoredAsGiven)
{
    TrelmThreadPool byDefault;
    EXPECT_GE(TrelmThreadPool::idealThreadCount(), 1);
    EXPECT_EQ(byDefault.maxThreadCount(), TrelmThreadPool::idealThreadCount());

    for (const int limit : {8, 1, 0, -1, -100}) {
        TrelmThreadPool constructed(limit);
        EXPECT_EQ(constructed.maxThreadCount(), limit);
        byDefault.setMaxThreadCount(limit);
        EXPECT_EQ(byDefault.maxThreadCount(), limit);
    }
}

TEST(ThreadPool, NullRunnableIsRefusedAndIgnored)
{
    TrelmThreadPool pool(1);
    EXPECT_FALSE(pool.tryStart(nullptr));
    pool.start(nullptr);
    EXPECT_EQ(pool.activeThreadCount(), 0);
    EXPECT_TRUE(pool.waitForDone(0));
}

// ---------------------------------------------------------------------------
// start(): queues while busy.

TEST(ThreadPool, StartQueuesWhileBusyAndRunsEachOnceLater)
{
    TrelmThreadPool pool(1);
    ProbeLog busy;
    Gate gate;
    ASSERT_TRUE(occupy(pool, 1, busy, gate));

    constexpr int Queued = 20;
    ProbeLog queued;
    for (int i = 0; i < Queued; ++i)
        pool.start(new ProbeRunnable(queued));
    // The only thread is blocked, so nothing queued can have run yet, and
    // start() must not have run anything on the caller instead.
    EXPECT_EQ(queued.entered.value(), 0);
    EXPECT_EQ(pool.activeThreadCount(), 1);

    gate.open();
    ASSERT_TRUE(pool.waitForDone(GuardMs));
    EXPECT_EQ(queued.runs, Queued);
    EXPECT_EQ(queued.destroyed, Queued);
    EXPECT_EQ(queued.onCaller, 0);
    EXPECT_EQ(busy.onCaller, 0);
}

// ---------------------------------------------------------------------------
// autoDelete: read once, before run().

class ToggleInRun : public ProbeRunnable
{
public:
    ToggleInRun(ProbeLog& log, bool inRun) : ProbeRunnable(log), m_inRun(inRun) {}
    void run() override
    {
        setAutoDelete(m_inRun);
        ProbeRunnable::run();
    }

private:
    bool m_inRun;
};

struct AutoDeleteCase
{
    bool before; // autoDelete() when handed to the pool
    bool inRun;  // what run() sets it to
};

class ThreadPoolAutoDelete : public ::testing::TestWithParam<AutoDeleteCase>
{
};

// The pool decides from the value before run(): deleting because run() set
// the flag would delete an object the owner may already have freed, and not
// deleting because run() cleared it would leak.
TEST_P(ThreadPoolAutoDelete, PoolDeletesOnlyWhatWasAutoDeleteBeforeRun)
{
    const AutoDeleteCase c = GetParam();
    TrelmThreadPool pool(1);
    ProbeLog log;
    auto* runnable = new ToggleInRun(log, c.inRun);
    EXPECT_TRUE(runnable->autoDelete()) << "autoDelete must be true after construction";
    runnable->setAutoDelete(c.before);

    ASSERT_TRUE(pool.tryStart(runnable));
    ASSERT_TRUE(pool.waitForDone(GuardMs));
    EXPECT_EQ(log.runs, 1);
    EXPECT_EQ(log.destroyed, c.before ? 1 : 0);
    if (!c.before)
        delete runnable;
}

// A table reads best one row per line.
// clang-format off
INSTANTIATE_TEST_SUITE_P(Flags, ThreadPoolAutoDelete,
                         ::testing::Values(AutoDeleteCase{true, true}, AutoDeleteCase{true, false},
                                           AutoDeleteCase{false, false},
                                           AutoDeleteCase{false, true}),
                         [](const auto& info) {
                             return std::string(info.param.before ? "On" : "Off") + "ThenSet"
                                    + (info.param.inRun ? "On" : "Off");
                         });
// clang-format on

// Signals its owner as the very last thing run() does.
class SignalAtEnd : public TrelmRunnable
{
public:
    explicit SignalAtEnd(std::binary_semaphore& done) : m_done(done), m_payload(64, 0)
    {
        setAutoDelete(false);
    }
    void run() override
    {
        for (int& value : m_payload)
            ++value;
        m_done.release();
    }

private:
    std::binary_semaphore& m_done;
    std::vector<int> m_payload;
};

// With autoDelete off, the owner deletes the runnable as soon as run() has
// signalled, while the pool thread is still on its way out of run(). Any read
// of the object by the pool after run() is a use after free (AddressSanitizer)
// or a race with the delete (ThreadSanitizer).
TEST(ThreadPoolStress, OwnerDeletesAFinishedRunnableRightAway)
{
    TrelmThreadPool pool(2);
    std::binary_semaphore done(0);
    for (int i = 0; i < 3000; ++i) {
        auto* runnable = new SignalAtEnd(done);
        if (i % 2 == 0 || !pool.tryStart(runnable))
            pool.start(runnable);
        done.acquire();
        delete runnable;
    }
    EXPECT_TRUE(pool.waitForDone(GuardMs));
}

// ---------------------------------------------------------------------------
// One object, several threads.

TEST(ThreadPool, OneRunnableRunsOnSeveralThreadsAtOnce)
{
    constexpr int Threads = 4;
    TrelmThreadPool pool(Threads);
    ProbeLog log;
    Gate gate;
    ProbeRunnable shared(log, &gate);
    shared.setAutoDelete(false);

    for (int i = 0; i < Threads; ++i)
        ASSERT_TRUE(pool.tryStart(&shared)) << "start " << i;
    // No run can end before the gate opens: reaching Threads entries proves
    // that all of them are inside run() at the same time.
    EXPECT_TRUE(log.entered.waitFor(Threads));
    EXPECT_EQ(pool.activeThreadCount(), Threads);

    gate.open();
    ASSERT_TRUE(pool.waitForDone(GuardMs));
    EXPECT_EQ(log.runs, Threads);
    EXPECT_EQ(log.destroyed, 0);
}

// ---------------------------------------------------------------------------
// waitForDone().

TEST(ThreadPool, WaitForDoneWaitsForRunningAndQueuedWork)
{
    TrelmThreadPool pool(1);
    EXPECT_TRUE(pool.waitForDone(0)) << "an unused pool is done";
    EXPECT_TRUE(pool.waitForDone());

    ProbeLog log;
    Gate gate;
    ASSERT_TRUE(occupy(pool, 1, log, gate));
    for (int i = 0; i < 3; ++i)
        pool.start(new ProbeRunnable(log));

    EXPECT_FALSE(pool.waitForDone(0));
    EXPECT_FALSE(pool.waitForDone(20));

    // Two threads wait without a limit: both must be woken, and neither
    // before the queue has drained.
    constexpr int Waiters = 2;
    TrelmTest::Counter waiting;
    TrelmTest::Counter returned;
    std::atomic<int> earlyReturns{0};
    std::vector<std::thread> waiters;
    for (int w = 0; w < Waiters; ++w) {
        waiters.emplace_back([&] {
            waiting.add();
            if (!pool.waitForDone() || log.runs != 4)
                ++earlyReturns;
            returned.add();
        });
    }
    ASSERT_TRUE(waiting.waitFor(Waiters));
    std::this_thread::sleep_for(std::chrono::milliseconds(5)); // let them reach the wait

    gate.open();
    EXPECT_TRUE(pool.waitForDone(GuardMs));
    EXPECT_EQ(log.runs, 4);
    if (!returned.waitFor(Waiters)) {
        ADD_FAILURE() << "a waiter was not woken";
        pool.start(new ProbeRunnable(log)); // finishing again wakes it
    }
    for (auto& waiter : waiters)
        waiter.join();
    EXPECT_EQ(earlyReturns, 0);
    EXPECT_TRUE(pool.waitForDone(0));
    EXPECT_EQ(pool.activeThreadCount(), 0);
}

// ---------------------------------------------------------------------------
// Changing the limit.

TEST(ThreadPool, RaisingTheLimitStartsQueuedWork)
{
    TrelmThreadPool pool(1);
    ProbeLog log;
    Gate gate;
    ASSERT_TRUE(occupy(pool, 1, log, gate));
    pool.start(new ProbeRunnable(log, &gate));
    EXPECT_EQ(log.entered.value(), 1) << "one thread, and it is blocked";

    // No thread will finish while the gate is closed, so only the new limit
    // can get the queued runnable going.
    pool.setMaxThreadCount(2);
    EXPECT_TRUE(log.entered.waitFor(2));
    EXPECT_EQ(pool.activeThreadCount(), 2);

    gate.open();
    ASSERT_TRUE(pool.waitForDone(GuardMs));
    EXPECT_EQ(log.runs, 2);
}

class ThreadPoolLowerLimit : public ::testing::TestWithParam<bool>
{
};

// Lowered while the threads are busy (they leave as they finish) or while they
// are idle (they leave at once): either way the pool then runs one thread.
TEST_P(ThreadPoolLowerLimit, SurplusThreadsLeave)
{
    const bool whileBusy = GetParam();
    const int baseline = TrelmTest::threadBaseline();
    TrelmThreadPool pool(3);
    ProbeLog log;
    {
        Gate gate;
        ASSERT_TRUE(occupy(pool, 3, log, gate));
        if (whileBusy)
            pool.setMaxThreadCount(1);
        gate.open();
        ASSERT_TRUE(pool.waitForDone(GuardMs));
        if (!whileBusy)
            pool.setMaxThreadCount(1);
    }
    EXPECT_TRUE(TrelmTest::eventually([&] {
        return TrelmTest::processThreadCount() <= baseline + 1;
    })) << TrelmTest::processThreadCount() - baseline
        << " pool threads left";

    Gate gate;
    ProbeLog again;
    EXPECT_TRUE(pool.tryStart(new ProbeRunnable(again, &gate)));
    ProbeLog refusedLog;
    ProbeRunnable refused(refusedLog);
    EXPECT_FALSE(pool.tryStart(&refused));
    gate.open();
    ASSERT_TRUE(pool.waitForDone(GuardMs));
    EXPECT_EQ(again.runs, 1);
    EXPECT_EQ(refusedLog.entered.value(), 0);
}

INSTANTIATE_TEST_SUITE_P(When, ThreadPoolLowerLimit, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "WhileBusy" : "WhileIdle"; });

// ---------------------------------------------------------------------------
// Idle expiry.

TEST(ThreadPool, IdleThreadsExpireAndThePoolStartsNewOnes)
{
    const int baseline = TrelmTest::threadBaseline();
    TrelmThreadPool pool(2);
    pool.setExpiryTimeout(1);
    EXPECT_EQ(pool.expiryTimeout(), 1);

    for (int round = 0; round < 2; ++round) {
        ProbeLog log;
        Gate gate;
        ASSERT_TRUE(occupy(pool, 2, log, gate)) << "round " << round;
        EXPECT_EQ(TrelmTest::processThreadCount(), baseline + 2);
        gate.open();
        ASSERT_TRUE(pool.waitForDone(GuardMs));
        EXPECT_EQ(pool.activeThreadCount(), 0);
        // Both threads leave once idle for the expiry time ...
        EXPECT_TRUE(TrelmTest::eventually([&] {
            return TrelmTest::processThreadCount() == baseline;
        })) << "round "
            << round << ": " << TrelmTest::processThreadCount() - baseline
            << " threads still alive";
        // ... and the next round must get two fresh ones.
    }
}

// Threads that expire as soon as their spin ends race with starters that pop
// them from the idle list: the starter must win or find a new thread, never
// lose the runnable. After waitForDone() the pool has a free thread or room
// for one, so tryStart() must succeed every time.
TEST(ThreadPoolStress, ExpiryRacingStartsLosesNothing)
{
    TrelmThreadPool pool(2);
    pool.setExpiryTimeout(0);
    ProbeLog log;
    constexpr int Rounds = 1500;
    for (int i = 0; i < Rounds; ++i) {
        // Vary the pause so that tryStart() meets threads that are spinning,
        // expiring, or already gone.
        if (i % 3)
            std::this_thread::sleep_for(std::chrono::microseconds(i % 90));
        ASSERT_TRUE(pool.tryStart(new ProbeRunnable(log))) << "round " << i;
        ASSERT_TRUE(pool.waitForDone(GuardMs));
    }
    EXPECT_EQ(log.runs, Rounds);
    EXPECT_EQ(log.destroyed, Rounds);
}

// ---------------------------------------------------------------------------
// Work started from pool threads.

struct TreeShape
{
    int threads;
    int depth;
    bool tryStartOrRunHere; // the engine's pattern; otherwise start()
};

class ThreadPoolTree : public ::testing::TestWithParam<TreeShape>
{
};

// Each node starts two children from its pool thread until `depth` is reached.
class TreeNode : public TrelmRunnable
{
public:
    TreeNode(TrelmThreadPool& pool, const TreeShape& shape, int depth, std::atomic<int>& runs,
             std::atomic<int>& alive)
        : m_pool(pool), m_shape(shape), m_depth(depth), m_runs(runs), m_alive(alive)
    {
        ++m_alive;
    }
    ~TreeNode() override { --m_alive; }

    void run() override
    {
        ++m_runs;
        if (m_depth == 0)
            return;
        for (int child = 0; child < 2; ++child) {
            auto* node = new TreeNode(m_pool, m_shape, m_depth - 1, m_runs, m_alive);
            if (!m_shape.tryStartOrRunHere) {
                m_pool.start(node);
            } else if (!m_pool.tryStart(node)) {
                node->run();
                delete node;
            }
        }
    }

private:
    TrelmThreadPool& m_pool;
    const TreeShape& m_shape;
    int m_depth;
    std::atomic<int>& m_runs;
    std::atomic<int>& m_alive;
};

TEST_P(ThreadPoolTree, EveryNodeRunsOnceAndIsDeleted)
{
    const TreeShape shape = GetParam();
    std::atomic<int> runs{0};
    std::atomic<int> alive{0};
    {
        TrelmThreadPool pool(shape.threads);
        // A parent's run() does not return before its children are started,
        // so the pool cannot be done before the whole tree has run.
        pool.start(new TreeNode(pool, shape, shape.depth, runs, alive));
        ASSERT_TRUE(pool.waitForDone(GuardMs));
        EXPECT_EQ(runs, (2 << shape.depth) - 1);
        EXPECT_EQ(alive, 0);
    }
}

// A table reads best one row per line.
// clang-format off
INSTANTIATE_TEST_SUITE_P(Shapes, ThreadPoolTree,
                         ::testing::Values(TreeShape{1, 8, false}, TreeShape{4, 11, false},
                                           TreeShape{4, 11, true}, TreeShape{16, 11, true},
                                           TreeShape{16, 11, false}),
                         [](const auto& info) {
                             const TreeShape& s = info.param;
                             return std::to_string(s.threads) + "Threads_Depth"
                                    + std::to_string(s.depth)
                                    + (s.tryStartOrRunHere ? "_TryStart" : "_Start");
                         });
// clang-format on

// ---------------------------------------------------------------------------
// Destruction.

TEST(ThreadPool, DestructorWaitsForRunningAndQueuedWork)
{
    ProbeLog log;
    Gate gate;
    std::thread opener;
    constexpr int Blocked = 2;
    constexpr int Queued = 100;
    {
        TrelmThreadPool pool(Blocked);
        for (int i = 0; i < Blocked; ++i)
            pool.start(new ProbeRunnable(log, &gate));
        for (int i = 0; i < Queued; ++i)
            pool.start(new ProbeRunnable(log));
        EXPECT_TRUE(log.entered.waitFor(Blocked));
        // Opened while the destructor is most likely already waiting; if the
        // opener is early the test is weaker, never wrong.
        opener = std::thread([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            gate.open();
        });
    }
    EXPECT_EQ(log.runs, Blocked + Queued);
    EXPECT_EQ(log.destroyed, Blocked + Queued);
    opener.join();
}

} // namespace
