#include <core/runnable>
#include <core/threadpool>

#include "core/threadpool_p.h"
#include "testnames.h"
#include "testsync.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <latch>
#include <memory>
#include <ostream>
#include <semaphore>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <sched.h>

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

// Busy work that the optimiser cannot drop.
void busyFor(int iterations)
{
    std::atomic<int> sink{0};
    for (int i = 0; i < iterations; ++i)
        sink.fetch_add(1, std::memory_order_relaxed);
}

// Counts its runs; its owner keeps it (autoDelete off), so one object can be
// started over and over. With `spin` set, run() first busies itself for that
// many iterations.
class CountingRunnable : public TrelmRunnable
{
public:
    explicit CountingRunnable(std::atomic<int>& runs) : m_runs(runs) { setAutoDelete(false); }

    void run() override
    {
        busyFor(spin.load(std::memory_order_relaxed));
        m_runs.fetch_add(1);
    }

    std::atomic<int> spin{0};

private:
    std::atomic<int>& m_runs;
};

// ---------------------------------------------------------------------------
// Capacity: a limit of 0 or below behaves like 1.

struct Capacity
{
    int given;
    int effective;
};

void PrintTo(const Capacity& c, std::ostream* out)
{
    *out << "{limit " << c.given << ", runs " << c.effective << " at once}";
}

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
                             return "Limit" + TrelmTest::numberName(info.param.given);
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

void PrintTo(const AutoDeleteCase& c, std::ostream* out)
{
    *out << "{autoDelete " << std::boolalpha << c.before << " when started, set to " << c.inRun
         << " in run()}";
}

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

// Once waitForDone() has returned nothing runs, so the only thread of a pool
// of one must take the next tryStart(). A thread that counted itself
// inactive before it was claimable again would be refused in that gap.
TEST(ThreadPoolStress, AfterWaitForDoneTheOnlyThreadTakesTheNextTryStart)
{
    TrelmThreadPool pool(1);
    std::atomic<int> runs{0};
    CountingRunnable runnable(runs);
    constexpr int Rounds = 20000;
    int refused = 0;
    for (int i = 0; i < Rounds; ++i) {
        if (!pool.tryStart(&runnable))
            ++refused;
        ASSERT_TRUE(pool.waitForDone(GuardMs));
    }
    EXPECT_EQ(refused, 0) << "of " << Rounds << " starts on an idle pool";
    EXPECT_EQ(runs.load(), Rounds - refused);
}

// The second start() is queued while the thread finishes the first; the
// thread, going idle, finds the queue non-empty and drains it itself. The
// runnable must count as active from the moment it leaves the queue, or a
// waitForDone() in between would see an empty queue and no active thread,
// and return while the runnable has not run. Rare: about once in a million
// rounds when it was broken.
TEST(ThreadPoolStress, WaitForDoneWaitsForAQueuedStartThatAThreadGoingIdleTakes)
{
    TrelmThreadPool pool(1);
    std::atomic<int> runs{0};
    CountingRunnable runnable(runs);
    constexpr int Rounds = 100'000;
    int early = 0;
    for (int i = 0; i < Rounds; ++i) {
        runnable.spin = (i * 7) % 300;
        const int before = runs.load();
        pool.start(&runnable);
        busyFor(i * 13 % 300);
        pool.start(&runnable);
        ASSERT_TRUE(pool.waitForDone(GuardMs));
        if (runs.load() != before + 2) {
            ++early;
            ASSERT_TRUE(pool.waitForDone(GuardMs));
            ASSERT_TRUE(TrelmTest::eventually([&] { return runs.load() == before + 2; }));
        }
    }
    EXPECT_EQ(early, 0) << "waitForDone() returned before the work had run, of " << Rounds;
}

// ---------------------------------------------------------------------------
// waitForDone() on a pool thread: a runnable waits for the rest of the work.

// Waits for `count` to reach `target`. A runnable that hangs holds a pool
// thread and the test's objects, and the pool's destructor would hang with
// it, so a hang ends the process with a message instead.
void awaitOrAbort(Counter& count, int target, const char* what)
{
    if (count.waitFor(target))
        return;
    std::fprintf(stderr, "FATAL: %s did not return within the hang guard\n", what);
    std::fflush(stderr);
    std::abort();
}

struct PoolThreadWait
{
    int threads; // the waiter's and `threads - 1` that other runnables block
    int msecs;
};

std::ostream& operator<<(std::ostream& out, const PoolThreadWait& c)
{
    return out << c.threads << " threads, waitForDone(" << c.msecs << ")";
}

class ThreadPoolWaitOnPoolThread : public ::testing::TestWithParam<PoolThreadWait>
{
};

// A runnable blocks every other thread with a runnable of its own, queues
// three more behind them, and waits. Its own runnable is not waited for (it
// would wait for itself for ever); everything else is. With one thread
// nobody else can run the queue, so the waiter runs it itself, but not once
// its time is up: waitForDone(0) only looks.
TEST_P(ThreadPoolWaitOnPoolThread, WaitsForEveryOtherRunnableButNotItsOwn)
{
    const PoolThreadWait c = GetParam();
    constexpr int Queued = 3;
    const int blocked = c.threads - 1;
    TrelmThreadPool pool(c.threads);
    ProbeLog others;
    Gate gate;
    std::atomic<bool> polled{true};
    std::atomic<bool> done{false};
    std::atomic<int> runsAtReturn{-1};
    Counter ready;
    Counter returned;
    pool.start([&] {
        for (int i = 0; i < blocked; ++i)
            pool.start(new ProbeRunnable(others, &gate));
        for (int i = 0; i < Queued; ++i)
            pool.start(new ProbeRunnable(others));
        polled = pool.waitForDone(0);
        ready.add();
        done = pool.waitForDone(c.msecs);
        runsAtReturn = others.runs.load();
        returned.add();
    });
    awaitOrAbort(ready, 1, "waitForDone(0) on a pool thread");
    EXPECT_FALSE(polled) << "done with " << blocked << " runnables blocked and " << Queued
                         << " queued";
    gate.open();
    awaitOrAbort(returned, 1, "waitForDone() on a pool thread");
    EXPECT_TRUE(done);
    EXPECT_EQ(runsAtReturn, blocked + Queued);
    ASSERT_TRUE(pool.waitForDone(GuardMs));
    EXPECT_EQ(others.destroyed, blocked + Queued);
}

// A table reads best one row per line.
// clang-format off
INSTANTIATE_TEST_SUITE_P(Waits, ThreadPoolWaitOnPoolThread,
                         ::testing::Values(PoolThreadWait{1, -1}, PoolThreadWait{1, GuardMs},
                                           PoolThreadWait{3, -1}, PoolThreadWait{3, GuardMs}),
                         [](const auto& info) {
                             return std::to_string(info.param.threads) + "Threads"
                                    + (info.param.msecs < 0 ? "_NoLimit" : "_WithLimit");
                         });
// clang-format on

// Runnables that all wait in waitForDone() wait for the same thing; had they
// waited for each other, none would ever return. They return together once
// no other runnable runs and nothing is queued.
TEST(ThreadPool, RunnablesWaitingForDoneTogetherAreReleasedTogether)
{
    constexpr int Waiters = 3;
    TrelmThreadPool pool(Waiters + 1);
    ProbeLog other;
    Gate gate;
    ASSERT_TRUE(occupy(pool, 1, other, gate));
    Counter waiting;
    Counter returned;
    std::atomic<int> done{0};
    std::atomic<int> early{0};
    for (int i = 0; i < Waiters; ++i) {
        ASSERT_TRUE(pool.tryStart([&] {
            waiting.add();
            if (pool.waitForDone())
                ++done;
            if (other.runs.load() != 1)
                ++early;
            returned.add();
        })) << "waiter "
            << i;
    }
    ASSERT_TRUE(waiting.waitFor(Waiters));
    EXPECT_EQ(returned.value(), 0) << "returned while another runnable was blocked";
    gate.open();
    awaitOrAbort(returned, Waiters, "waitForDone() on pool threads that all wait");
    EXPECT_EQ(done, Waiters);
    EXPECT_EQ(early, 0);
    ASSERT_TRUE(pool.waitForDone(GuardMs));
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

// How many runnables run at once, as they see it themselves.
struct Overlap
{
    std::atomic<int> running{0};
    std::atomic<int> most{0}; // over the entries of the counted runnables
    Counter entered;          // entries of the counted runnables
};

// Enters, and stays until its gate opens or, without one, for a few hundred
// yields so that queued runs overlap when the pool lets them.
class OverlapRunnable : public TrelmRunnable
{
public:
    OverlapRunnable(Overlap& overlap, bool counted, Gate* gate = nullptr)
        : m_overlap(overlap), m_counted(counted), m_gate(gate)
    {
        setAutoDelete(false);
    }

    void run() override
    {
        const int now = m_overlap.running.fetch_add(1) + 1;
        if (m_counted) {
            int most = m_overlap.most.load();
            while (now > most && !m_overlap.most.compare_exchange_weak(most, now)) {
            }
            m_overlap.entered.add();
        }
        if (m_gate) {
            m_gate->wait();
        } else {
            for (int i = 0; i < 300; ++i)
                std::this_thread::yield();
        }
        m_overlap.running.fetch_sub(1);
    }

private:
    Overlap& m_overlap;
    bool m_counted;
    Gate* m_gate;
};

struct LimitDrop
{
    int from;
    int to;
};

void PrintTo(const LimitDrop& c, std::ostream* out)
{
    *out << "{limit " << c.from << " lowered to " << c.to << "}";
}

class ThreadPoolLimitDrop : public ::testing::TestWithParam<LimitDrop>
{
};

// The limit drops from `from` to `to` (0 counts as 1) while `from` threads
// are busy and work is queued. The busy runnables are let go one at a time:
// each of the first `from - to` threads to finish is surplus and must leave
// without taking any queued work (a thread that took it before checking the
// limit would run it next to the ones still busy). Only then does the queue
// move, and from then on at most `to` runnables run at once.
TEST_P(ThreadPoolLimitDrop, SurplusThreadsLeaveBeforeTakingQueuedWork)
{
    const LimitDrop c = GetParam();
    const int to = std::max(1, c.to); // a limit of 0 or below behaves like 1
    const int baseline = TrelmTest::threadBaseline();
    TrelmThreadPool pool(c.from);
    Overlap overlap;
    std::vector<std::unique_ptr<Gate>> gates;
    std::vector<std::unique_ptr<OverlapRunnable>> busy;
    for (int i = 0; i < c.from; ++i) {
        gates.push_back(std::make_unique<Gate>());
        busy.push_back(std::make_unique<OverlapRunnable>(overlap, false, gates.back().get()));
        ASSERT_TRUE(pool.tryStart(busy.back().get())) << "busy runnable " << i;
    }
    ASSERT_TRUE(TrelmTest::eventually([&] { return overlap.running.load() == c.from; }));

    constexpr int Queued = 12;
    std::vector<std::unique_ptr<OverlapRunnable>> queued;
    for (int i = 0; i < Queued; ++i) {
        queued.push_back(std::make_unique<OverlapRunnable>(overlap, true));
        pool.start(queued.back().get());
    }
    pool.setMaxThreadCount(c.to);
    EXPECT_EQ(pool.maxThreadCount(), c.to);

    for (int i = 0; i < c.from - to; ++i) {
        gates[static_cast<std::size_t>(i)]->open();
        // The thread counts itself inactive once it has left, or once it has
        // run whatever queued work it wrongly took.
        const int stillBusy = c.from - i - 1;
        EXPECT_TRUE(TrelmTest::eventually([&] { return pool.activeThreadCount() == stillBusy; }))
            << "surplus thread " << i << " never finished";
        EXPECT_EQ(overlap.entered.value(), 0) << "surplus thread " << i << " took queued work";
        EXPECT_TRUE(TrelmTest::eventually([&] {
            return TrelmTest::processThreadCount() == baseline + stillBusy;
        })) << "surplus thread "
            << i << " did not leave: " << TrelmTest::processThreadCount() - baseline << " threads";
    }
    for (int i = c.from - to; i < c.from; ++i)
        gates[static_cast<std::size_t>(i)]->open();
    ASSERT_TRUE(pool.waitForDone(GuardMs));
    EXPECT_EQ(overlap.entered.value(), Queued);
    EXPECT_LE(overlap.most.load(), to);
    EXPECT_GE(overlap.most.load(), 1);
    EXPECT_TRUE(TrelmTest::eventually([&] {
        return TrelmTest::processThreadCount() == baseline + to;
    })) << TrelmTest::processThreadCount() - baseline
        << " threads for a limit of " << to;
}

// A table reads best one row per line.
// clang-format off
INSTANTIATE_TEST_SUITE_P(Limits, ThreadPoolLimitDrop,
                         ::testing::Values(LimitDrop{4, 2}, LimitDrop{3, 1}, LimitDrop{5, 4},
                                           LimitDrop{2, 0}),
                         [](const auto& info) {
                             return "From" + std::to_string(info.param.from) + "To"
                                    + std::to_string(info.param.to);
                         });
// clang-format on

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

// The same race with a 1 ms expiry, which the thread reaches only after its
// spin and a millisecond asleep, and with start() as well as tryStart(): the
// pauses, up to a few milliseconds, let the starts meet threads that are
// spinning, asleep, timing out, retiring or gone. A refused tryStart() falls
// back on start(), as a caller would. Every runnable must run exactly once,
// and the threads must still expire afterwards.
TEST(ThreadPoolStress, ExpiryOfOneMillisecondRacingStartsLosesNothing)
{
    const int baseline = TrelmTest::threadBaseline();
    TrelmThreadPool pool(2);
    pool.setExpiryTimeout(1);
    ProbeLog log;
    constexpr int Rounds = 300;
    int started = 0;
    for (int i = 0; i < Rounds; ++i) {
        std::this_thread::sleep_for(std::chrono::microseconds((i * 397) % 3000));
        for (int k = 0; k <= i % 3; ++k) {
            auto* runnable = new ProbeRunnable(log);
            if ((i + k) % 2 == 0 || !pool.tryStart(runnable))
                pool.start(runnable);
            ++started;
        }
        ASSERT_TRUE(pool.waitForDone(GuardMs)) << "round " << i;
    }
    EXPECT_EQ(log.runs, started);
    EXPECT_EQ(log.destroyed, started);
    EXPECT_TRUE(TrelmTest::eventually([&] { return TrelmTest::processThreadCount() == baseline; }))
        << TrelmTest::processThreadCount() - baseline << " threads never expired";
}

// A pool at its limit of one whose thread expires just as start() finds no
// idle thread: start() queues behind that thread, so the thread must take
// the runnable instead of leaving, or nothing would ever run it. The window
// is a few instructions wide; several pools race at once, and each start is
// timed to meet its thread about when its spin ends and it expires (expiry
// 0). It used to strand a runnable about once in 40000 rounds.
TEST(ThreadPoolStress, TheLastThreadExpiringAsStartQueuesTakesTheRunnable)
{
    constexpr int Pools = 8;
    constexpr int Rounds = 50'000;
    std::atomic<int> stranded{0};
    std::vector<std::thread> racers;
    for (int p = 0; p < Pools; ++p) {
        racers.emplace_back([&stranded, p] {
            std::atomic<int> runs{0};
            CountingRunnable runnable(runs);
            CountingRunnable kick(runs);
            TrelmThreadPool pool(1); // destroyed first: it waits for them
            pool.setExpiryTimeout(0);
            for (int i = 0; i < Rounds && stranded.load() == 0; ++i) {
                const auto until = std::chrono::steady_clock::now()
                                   + std::chrono::microseconds((i * 7 + p * 13) % 120);
                while (std::chrono::steady_clock::now() < until) {
                }
                pool.start(&runnable);
                if (!pool.waitForDone(GuardMs)) {
                    ++stranded;
                    // A new thread drains the queue, so that the pool can be
                    // destroyed.
                    static_cast<void>(pool.tryStart(&kick));
                }
            }
        });
    }
    for (auto& racer : racers)
        racer.join();
    EXPECT_EQ(stranded.load(), 0) << "start() queued behind a thread that was leaving";
}

// ---------------------------------------------------------------------------
// withdraw(): takes back starts that no thread has begun.

TEST(ThreadPool, WithdrawLeavesAloneWhatIsNotWaitingToRun)
{
    TrelmThreadPool pool(2);
    ProbeLog log;
    Gate gate;
    ProbeRunnable runnable(log, &gate);
    runnable.setAutoDelete(false);

    EXPECT_EQ(pool.withdraw(nullptr), 0);
    EXPECT_EQ(pool.withdraw(&runnable), 0) << "never started";

    // Begun: withdraw() must neither stop it nor count it, and the pool must
    // still account for it.
    ASSERT_TRUE(pool.tryStart(&runnable));
    ASSERT_TRUE(log.entered.waitFor(1));
    EXPECT_EQ(pool.withdraw(&runnable), 0) << "taken back while running";
    EXPECT_EQ(pool.activeThreadCount(), 1);
    EXPECT_FALSE(pool.waitForDone(0));
    gate.open();
    ASSERT_TRUE(pool.waitForDone(GuardMs));
    EXPECT_EQ(log.runs, 1);

    EXPECT_EQ(pool.withdraw(&runnable), 0) << "already finished";
    EXPECT_EQ(pool.activeThreadCount(), 0);
}

// The only thread is blocked; the queue holds the blocked runnable again,
// `mine` three times and `other` twice. Withdrawing takes exactly the queued
// starts of the runnable asked for: the running start and the other
// runnable's entries are untouched and still run. A withdrawn runnable is
// the caller's again: the pool neither runs nor deletes it, although it is
// autoDelete.
TEST(ThreadPool, WithdrawTakesBackEveryQueuedStartOfThatRunnableOnly)
{
    TrelmThreadPool pool(1);
    ProbeLog blockedLog;
    Gate gate;
    ProbeRunnable blocked(blockedLog, &gate);
    blocked.setAutoDelete(false);
    ASSERT_TRUE(pool.tryStart(&blocked));
    ASSERT_TRUE(blockedLog.entered.waitFor(1));

    ProbeLog mineLog;
    auto* mine = new ProbeRunnable(mineLog);
    ASSERT_TRUE(mine->autoDelete());
    ProbeLog otherLog;
    ProbeRunnable other(otherLog);
    other.setAutoDelete(false);
    TrelmRunnable* const queue[] = {mine, &blocked, &other, mine, &blocked, mine, &other};
    for (TrelmRunnable* queued : queue)
        pool.start(queued);

    EXPECT_EQ(pool.withdraw(mine), 3);
    EXPECT_EQ(pool.withdraw(mine), 0) << "taken back twice";
    EXPECT_EQ(pool.withdraw(&blocked), 2) << "only the queued starts, not the running one";
    EXPECT_EQ(pool.activeThreadCount(), 1);
    EXPECT_FALSE(pool.waitForDone(0)) << "the rest of the queue still waits";

    gate.open();
    ASSERT_TRUE(pool.waitForDone(GuardMs));
    EXPECT_EQ(blockedLog.runs, 1);
    EXPECT_EQ(otherLog.runs, 2);
    EXPECT_EQ(mineLog.entered.value(), 0);
    EXPECT_EQ(mineLog.destroyed, 0) << "the pool deleted a runnable it had given back";
    EXPECT_EQ(pool.activeThreadCount(), 0);
    delete mine;
    EXPECT_EQ(mineLog.destroyed, 1);
}

// Every queued start withdrawn: nothing is left for the pool to wait for
// once the running one ends.
TEST(ThreadPool, WithdrawingTheWholeQueueLetsWaitForDoneReturn)
{
    TrelmThreadPool pool(1);
    ProbeLog log;
    Gate gate;
    ASSERT_TRUE(occupy(pool, 1, log, gate));
    ProbeLog queuedLog;
    ProbeRunnable queued(queuedLog);
    queued.setAutoDelete(false);
    for (int i = 0; i < 3; ++i)
        pool.start(&queued);
    EXPECT_EQ(pool.withdraw(&queued), 3);
    gate.open();
    EXPECT_TRUE(pool.waitForDone(GuardMs));
    EXPECT_EQ(queuedLog.entered.value(), 0);
    EXPECT_EQ(pool.activeThreadCount(), 0);
}

// A hand-off to a sleeping thread takes tens of microseconds to be picked up,
// so a withdraw() right after tryStart() from the same thread nearly always
// wins it. Either outcome is allowed in any one round; what must hold is
// that exactly one of the two got the start (the runnable ran exactly
// `starts - withdrawn` times), and that a withdrawn start leaves the thread
// idle and the pool inactive at once, so that the only thread takes the next
// tryStart(). The rounds go on until a withdrawal has happened, which the
// pause before each round, long enough for the thread to fall asleep, makes
// all but certain within the first few.
TEST(ThreadPool, AWithdrawnHandOffLeavesTheThreadIdleForTheNextStart)
{
    TrelmThreadPool pool(1);
    pool.setExpiryTimeout(-1);
    ProbeLog log;
    ProbeRunnable runnable(log);
    runnable.setAutoDelete(false);
    ProbeLog nextLog;
    ProbeRunnable next(nextLog);
    next.setAutoDelete(false);

    int starts = 0;
    int withdrawn = 0;
    for (int round = 0; round < 200 && (withdrawn == 0 || round < 10); ++round) {
        // Round 0 meets a thread being created; the others a sleeping one.
        if (round > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_TRUE(pool.tryStart(&runnable)) << "round " << round;
        ++starts;
        const int taken = pool.withdraw(&runnable);
        ASSERT_GE(taken, 0);
        ASSERT_LE(taken, 1) << "round " << round;
        withdrawn += taken;
        if (taken == 1) {
            EXPECT_EQ(pool.activeThreadCount(), 0) << "round " << round;
            ASSERT_TRUE(pool.tryStart(&next)) << "round " << round << ": thread not given back";
        }
        ASSERT_TRUE(pool.waitForDone(GuardMs)) << "round " << round;
        ASSERT_EQ(log.runs, starts - withdrawn) << "round " << round;
        ASSERT_EQ(nextLog.runs, withdrawn) << "round " << round;
    }
    EXPECT_GT(withdrawn, 0) << "no withdrawal in " << starts << " rounds";
    EXPECT_EQ(pool.activeThreadCount(), 0);
}

// A withdrawer thread takes back whatever it can while the test thread
// starts the same runnable again and again, through tryStart() and start(),
// on threads that are spinning, asleep, being created or (expiry 0) about to
// leave. No start may be both withdrawn and run, or neither: in the end the
// runs and the withdrawals add up to the starts.
TEST(ThreadPoolStress, WithdrawRacingStartsTakesEachStartExactlyOnce)
{
    for (const int expiry : {0, -1}) {
        SCOPED_TRACE("expiry " + std::to_string(expiry));
        TrelmThreadPool pool(3);
        pool.setExpiryTimeout(expiry);
        std::atomic<int> runs{0};
        CountingRunnable runnable(runs);

        std::atomic<bool> stop{false};
        std::atomic<int> withdrawn{0};
        std::thread withdrawer([&] {
            while (!stop.load()) {
                withdrawn.fetch_add(pool.withdraw(&runnable));
                std::this_thread::yield();
            }
        });
        int starts = 0;
        for (int i = 0; i < 4000; ++i) {
            if (i % 3 == 0) {
                pool.start(&runnable);
                ++starts;
            } else if (pool.tryStart(&runnable)) {
                ++starts;
            }
            if (i % 5 == 4) {
                ASSERT_TRUE(pool.waitForDone(GuardMs)) << "round " << i;
                if (i % 4 == 0)
                    std::this_thread::sleep_for(std::chrono::microseconds(i % 400));
            }
        }
        stop.store(true);
        withdrawer.join();
        ASSERT_TRUE(pool.waitForDone(GuardMs));
        EXPECT_EQ(runs.load() + withdrawn.load(), starts)
            << runs.load() << " runs and " << withdrawn.load() << " withdrawals";
        EXPECT_EQ(pool.activeThreadCount(), 0);
    }
}

// activeThreadCount() never drops below 0 while withdraw() races starts
// that create threads: a start counts as active before its runnable can be
// seen in a slot, so a withdrawal that counts it inactive again always
// comes after.
TEST(ThreadPoolStress, ActiveThreadCountStaysInRangeWhileWithdrawRacesNewThreads)
{
    constexpr int Threads = 4;
    TrelmThreadPool pool(Threads);
    pool.setExpiryTimeout(0); // threads leave at once, so most starts make one
    std::atomic<int> runs{0};
    CountingRunnable runnable(runs);
    std::atomic<bool> stop{false};
    std::atomic<int> lowest{0};
    std::atomic<int> highest{0};
    std::atomic<int> withdrawn{0};
    std::thread observer([&] {
        while (!stop.load()) {
            const int active = pool.activeThreadCount();
            if (active < lowest.load())
                lowest.store(active);
            if (active > highest.load())
                highest.store(active);
        }
    });
    std::thread withdrawer([&] {
        while (!stop.load())
            withdrawn.fetch_add(pool.withdraw(&runnable));
    });
    int starts = 0;
    for (int i = 0; i < 20'000 && lowest.load() >= 0; ++i) {
        if (pool.tryStart(&runnable))
            ++starts;
        if (i % 4 == 0) {
            ASSERT_TRUE(pool.waitForDone(GuardMs));
            std::this_thread::sleep_for(std::chrono::microseconds(i % 200));
        }
    }
    stop.store(true);
    observer.join();
    withdrawer.join();
    ASSERT_TRUE(pool.waitForDone(GuardMs));
    EXPECT_GE(lowest.load(), 0);
    EXPECT_LE(highest.load(), Threads);
    EXPECT_EQ(runs.load() + withdrawn.load(), starts);
}

// ---------------------------------------------------------------------------
// Work started from pool threads.

struct TreeShape
{
    int threads;
    int depth;
    bool tryStartOrRunHere; // the engine's pattern; otherwise start()
};

void PrintTo(const TreeShape& s, std::ostream* out)
{
    *out << "{threads " << s.threads << ", depth " << s.depth << ", "
         << (s.tryStartOrRunHere ? "tryStart() or run here" : "start()") << "}";
}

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

// The destructor meets the threads in whatever state they are: spinning
// right after their work, asleep, timing out and retiring, gone, or just
// woken for a start that was then withdrawn. It must join them all, each
// time: a thread it missed would keep it waiting forever (the expiry of -1
// keeps idle threads for good). A destructor that does not return ends the
// test with a message (TrelmTest::returnsOrAbort()).
struct Teardown
{
    const char* name;
    int expiry;
    int pauseUs; // between the last work and the destructor; varied per round
    bool withdrawFirst;
};

void PrintTo(const Teardown& c, std::ostream* out)
{
    *out << c.name << " {";
    if (c.expiry < 0)
        *out << "no expiry";
    else
        *out << "expiry " << c.expiry << " ms";
    if (c.pauseUs > 0)
        *out << ", pause up to " << c.pauseUs << " us";
    *out << (c.withdrawFirst ? ", withdraw first" : "") << "}";
}

class ThreadPoolTeardown : public ::testing::TestWithParam<Teardown>
{
};

TEST_P(ThreadPoolTeardown, DestructorJoinsEveryThread)
{
    const Teardown c = GetParam();
    const int baseline = TrelmTest::threadBaseline();
    constexpr int Rounds = 8;
    for (int round = 0; round < Rounds; ++round) {
        auto pool = std::make_unique<TrelmThreadPool>(4);
        pool->setExpiryTimeout(c.expiry);
        ProbeLog log;
        for (int i = 0; i < 4 + round % 3; ++i)
            pool->start(new ProbeRunnable(log));
        ASSERT_TRUE(pool->waitForDone(GuardMs)) << "round " << round;
        std::this_thread::sleep_for(std::chrono::microseconds(c.pauseUs * (round + 1) / Rounds));
        ProbeLog withdrawnLog;
        ProbeRunnable withdrawn(withdrawnLog);
        withdrawn.setAutoDelete(false);
        if (c.withdrawFirst) {
            for (int i = 0; i < 3; ++i) {
                if (pool->tryStart(&withdrawn))
                    pool->withdraw(&withdrawn);
            }
        }
        TrelmTest::returnsOrAbort("~TrelmThreadPool()", [&] { pool.reset(); });
        EXPECT_EQ(log.runs, 4 + round % 3) << "round " << round;
    }
    EXPECT_TRUE(TrelmTest::eventually([&] { return TrelmTest::processThreadCount() == baseline; }))
        << TrelmTest::processThreadCount() - baseline << " threads outlived their pool";
}

// A table reads best one row per line.
// clang-format off
INSTANTIATE_TEST_SUITE_P(States, ThreadPoolTeardown,
                         ::testing::Values(Teardown{"Spinning", -1, 0, false},
                                           Teardown{"Asleep", -1, 20'000, false},
                                           Teardown{"Expiring", 1, 3'000, false},
                                           Teardown{"ExpiringAtOnce", 0, 300, false},
                                           Teardown{"WokenForAWithdrawnStart", -1, 20'000, true},
                                           Teardown{"SpinningAfterAWithdrawnStart", -1, 0, true}),
                         TrelmTest::ByName());
// clang-format on

// ---------------------------------------------------------------------------
// Callables: start() and tryStart() wrap them in runnables of their own.

// What a family of callables did, and how many of the objects they own are
// gone: each callable owns one Tracked, which only the destruction of that
// callable (not of a moved-from shell) destroys.
struct CallableLog
{
    Counter calls;
    std::atomic<int> sum{0};
    std::atomic<int> onCaller{0};
    std::atomic<int> destroyed{0};
    const std::thread::id caller = std::this_thread::get_id();
};

struct Tracked
{
    Tracked(CallableLog& log, int value) : log(log), value(value) {}
    Tracked(const Tracked&) = delete;
    Tracked& operator=(const Tracked&) = delete;
    ~Tracked() { ++log.destroyed; }

    CallableLog& log;
    const int value;
};

// A move-only callable that adds `value` to the log when called.
auto trackedCallable(CallableLog& log, int value)
{
    return [&log, tracked = std::make_unique<Tracked>(log, value)] {
        if (std::this_thread::get_id() == log.caller)
            ++log.onCaller;
        log.sum += tracked->value;
        log.calls.add();
    };
}

// How the callables are handed over: by tryStart() (to a pool large enough
// never to refuse), by start(), or by start() while the pool's only thread is
// busy, so that each waits in the queue.
enum class CallableStart { TryStart, Start, StartQueued };

// Also the cases' names.
void PrintTo(CallableStart how, std::ostream* out)
{
    switch (how) {
    case CallableStart::TryStart: *out << "TryStart"; return;
    case CallableStart::Start: *out << "Start"; return;
    case CallableStart::StartQueued: *out << "StartQueued"; return;
    }
    *out << "CallableStart(" << static_cast<int>(how) << ")";
}

class ThreadPoolCallable : public ::testing::TestWithParam<CallableStart>
{
};

// Each callable is moved in, called once on a pool thread with the state it
// carries, and destroyed once.
TEST_P(ThreadPoolCallable, EachRunsOnceWithItsOwnStateAndIsDestroyed)
{
    const CallableStart how = GetParam();
    constexpr int Callables = 20;
    TrelmThreadPool pool(how == CallableStart::StartQueued ? 1 : Callables);
    ProbeLog busy;
    Gate gate;
    if (how == CallableStart::StartQueued) {
        ASSERT_TRUE(occupy(pool, 1, busy, gate));
    }

    CallableLog log;
    int expectedSum = 0;
    for (int i = 1; i <= Callables; ++i) {
        if (how == CallableStart::TryStart) {
            ASSERT_TRUE(pool.tryStart(trackedCallable(log, i))) << "callable " << i;
        } else {
            pool.start(trackedCallable(log, i));
        }
        expectedSum += i;
    }
    if (how == CallableStart::StartQueued) {
        EXPECT_EQ(log.calls.value(), 0) << "called while the only thread was busy";
        EXPECT_EQ(log.destroyed, 0);
        gate.open();
    }
    ASSERT_TRUE(pool.waitForDone(GuardMs));
    EXPECT_EQ(log.calls.value(), Callables);
    EXPECT_EQ(log.sum, expectedSum);
    EXPECT_EQ(log.onCaller, 0);
    EXPECT_EQ(log.destroyed, Callables);
}

// A table reads best one row per line.
// clang-format off
INSTANTIATE_TEST_SUITE_P(Ways, ThreadPoolCallable,
                         ::testing::Values(CallableStart::TryStart, CallableStart::Start,
                                           CallableStart::StartQueued),
                         ::testing::PrintToStringParamName());
// clang-format on

// An lvalue is copied, each time: the caller's callable stays usable, and the
// pool destroys its copies (and with them their share of the state).
TEST(ThreadPool, CallableLvalueIsCopiedAndTheCopiesAreDestroyed)
{
    TrelmThreadPool pool(2);
    auto calls = std::make_shared<std::atomic<int>>(0);
    auto callable = [calls] { ++*calls; };
    pool.start(callable);
    EXPECT_TRUE(pool.tryStart(callable)); // a second thread is allowed
    ASSERT_TRUE(pool.waitForDone(GuardMs));
    EXPECT_EQ(*calls, 2);
    EXPECT_EQ(calls.use_count(), 2) << "the test's pointer and the caller's callable";
    callable();
    EXPECT_EQ(*calls, 3);
}

// Refused by a pool whose only thread is busy, the callable has been
// destroyed, uncalled, by the time tryStart() returns, and nothing of it is
// left to run later.
TEST(ThreadPool, RefusedCallableIsDestroyedWithoutBeingCalled)
{
    TrelmThreadPool pool(1);
    ProbeLog busy;
    Gate gate;
    ASSERT_TRUE(occupy(pool, 1, busy, gate));

    CallableLog log;
    EXPECT_FALSE(pool.tryStart(trackedCallable(log, 1)));
    EXPECT_EQ(log.destroyed, 1);
    EXPECT_EQ(log.calls.value(), 0);

    gate.open();
    ASSERT_TRUE(pool.waitForDone(GuardMs));
    EXPECT_EQ(log.calls.value(), 0);
    EXPECT_EQ(log.destroyed, 1);
    EXPECT_EQ(busy.destroyed, 1);
}

std::atomic<int> functionCalls{0};

int countCall()
{
    return ++functionCalls; // the pool drops the result
}

TEST(ThreadPool, PlainFunctionRuns)
{
    TrelmThreadPool pool(3);
    pool.start(countCall);
    pool.start(&countCall);
    EXPECT_TRUE(pool.tryStart(countCall)); // a third thread is allowed
    ASSERT_TRUE(pool.waitForDone(GuardMs));
    EXPECT_EQ(functionCalls, 3);
}

#ifdef SCHED_BATCH
// Pool threads are batch threads, so that one that is woken does not
// preempt its waker; the threads that start work keep their own policy.
// Every thread counts, the ones made later as well, so two runnables hold
// two threads at once.
TEST(ThreadPool, PoolThreadsRunAsBatchThreadsAndLeaveTheCallerAlone)
{
    const int callerPolicy = sched_getscheduler(0);
    TrelmThreadPool pool(2);
    std::latch bothRunning(2);
    std::array<std::atomic<int>, 2> policies{-1, -1};
    for (std::atomic<int>& policy : policies) {
        pool.start([&bothRunning, &policy] {
            policy = sched_getscheduler(0);
            bothRunning.arrive_and_wait();
        });
    }
    ASSERT_TRUE(pool.waitForDone(GuardMs));
    for (const std::atomic<int>& policy : policies)
        EXPECT_EQ(policy.load(), SCHED_BATCH);
    EXPECT_EQ(sched_getscheduler(0), callerPolicy);
}
#endif

// A pointer to a runnable keeps going to the overloads that take one (which
// the tests above use throughout), never to the callable ones: nullptr
// included, which they refuse or ignore (NullRunnableIsRefusedAndIgnored).
// So does anything that converts to such a pointer, even if it is callable.
struct CallableAndRunnablePointer
{
    void operator()() const {}
    operator TrelmRunnable*() const { return nullptr; }
};
using MoveOnlyCallable = decltype(trackedCallable(std::declval<CallableLog&>(), 0));
static_assert(!TrelmPrivate::PoolCallable<std::nullptr_t>);
static_assert(!TrelmPrivate::PoolCallable<TrelmRunnable*>);
static_assert(!TrelmPrivate::PoolCallable<ProbeRunnable*>);
static_assert(!TrelmPrivate::PoolCallable<CallableAndRunnablePointer>);
static_assert(TrelmPrivate::PoolCallable<int (&)()>);
static_assert(TrelmPrivate::PoolCallable<MoveOnlyCallable>);
// A move-only callable given as an lvalue cannot be copied in.
static_assert(!TrelmPrivate::PoolCallable<MoveOnlyCallable&>);

// ---------------------------------------------------------------------------
// A system that refuses the pool threads.

// Makes every thread creation of the pools fail with `error` while it lives.
class RefusedThreads
{
public:
    explicit RefusedThreads(int error) { TrelmPrivate::setThreadCreationFailure(error); }
    RefusedThreads(const RefusedThreads&) = delete;
    RefusedThreads& operator=(const RefusedThreads&) = delete;
    ~RefusedThreads() { TrelmPrivate::setThreadCreationFailure(0); }
};

// start() queues only behind a thread that will come back for the queue.
// With no thread at all (none made yet, or the last has expired) and none to
// be had, a queued runnable would never run, and waitForDone(), the
// destructor and whoever waits for the runnable would wait for ever: start()
// throws the system's error instead and keeps nothing, and tryStart()
// refuses. A busy thread, though, comes back: start() queues behind it.
TEST(ThreadPool, WithoutThreadsToBeHadStartQueuesOnlyBehindAThreadThatWillTakeIt)
{
    const int baseline = TrelmTest::threadBaseline();
    ProbeLog log; // runs that were refused must never happen
    ProbeRunnable runnable(log);
    runnable.setAutoDelete(false);
    TrelmThreadPool pool(2);
    pool.setExpiryTimeout(-1);
    CallableLog callables;
    int callableStarts = 0;
    auto expectRefused = [&](const char* when) {
        SCOPED_TRACE(when);
        for (const int error : {EAGAIN, ENOMEM}) {
            const RefusedThreads refused(error);
            EXPECT_FALSE(pool.tryStart(&runnable));
            try {
                pool.start(&runnable);
                ADD_FAILURE() << "start() queued a runnable that no thread will run";
            } catch (const std::system_error& e) {
                EXPECT_EQ(e.code(), std::error_code(error, std::generic_category())) << e.what();
            }
            EXPECT_THROW(pool.start(trackedCallable(callables, 1)), std::system_error);
            EXPECT_EQ(callables.destroyed, ++callableStarts) << "the pool kept the callable's copy";
            EXPECT_TRUE(pool.waitForDone(0)) << "something was left in the queue";
        }
    };
    expectRefused("no thread made yet");

    ProbeLog queued;
    {
        ProbeLog busy;
        Gate gate;
        ASSERT_TRUE(occupy(pool, 1, busy, gate));
        const RefusedThreads refused(EAGAIN);
        EXPECT_FALSE(pool.tryStart(&runnable)) << "the second thread was created";
        for (int i = 0; i < 3; ++i)
            EXPECT_NO_THROW(pool.start(new ProbeRunnable(queued)));
        EXPECT_EQ(queued.entered.value(), 0);
        gate.open();
        ASSERT_TRUE(pool.waitForDone(GuardMs));
        EXPECT_EQ(queued.runs, 3);
        // The thread is idle now and takes starts without a new one.
        EXPECT_TRUE(pool.tryStart(new ProbeRunnable(queued)));
        EXPECT_NO_THROW(pool.start(new ProbeRunnable(queued)));
        ASSERT_TRUE(pool.waitForDone(GuardMs));
        EXPECT_EQ(queued.runs, 5);
    }

    // The sleeping thread reads the new expiry once it has run something.
    pool.setExpiryTimeout(0);
    ASSERT_TRUE(pool.tryStart(new ProbeRunnable(queued)));
    ASSERT_TRUE(pool.waitForDone(GuardMs));
    ASSERT_TRUE(TrelmTest::eventually([&] { return TrelmTest::processThreadCount() == baseline; }))
        << "the idle thread did not expire";
    expectRefused("the last thread has expired");

    ASSERT_TRUE(pool.tryStart(&runnable)) << "threads can be had again";
    ASSERT_TRUE(pool.waitForDone(GuardMs));
    EXPECT_EQ(log.runs, 1);
    EXPECT_EQ(queued.destroyed, 6);
    EXPECT_EQ(callables.calls.value(), 0);
}

// ---------------------------------------------------------------------------
// The default pool. Its shutdown at exit and at unload is tested by the
// programs beside this file (see CMakeLists.txt).

TEST(ThreadPoolGlobal, OnePoolForEveryThreadWithTheIdealLimit)
{
    constexpr int Callers = 8;
    std::vector<TrelmThreadPool*> seen(Callers, nullptr);
    {
        std::latch ready(Callers);
        std::vector<std::jthread> callers;
        for (int i = 0; i < Callers; ++i) {
            callers.emplace_back([&, i] {
                ready.arrive_and_wait(); // all at once, to race the first call
                seen[static_cast<std::size_t>(i)] = TrelmThreadPool::globalInstance();
            });
        }
    }
    TrelmThreadPool* const pool = TrelmThreadPool::globalInstance();
    ASSERT_NE(pool, nullptr);
    for (TrelmThreadPool* other : seen)
        EXPECT_EQ(other, pool);
    EXPECT_EQ(pool->maxThreadCount(), TrelmThreadPool::idealThreadCount());

    // Its runnables see it too.
    std::atomic<TrelmThreadPool*> seenInside{nullptr};
    CallableLog log;
    pool->start([&] {
        seenInside = TrelmThreadPool::globalInstance();
        log.calls.add();
    });
    ASSERT_TRUE(log.calls.waitFor(1));
    ASSERT_TRUE(pool->waitForDone(GuardMs));
    EXPECT_EQ(seenInside, pool);
}

} // namespace

// ---- dependents ----------------------------------------------------------------

namespace {

class CountingDependent final : public TrelmPoolDependent
{
public:
    void poolDestroying() noexcept override { ++told; }
    int told = 0;
};

} // namespace

// The pool's destructor tells every dependent still attached, once, and
// none that was detached; attaching or detaching twice changes nothing.
TEST(ThreadPoolDependents, DestructorTellsTheAttachedOnesOnce)
{
    std::array<CountingDependent, 4> dependents;
    {
        TrelmThreadPool pool(1);
        for (auto& dependent : dependents)
            pool.attach(&dependent);
        pool.attach(&dependents[0]); // already attached
        pool.detach(&dependents[3]); // the last attached: the head of the list
        pool.detach(&dependents[1]); // in the middle
        pool.detach(&dependents[1]); // not attached any more
        pool.attach(nullptr);
        pool.detach(nullptr);
    }
    EXPECT_EQ(dependents[0].told, 1);
    EXPECT_EQ(dependents[1].told, 0);
    EXPECT_EQ(dependents[2].told, 1);
    EXPECT_EQ(dependents[3].told, 0);
}

// ---- published work --------------------------------------------------------

namespace {

// Open work for the tests: join() hands out `runnable` up to `joins` times,
// then refuses; with a gate, each call first waits for it (a join() that
// does not return, so that an unpublish() has a visit to wait for).
class TestWork final : public TrelmOpenWork
{
public:
    explicit TestWork(int joins, Gate* gate = nullptr) : m_left(joins), m_gate(gate) {}
    ~TestWork() = default;

    TrelmRunnable* join() noexcept override
    {
        ++calls;
        if (m_gate) {
            inJoin = true;
            static_cast<void>(m_gate->wait());
        }
        return m_left.fetch_sub(1) > 0 ? &runnable : nullptr;
    }

    class Run final : public TrelmRunnable
    {
    public:
        explicit Run(std::atomic<int>& runs) : m_runs(runs) { setAutoDelete(false); }
        void run() override { ++m_runs; }

    private:
        std::atomic<int>& m_runs;
    };

    std::atomic<int> calls{0};
    std::atomic<int> runs{0};
    std::atomic<bool> inJoin{false};
    Run runnable{runs};

private:
    std::atomic<int> m_left;
    Gate* m_gate;
};

// Gives the pool `threads` threads, idle once this returns: a publication
// makes none.
void makeThreads(TrelmThreadPool& pool, int threads)
{
    ProbeLog log;
    Gate gate;
    for (int i = 0; i < threads; ++i)
        pool.start(new ProbeRunnable(log, &gate));
    ASSERT_TRUE(log.entered.waitFor(threads));
    gate.open();
    ASSERT_TRUE(pool.waitForDone(GuardMs));
}

} // namespace

// Idle threads find the work by themselves and run what join() hands them,
// on their own threads, as often as join() does. Threads asleep do not look:
// one that has just run something does, and so do the threads that come
// free from other work.
TEST(ThreadPoolOpenWork, IdleThreadsJoinAndRunWhatJoinHandsOut)
{
    TrelmThreadPool pool(3);
    pool.setExpiryTimeout(-1);
    makeThreads(pool, 3);
    TestWork work(20);
    const int number = pool.publish(&work);
    ASSERT_GE(number, 0);
    EXPECT_TRUE(TrelmTest::eventually([&] {
        if (work.runs.load() < 20)
            pool.start([] {});
        return work.runs.load() == 20;
    }));
    pool.unpublish(number, &work);
    const int calls = work.calls.load();
    // After unpublish() nobody calls join() again.
    pool.start([] {});
    ASSERT_TRUE(pool.waitForDone(GuardMs));
    EXPECT_EQ(work.calls.load(), calls);
    EXPECT_EQ(work.runs.load(), 20);
}

// unpublish() returns only once the visits in progress are over: the work
// may be destroyed right afterwards.
TEST(ThreadPoolOpenWork, UnpublishWaitsForAJoinInProgress)
{
    TrelmThreadPool pool(2);
    makeThreads(pool, 2);
    Gate gate;
    TestWork work(0, &gate);
    const int number = pool.publish(&work);
    ASSERT_GE(number, 0);
    // A thread that has just run something spins, and looks at the board.
    ASSERT_TRUE(TrelmTest::eventually([&] {
        if (!work.inJoin.load())
            pool.start([] {});
        return work.inJoin.load();
    }));
    std::atomic<bool> returned{false};
    std::thread unpublisher([&] {
        pool.unpublish(number, &work);
        returned = true;
    });
    // Not a measurement: a chance for a broken unpublish() to return early.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(returned.load());
    gate.open();
    unpublisher.join();
    EXPECT_TRUE(returned.load());
}

// A refusal is final: the pool stops showing the work, so idle threads do
// not call join() over and over while it stays published.
TEST(ThreadPoolOpenWork, ARefusalHidesTheWork)
{
    TrelmThreadPool pool(4);
    makeThreads(pool, 4);
    TestWork work(0);
    const int number = pool.publish(&work);
    ASSERT_GE(number, 0);
    ASSERT_TRUE(TrelmTest::eventually([&] {
        if (work.calls.load() == 0)
            pool.start([] {});
        return work.calls.load() >= 1;
    }));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Each thread may have been looking when the first refusal came; none
    // comes back afterwards.
    EXPECT_LE(work.calls.load(), 4);
    pool.unpublish(number, &work);
    EXPECT_EQ(work.runs.load(), 0);
}

// The numbers: null work is not published, the board shows a few at once
// and refuses more, a freed number is used again, and numbers that name
// nothing (or other work) leave the board alone.
TEST(ThreadPoolOpenWork, NumbersAndAFullBoard)
{
    TrelmThreadPool pool(1);
    EXPECT_EQ(pool.publish(nullptr), -1);
    std::vector<std::unique_ptr<TestWork>> works;
    std::vector<int> numbers;
    for (;;) {
        works.push_back(std::make_unique<TestWork>(0));
        const int number = pool.publish(works.back().get());
        if (number < 0)
            break;
        numbers.push_back(number);
        ASSERT_LE(numbers.size(), 64u) << "the board never fills";
    }
    ASSERT_GE(numbers.size(), 2u);
    std::vector<int> sorted = numbers;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end())
        << "two publications share a number";
    TestWork stranger(0);
    pool.unpublish(-1, &stranger);
    pool.unpublish(1000, &stranger);
    pool.unpublish(numbers[0], &stranger); // held by other work: nothing changes
    EXPECT_EQ(pool.publish(&stranger), -1) << "a wrong unpublish freed a number";
    pool.unpublish(numbers[0], works[0].get());
    EXPECT_EQ(pool.publish(&stranger), numbers[0]);
    pool.unpublish(numbers[0], &stranger);
    for (std::size_t i = 1; i < numbers.size(); ++i)
        pool.unpublish(numbers[i], works[i].get());
}

// Jobs at a steady rate, so that idle threads learn it and sleep until just
// before each job, then at a broken rhythm: starts that come while a thread
// spins through its window, just as the window closes, or long after it. No
// start is lost and no job waits for ever, whichever way the thread is found.
TEST(ThreadPoolStress, JobsAtASteadyRateThenAtRandomAllRun)
{
    constexpr int Threads = 3;
    TrelmThreadPool pool;
    pool.setMaxThreadCount(Threads);
    std::atomic<int> runs{0};
    std::vector<std::unique_ptr<CountingRunnable>> jobs;
    for (int i = 0; i < Threads; ++i)
        jobs.push_back(std::make_unique<CountingRunnable>(runs));
    // Gaps in microseconds: a steady 2 ms, then a fixed scramble of short,
    // near and long ones.
    std::vector<int> gaps(24, 2000);
    for (const int gap : {50, 1900, 2100, 300, 5000, 2000, 10, 2000, 1990, 7000, 1000, 2000})
        gaps.push_back(gap);
    int expected = 0;
    for (const int gap : gaps) {
        std::this_thread::sleep_for(std::chrono::microseconds(gap));
        for (const auto& job : jobs) {
            job->spin.store(2000, std::memory_order_relaxed);
            while (!pool.tryStart(job.get()))
                ASSERT_TRUE(pool.waitForDone(GuardMs)) << "a job never finished";
            ++expected;
        }
        ASSERT_TRUE(pool.waitForDone(GuardMs)) << "a job never finished";
        ASSERT_EQ(runs.load(), expected);
    }
}
