// Tests of the parallel loop engine in <concurrent/algorithms>, in both forms.
//
// No test measures time. Waits are bounded by a generous deadline that only
// a hang reaches, and the assertions are on states and counts.
#include <concurrent/algorithms>

#include <core/runnable>
#include <core/threadpool>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using ParallelForHandle = TrelmConcurrent::ParallelHandle<void>;
using ParallelForStatistics = TrelmConcurrent::ParallelLoopStatistics;
using TrelmConcurrent::parallelFor;
using TrelmConcurrent::parallelForAsync;

namespace {

// Polls `condition` until it holds or a deadline far beyond any honest run
// passes; returns whether it held.
bool eventually(const std::function<bool()>& condition)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// A one-shot gate that threads can sleep on.
class Gate
{
public:
    void open()
    {
        isOpen.store(true);
        isOpen.notify_all();
    }
    void pass() const { isOpen.wait(false); }
    bool opened() const { return isOpen.load(); }

private:
    std::atomic<bool> isOpen{false};
};

// Keeps one pool thread busy until the gate opens.
class Blocker : public TrelmRunnable
{
public:
    explicit Blocker(const Gate& gate) : gate(gate) {}
    void run() override { gate.pass(); }

private:
    const Gate& gate;
};

// A pool whose every thread is kept busy, so that tryStart() refuses, until
// release() (or destruction).
class RefusingPool
{
public:
    explicit RefusingPool(int threads) : pool(threads)
    {
        for (int i = 0; i < threads; ++i)
            pool.start(new Blocker(gate));
        EXPECT_TRUE(eventually([&] { return pool.activeThreadCount() == threads; }));
    }
    ~RefusingPool() { release(); }
    void release() { gate.open(); }
    TrelmThreadPool& get() { return pool; }

private:
    Gate gate; // outlives the pool, which waits for the blockers
    TrelmThreadPool pool;
};

// Counts the visits of every index of [begin, end) and checks each block.
class VisitCounter
{
public:
    VisitCounter(int begin, int end)
        : begin(begin), visits(end > begin ? std::size_t(std::int64_t(end) - begin) : 0)
    {
    }
    std::function<void(int, int)> body()
    {
        return [this](int blockBegin, int blockEnd) {
            if (blockBegin >= blockEnd || blockBegin < begin
                || std::int64_t(blockEnd) - begin > std::int64_t(visits.size()))
                badBlocks.fetch_add(1);
            for (std::int64_t i = blockBegin; i < blockEnd; ++i)
                visits[std::size_t(i - begin)].fetch_add(1, std::memory_order_relaxed);
        };
    }
    // Indices visited other than exactly once.
    std::size_t wrongVisits() const
    {
        std::size_t wrong = 0;
        for (const auto& v : visits)
            wrong += v.load() != 1;
        return wrong;
    }
    int blocksOutOfRange() const { return badBlocks.load(); }

private:
    const std::int64_t begin;
    std::vector<std::atomic<std::uint8_t>> visits;
    std::atomic<int> badBlocks{0};
};

// ---- every index exactly once ----------------------------------------------

enum class PoolKind { One, Two, Many, Refusing };

// A part of the case names.
const char* poolName(PoolKind kind)
{
    switch (kind) {
    case PoolKind::One: return "Pool1";
    case PoolKind::Two: return "Pool2";
    case PoolKind::Many: return "Pool8";
    case PoolKind::Refusing: return "PoolRefusing";
    }
    return "PoolUnknown";
}

void PrintTo(PoolKind kind, std::ostream* out)
{
    switch (kind) {
    case PoolKind::One: *out << "pool of 1"; return;
    case PoolKind::Two: *out << "pool of 2"; return;
    case PoolKind::Many: *out << "pool of 8"; return;
    case PoolKind::Refusing: *out << "pool of 2, all busy"; return;
    }
    *out << "PoolKind(" << static_cast<int>(kind) << ")";
}

struct RangeCase
{
    const char* name;
    int begin;
    int end;
};

void PrintTo(const RangeCase& c, std::ostream* out)
{
    *out << c.name << " [" << c.begin << ", " << c.end << ")";
}

const RangeCase rangeCases[] = {
    {"Empty", 0, 0},
    {"One", 7, 8},
    {"Reversed", 10, 3},
    {"Small", 0, 100},
    {"AcrossZero", -5000, 5000},
    {"Large", 0, 200000},
    {"BelowIntMax", INT_MAX - 1000, INT_MAX},
    {"AboveIntMin", INT_MIN, INT_MIN + 1000},
};

class EveryIndexOnce : public ::testing::TestWithParam<std::tuple<RangeCase, PoolKind>>
{
protected:
    // The pool of the parameter; a refusing one stays refusing until
    // releasePool().
    TrelmThreadPool& makePool()
    {
        switch (std::get<1>(GetParam())) {
        case PoolKind::One: plain = std::make_unique<TrelmThreadPool>(1); break;
        case PoolKind::Two: plain = std::make_unique<TrelmThreadPool>(2); break;
        case PoolKind::Many: plain = std::make_unique<TrelmThreadPool>(8); break;
        case PoolKind::Refusing:
            refusing = std::make_unique<RefusingPool>(2);
            return refusing->get();
        }
        return *plain;
    }
    bool poolRefuses() const { return refusing != nullptr; }
    void releasePool()
    {
        if (refusing)
            refusing->release();
    }

    std::unique_ptr<TrelmThreadPool> plain;
    std::unique_ptr<RefusingPool> refusing;
};

TEST_P(EveryIndexOnce, Blocking)
{
    const RangeCase range = std::get<0>(GetParam());
    TrelmThreadPool& pool = makePool();
    VisitCounter counter(range.begin, range.end);
    ParallelForStatistics stats;

    parallelFor(pool, range.begin, range.end, counter.body(), {.statistics = &stats});

    EXPECT_EQ(counter.wrongVisits(), 0u);
    EXPECT_EQ(counter.blocksOutOfRange(), 0);
    if (range.end > range.begin) {
        EXPECT_GE(stats.workers, 1);
        EXPECT_GE(stats.minBlockSize, 1);
        EXPECT_GE(stats.maxBlockSize, stats.minBlockSize);
    } else {
        EXPECT_EQ(stats.workers, 0);
    }
    if (poolRefuses()) {
        EXPECT_LE(stats.workers, 1) << "a busy pool leaves the caller alone";
    }
}

TEST_P(EveryIndexOnce, Async)
{
    const RangeCase range = std::get<0>(GetParam());
    TrelmThreadPool& pool = makePool();
    VisitCounter counter(range.begin, range.end);
    const int count = range.end > range.begin ? range.end - range.begin : 0;

    ParallelForHandle job = parallelForAsync(pool, range.begin, range.end, counter.body());
    if (poolRefuses() && count > 0) {
        EXPECT_FALSE(job.isFinished()) << "queued until a pool thread is free";
    }
    releasePool();
    job.waitForFinished();

    EXPECT_TRUE(job.isFinished());
    EXPECT_FALSE(job.isCanceled());
    EXPECT_EQ(counter.wrongVisits(), 0u);
    EXPECT_EQ(counter.blocksOutOfRange(), 0);
    EXPECT_EQ(job.progressMinimum(), 0);
    EXPECT_EQ(job.progressMaximum(), count);
    EXPECT_EQ(job.progressValue(), count);
    EXPECT_NO_THROW(job.throwPossibleException());
}

std::string rangeCaseName(const ::testing::TestParamInfo<EveryIndexOnce::ParamType>& info)
{
    return std::string(std::get<0>(info.param).name) + "_" + poolName(std::get<1>(info.param));
}

// A table reads best one row per line.
// clang-format off
INSTANTIATE_TEST_SUITE_P(Ranges, EveryIndexOnce,
                         ::testing::Combine(::testing::ValuesIn(rangeCases),
                                            ::testing::Values(PoolKind::One, PoolKind::Two,
                                                              PoolKind::Many,
                                                              PoolKind::Refusing)),
                         rangeCaseName);
// clang-format on

// The whole int range: 2^32 - 1 indices, more than an int counts, so the
// cursor and the progress must both work past INT_MAX.
TEST(ParallelForRange, WholeIntRange)
{
    TrelmThreadPool pool(4);
    std::atomic<std::int64_t> visited{0};
    std::atomic<int> lowest{INT_MAX};
    std::atomic<int> highest{INT_MIN};
    auto body = [&](int b, int e) {
        visited.fetch_add(std::int64_t(e) - b);
        int seen = lowest.load();
        while (b < seen && !lowest.compare_exchange_weak(seen, b)) {
        }
        seen = highest.load();
        while (e - 1 > seen && !highest.compare_exchange_weak(seen, e - 1)) {
        }
    };

    ParallelForHandle job = parallelForAsync(pool, INT_MIN, INT_MAX, body);
    job.waitForFinished();

    EXPECT_EQ(visited.load(), std::int64_t(UINT32_MAX));
    EXPECT_EQ(lowest.load(), INT_MIN);
    EXPECT_EQ(highest.load(), INT_MAX - 1);
    EXPECT_GT(job.progressMaximum(), 0);
    EXPECT_EQ(job.progressValue(), job.progressMaximum());
}

// ---- exceptions --------------------------------------------------------------

class LoopError : public TrelmException
{
public:
    explicit LoopError(int index) : index(index), message("loop error at " + std::to_string(index))
    {
    }
    const char* what() const noexcept override { return message.c_str(); }
    void raise() const override { throw *this; }
    LoopError* clone() const override { return new LoopError(*this); }

    int index;

private:
    std::string message;
};

enum class Form { Blocking, Async };
enum class Thrown { Trelm, Standard };

// Also the parts of the cases' names.
void PrintTo(Form form, std::ostream* out)
{
    *out << (form == Form::Blocking ? "Blocking" : "Async");
}

void PrintTo(Thrown thrown, std::ostream* out)
{
    *out << (thrown == Thrown::Trelm ? "TrelmException" : "RuntimeError");
}

class Exceptions : public ::testing::TestWithParam<std::tuple<Form, Thrown>>
{
};

TEST_P(Exceptions, ArriveWithTypeAndMessage)
{
    const Form form = std::get<0>(GetParam());
    const Thrown thrown = std::get<1>(GetParam());
    constexpr int failingIndex = 4321;
    TrelmThreadPool pool(4);
    std::atomic<int> visited{0};
    auto body = [&](int b, int e) {
        for (int i = b; i < e; ++i) {
            visited.fetch_add(1);
            if (i == failingIndex) {
                if (thrown == Thrown::Trelm)
                    throw LoopError(i);
                throw std::runtime_error("runtime error at " + std::to_string(i));
            }
        }
    };
    auto run = [&] {
        if (form == Form::Blocking) {
            parallelFor(pool, 0, 100000, body);
            return;
        }
        ParallelForHandle job = parallelForAsync(pool, 0, 100000, body);
        job.waitForFinished();
        EXPECT_TRUE(job.isCanceled()) << "an exception cancels the job";
        job.throwPossibleException();
    };

    if (thrown == Thrown::Trelm) {
        try {
            run();
            ADD_FAILURE() << "no exception";
        } catch (const LoopError& error) {
            EXPECT_EQ(error.index, failingIndex);
            EXPECT_STREQ(error.what(), "loop error at 4321");
        }
    } else {
        try {
            run();
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error& error) {
            EXPECT_STREQ(error.what(), "runtime error at 4321");
        }
    }
}

// A table reads best one row per line.
// clang-format off
INSTANTIATE_TEST_SUITE_P(BothForms, Exceptions,
                         ::testing::Combine(::testing::Values(Form::Blocking, Form::Async),
                                            ::testing::Values(Thrown::Trelm, Thrown::Standard)),
                         [](const auto& info) {
                             return ::testing::PrintToString(std::get<0>(info.param)) + "_"
                                    + ::testing::PrintToString(std::get<1>(info.param));
                         });
// clang-format on

// After the first exception no further blocks are claimed, even without a
// future interface to cancel: the loop ends long before its last index.
TEST(ParallelForExceptions, BlockingFormStopsAfterFirstException)
{
    constexpr int count = 10000000;
    TrelmThreadPool pool(4);
    std::atomic<std::int64_t> visited{0};
    std::atomic<bool> thrown{false};
    auto body = [&](int b, int e) {
        if (!thrown.exchange(true))
            throw std::runtime_error("first");
        // Some honest work per index, so that running the whole loop would
        // take far longer than stopping it.
        volatile double sink = 0;
        for (int i = b; i < e; ++i)
            sink = sink + double(i) * 0.5;
        visited.fetch_add(e - b);
    };
    EXPECT_THROW(parallelFor(pool, 0, count, body), std::runtime_error);
    EXPECT_LT(visited.load(), count / 2);
}

// ---- cancellation ------------------------------------------------------------

// Cancel from inside the body: each worker may start at most the one block
// it had claimed before it saw the cancellation. A block that begins while
// the cancellation is under way waits for it: otherwise, with the canceller
// preempted inside cancel() on a loaded machine, the others could claim and
// run every block that was left, cheap as they are, before it took effect.
TEST(ParallelForCancel, StopsWithinOneBlockPerWorker)
{
    constexpr int count = 1000000;
    TrelmThreadPool pool(4);
    std::atomic<std::int64_t> visited{0};
    std::atomic<bool> cancelRequested{false};
    std::atomic<bool> canceled{false};
    std::atomic<int> blocksAfterCancel{0};
    ParallelForHandle* jobPointer = nullptr;
    Gate started;
    auto body = [&](int b, int e) {
        started.pass();
        if (canceled.load())
            blocksAfterCancel.fetch_add(1);
        visited.fetch_add(e - b);
        if (visited.load() > 1000 && !cancelRequested.exchange(true)) {
            jobPointer->cancel();
            // Set only once cancel() has returned: a block that starts later
            // was claimed by a worker that had not seen the cancellation yet.
            canceled.store(true);
        } else if (cancelRequested.load()) {
            eventually([&] { return canceled.load(); });
        }
    };

    ParallelForHandle job = parallelForAsync(pool, 0, count, body);
    jobPointer = &job;
    started.open();
    job.waitForFinished();

    EXPECT_TRUE(job.isCanceled());
    EXPECT_LT(visited.load(), count);
    EXPECT_LT(job.progressValue(), count);
    EXPECT_LE(blocksAfterCancel.load(), job.statistics().workers);
}

// A job cancelled while it waits in the queue of a busy pool finishes
// without running a single block.
TEST(ParallelForCancel, CancelWhileQueued)
{
    RefusingPool busy(2);
    std::atomic<int> blocks{0};
    ParallelForHandle job = parallelForAsync(busy.get(), 0, 1000, [&](int, int) { blocks++; });
    EXPECT_FALSE(job.isFinished());
    job.cancel();
    busy.release();
    job.waitForFinished();
    EXPECT_TRUE(job.isCanceled());
    EXPECT_EQ(blocks.load(), 0);
}

// ---- suspension ---------------------------------------------------------------

// Suspend while every worker is inside its first block: once isSuspended()
// holds, no body runs and the progress stands still; after resume() the
// engine recruits again and the job completes, every index exactly once.
TEST(ParallelForSuspend, SuspendAndResumeWhileRunning)
{
    constexpr int count = 20000;
    TrelmThreadPool pool(4);
    VisitCounter counter(0, count);
    auto countVisits = counter.body();
    Gate gate;
    std::atomic<int> inBody{0};
    std::atomic<int> blocksRun{0};
    // After the resume, blocks wait until a second thread has run one: a
    // recruit that arrives finds work, instead of being taken back because
    // the resumed worker finished everything first.
    std::atomic<bool> resumed{false};
    std::mutex idsMutex;
    std::set<std::thread::id> idsAfterResume;
    auto threadsAfterResume = [&] {
        std::lock_guard lock(idsMutex);
        return idsAfterResume.size();
    };
    auto body = [&](int b, int e) {
        inBody.fetch_add(1);
        gate.pass();
        if (resumed.load()) {
            {
                std::lock_guard lock(idsMutex);
                idsAfterResume.insert(std::this_thread::get_id());
            }
            eventually([&] { return threadsAfterResume() >= 2; });
        }
        countVisits(b, e);
        blocksRun.fetch_add(1);
        inBody.fetch_sub(1);
    };

    ParallelForHandle job = parallelForAsync(pool, 0, count, body);
    ASSERT_TRUE(eventually([&] { return inBody.load() > 0; }));
    job.suspend();
    gate.open();
    ASSERT_TRUE(eventually([&] { return job.isSuspended(); }));

    // Every worker stepped back after the block it was in; those were the
    // first blocks, one index each.
    const int progress = job.progressValue();
    const int blocks = blocksRun.load();
    const int workersBefore = job.statistics().workers;
    EXPECT_EQ(inBody.load(), 0);
    EXPECT_LE(progress, workersBefore);
    EXPECT_FALSE(job.isFinished());
    // Stays still, however long one looks; the pool's other threads have
    // gone idle.
    ASSERT_TRUE(eventually([&] { return pool.activeThreadCount() <= 1; }));
    EXPECT_EQ(job.progressValue(), progress);
    EXPECT_EQ(blocksRun.load(), blocks);
    EXPECT_TRUE(job.isSuspended());

    resumed = true;
    job.resume();
    job.waitForFinished();
    EXPECT_FALSE(job.isCanceled());
    EXPECT_EQ(counter.wrongVisits(), 0u);
    EXPECT_EQ(job.progressValue(), count);
    EXPECT_GT(job.statistics().workers, workersBefore) << "resume() recruits again";
    EXPECT_GE(threadsAfterResume(), 2u);
}

// Cancelling a suspended job wakes the worker that waits for the resume.
TEST(ParallelForSuspend, CancelWhileSuspended)
{
    TrelmThreadPool pool(2);
    Gate gate;
    std::atomic<int> blocks{0};
    ParallelForHandle job = parallelForAsync(pool, 0, 100000, [&](int, int) {
        gate.pass();
        blocks++;
    });
    job.suspend();
    gate.open();
    ASSERT_TRUE(eventually([&] { return job.isSuspended(); }));
    job.cancel();
    job.waitForFinished();
    EXPECT_TRUE(job.isCanceled());
    EXPECT_LT(blocks.load(), 100000);
}

// A suspended job holds no pool thread: on a pool of one thread, a second
// job queued behind a suspended one runs to the end, and the suspended one
// completes after its resume.
TEST(ParallelForSuspend, SuspendedJobGivesItsThreadsBack)
{
    constexpr int count = 5000;
    TrelmThreadPool pool(1);
    Gate gate;
    VisitCounter first(0, count);
    auto countFirst = first.body();
    ParallelForHandle suspended = parallelForAsync(pool, 0, count, [&](int b, int e) {
        gate.pass();
        countFirst(b, e);
    });
    suspended.suspend();
    gate.open();
    ASSERT_TRUE(eventually([&] { return suspended.isSuspended(); }));
    ASSERT_TRUE(eventually([&] { return pool.activeThreadCount() == 0; }));

    VisitCounter second(0, count);
    ParallelForHandle queued = parallelForAsync(pool, 0, count, second.body());
    ASSERT_TRUE(eventually([&] { return queued.isFinished(); }))
        << "the job behind the suspended one never ran";
    EXPECT_EQ(second.wrongVisits(), 0u);
    EXPECT_TRUE(suspended.isSuspended());

    suspended.resume();
    suspended.waitForFinished();
    EXPECT_FALSE(suspended.isCanceled());
    EXPECT_EQ(first.wrongVisits(), 0u);
}

// Destroying a pool while a handle holds a suspended job on it ends: the
// job holds no thread, and the pool cancels it. The handle then answers
// like any cancelled job, and its resume() and destructor leave the pool
// alone (run this under ASan).
TEST(ParallelForSuspend, DestroyingThePoolCancelsSuspendedJobs)
{
    auto pool = std::make_unique<TrelmThreadPool>(2);
    Gate gate;
    std::atomic<int> blocks{0};
    ParallelForHandle job = parallelForAsync(*pool, 0, 100000, [&](int, int) {
        gate.pass();
        blocks++;
    });
    job.suspend();
    gate.open();
    ASSERT_TRUE(eventually([&] { return job.isSuspended(); }));
    pool.reset();
    EXPECT_TRUE(job.isFinished());
    EXPECT_TRUE(job.isCanceled());
    job.resume();
    EXPECT_THROW(job.result(), TrelmConcurrent::ParallelCanceled);
    EXPECT_LT(blocks.load(), 100000);
}

// A resume that comes before the suspension took effect must not lose the
// workers that stepped back. One worker is held in its block while the
// others step back for a suspension; the resume comes before the held one
// could acknowledge it. Once released, that worker must recruit again.
//
// Every index costs a fixed stretch of processor time, so the work left
// after the resume pays for any start by a wide margin, even on a loaded
// machine whose wake-ups take milliseconds: whether a recruit pays is not
// what this test is about. The blocks of the other workers wait for the
// suspension, so that they cannot finish the loop before it comes.
TEST(ParallelForSuspend, QuickResumeKeepsRecruiting)
{
    const int processors = TrelmThreadPool::idealThreadCount();
    if (processors < 2)
        GTEST_SKIP() << "a loop recruits nobody on one processor";
    const std::size_t workersBefore = std::size_t(std::min(3, processors));
    constexpr int count = 1 << 14;
    constexpr auto perIndex = std::chrono::microseconds(50);
    TrelmThreadPool pool(4);
    Gate release;
    Gate suspending;
    std::atomic<bool> holding{false};
    std::atomic<bool> released{false};
    std::atomic<int> blocksRun{0};
    std::atomic<bool> gaveUp{false};
    std::mutex idsMutex;
    std::set<std::thread::id> idsBefore;
    std::set<std::thread::id> idsAfter;
    auto threads = [&](const std::set<std::thread::id>& ids) {
        std::lock_guard lock(idsMutex);
        return ids.size();
    };
    std::atomic<std::int64_t> visited{0};
    ParallelForHandle job = parallelForAsync(pool, 0, count, [&](int b, int e) {
        // Held once the loop has timed some blocks and recruited.
        bool expected = false;
        if (!released.load() && blocksRun.fetch_add(1) >= 20
            && holding.compare_exchange_strong(expected, true)) {
            release.pass();
        } else if (released.load()) {
            // Later blocks wait, bounded, for a second thread: the held
            // worker must recruit one between its blocks.
            {
                std::lock_guard lock(idsMutex);
                idsAfter.insert(std::this_thread::get_id());
            }
            if (!gaveUp.load() && !eventually([&] { return threads(idsAfter) >= 2; }))
                gaveUp = true; // the rest of the loop runs without waiting
        } else {
            {
                std::lock_guard lock(idsMutex);
                idsBefore.insert(std::this_thread::get_id());
            }
            if (holding.load())
                suspending.pass();
        }
        for (int i = b; i < e; ++i) {
            const auto until = std::chrono::steady_clock::now() + perIndex;
            while (std::chrono::steady_clock::now() < until) {
            }
        }
        visited += e - b;
    });
    // The gates open whatever the checks find, so that a failure ends the
    // test instead of leaving workers waiting in their blocks.
    const bool recruited =
        eventually([&] { return holding.load() && threads(idsBefore) >= workersBefore; });
    job.suspend();
    suspending.open();
    // Everyone but the held worker steps back and leaves.
    const bool steppedBack = eventually([&] { return pool.activeThreadCount() == 1; });
    job.resume();
    released = true;
    release.open();
    job.waitForFinished();
    ASSERT_TRUE(recruited) << "the loop never had its workers to lose";
    ASSERT_TRUE(steppedBack);
    EXPECT_EQ(visited.load(), count);
    EXPECT_GE(threads(idsAfter), 2u) << "the job lost its workers to a quick resume";
}

// However high the pool's limit, a loop does not run on more threads than
// the machine has, nor makes the pool create more: a costly loop on a pool
// without a practical limit used to make thousands of threads.
TEST(ParallelForRecruiting, HugeLimitIsCappedAtTheProcessors)
{
    const int processors = TrelmThreadPool::idealThreadCount();
    TrelmThreadPool pool(1 << 20);
    std::atomic<int> peakThreads{0};
    ParallelForStatistics stats;
    parallelFor(pool, 0, 20000,
                [&](int b, int e) {
                    const int threads = pool.activeThreadCount() + pool.idleThreadCount();
                    int seen = peakThreads.load();
                    while (threads > seen && !peakThreads.compare_exchange_weak(seen, threads)) {
                    }
                    for (int i = b; i < e; ++i)
                        std::this_thread::sleep_for(std::chrono::microseconds(20));
                },
                {.statistics = &stats});
    EXPECT_LE(stats.workers, processors);
    // Recruiters racing for the last free processor may each create one.
    EXPECT_LE(peakThreads.load(), 2 * processors);
    EXPECT_LE(pool.activeThreadCount() + pool.idleThreadCount(), 2 * processors);
}

// ---- the handle's lifetime -------------------------------------------------

// Destroying the handle waits for the job, even a suspended one, and
// deleting the engine right afterwards is safe (run this under ASan/TSan).
TEST(ParallelForHandleLifetime, DestructorWaitsForTheJob)
{
    constexpr int count = 50000;
    TrelmThreadPool pool(4);
    VisitCounter running(0, count);
    VisitCounter suspended(0, count);
    {
        ParallelForHandle job = parallelForAsync(pool, 0, count, running.body());
    }
    EXPECT_EQ(running.wrongVisits(), 0u);
    {
        Gate gate;
        auto countVisits = suspended.body();
        ParallelForHandle job = parallelForAsync(pool, 0, count, [&](int b, int e) {
            gate.pass();
            countVisits(b, e);
        });
        job.suspend();
        gate.open();
        ASSERT_TRUE(eventually([&] { return job.isSuspended(); }));
    }
    EXPECT_EQ(suspended.wrongVisits(), 0u);
}

// Many short jobs back to back, each handle destroyed as soon as the job
// reads finished: the last worker may still be inside the future's
// reportFinished() at that moment.
TEST(ParallelForHandleLifetime, ShortJobsBackToBack)
{
    TrelmThreadPool pool(4);
    std::atomic<std::int64_t> visited{0};
    for (int round = 0; round < 500; ++round) {
        ParallelForHandle job =
            parallelForAsync(pool, 0, 64, [&](int b, int e) { visited += e - b; });
        while (!job.isFinished()) {
        }
    }
    EXPECT_EQ(visited.load(), 500 * 64);
}

// ---- block sizes -------------------------------------------------------------

// A body that costs next to nothing lets the managers grow their blocks;
// the statistics show it.
TEST(ParallelForBlockSize, CheapBodyGetsLargeBlocks)
{
    TrelmThreadPool pool(2);
    std::atomic<std::int64_t> visited{0};
    ParallelForStatistics stats;
    parallelFor(pool, 0, 1 << 22, [&](int b, int e) { visited += e - b; }, {.statistics = &stats});
    EXPECT_EQ(visited.load(), 1 << 22);
    EXPECT_GT(stats.maxBlockSize, 1);
}

// Alone on a busy pool the caller claims every block, so the work left at
// each claim is known exactly. It claims a bounded amount at a time (it
// looks at the pool between blocks, for a thread that has become free), and
// never leaves a sliver: a block that is not the last leaves more than it
// takes, and the last one takes everything. The body costs some tens of
// nanoseconds an index, so that the bound, not the whole loop, decides.
TEST(ParallelForBlockSize, LoneBlocksLeaveMoreThanTheyTake)
{
    constexpr int count = 1 << 20;
    RefusingPool busy(2);
    std::atomic<int> slivers{0};
    std::atomic<int> largest{0};
    std::atomic<double> sink{0.0};
    ParallelForStatistics stats;
    parallelFor(busy.get(), 0, count,
                [&](int b, int e) {
                    if (e < count && e - b >= count - e)
                        slivers++;
                    largest = std::max(largest.load(), e - b);
                    double x = 1.0;
                    for (int i = b; i < e; ++i)
                        x = std::sqrt(x + double(i));
                    sink = sink + x;
                },
                {.statistics = &stats});
    EXPECT_EQ(stats.workers, 1);
    EXPECT_EQ(slivers.load(), 0);
    EXPECT_GT(largest.load(), 1) << "the blocks did grow";
}

// ---- recruiting and history -------------------------------------------------

// A loop far cheaper than waking any thread runs on the caller alone. The
// threshold is measured, not fixed, so the test asks only that most of many
// such loops stay on the caller, with a pool that has just done real work
// (its threads are awake, the cheapest recruits there are).
TEST(ParallelForRecruiting, TinyLoopsStayOnTheCaller)
{
    TrelmThreadPool pool(4);
    std::atomic<std::int64_t> sink{0};
    parallelFor(pool, 0, 1 << 18, [&](int b, int e) { sink += e - b; });
    int alone = 0;
    constexpr int rounds = 200;
    for (int round = 0; round < rounds; ++round) {
        ParallelForStatistics stats;
        parallelFor(pool, 0, 4, [&](int b, int e) { sink += e - b; }, {.statistics = &stats});
        alone += stats.workers == 1;
    }
    EXPECT_EQ(sink.load(), (1 << 18) + rounds * 4);
    EXPECT_GT(alone, rounds * 9 / 10);
}

// A loop that finds no thread to start shows itself to the pool, and the
// threads that come free from other work join it without being started.
TEST(ParallelForRecruiting, ThreadsThatComeFreeJoinWithoutBeingStarted)
{
    if (TrelmThreadPool::idealThreadCount() < 3)
        GTEST_SKIP() << "the loop could take no helper beside the caller";
    TrelmThreadPool pool(2);
    pool.setExpiryTimeout(-1);
    EXPECT_TRUE(eventually([&] {
        // Both threads busy when the loop begins, so that it starts none
        // and publishes itself; a later index lets them go.
        Gate release;
        std::atomic<int> busy{0};
        for (int i = 0; i < 2; ++i) {
            pool.start([&] {
                ++busy;
                release.pass();
            });
        }
        while (busy.load() < 2)
            std::this_thread::yield();
        ParallelForStatistics stats;
        parallelFor(pool, 0, 400,
                    [&](int i) {
                        if (i == 20)
                            release.open();
                        std::this_thread::sleep_for(std::chrono::microseconds(100));
                    },
                    {.statistics = &stats});
        pool.waitForDone();
        return stats.workers - 1 > stats.recruitsStarted - stats.recruitsTakenBack;
    }));
}

// A new pool has no threads, and loops of a tenth of a millisecond never
// pay for making one on their own account; but a made thread stays for the
// loops that follow, so a program of such loops still gets its pool: at
// least every thread that a loop can use (its limit counts the caller), and
// perhaps one more, made while a thread was still leaving the loop before.
TEST(ParallelForRecruiting, ShortLoopsFillANewPool)
{
    TrelmThreadPool pool(4);
    pool.setExpiryTimeout(-1);
    std::atomic<double> sink{0.0};
    for (int loop = 0; loop < 300; ++loop) {
        parallelFor(pool, 0, 2'000, [&](int b, int e) {
            double x = 1.0;
            for (int i = b; i < e; ++i) {
                for (int step = 0; step < 40; ++step)
                    x = std::sqrt(x + double(step));
            }
            sink = sink + x;
        });
    }
    const int threads = pool.activeThreadCount() + pool.idleThreadCount();
    EXPECT_GE(threads, std::min(3, TrelmThreadPool::idealThreadCount() - 1));
    EXPECT_LE(threads, 4);
}

// A blocking loop that no thread can join (the limit counts the caller)
// runs as one block, at the speed of a plain loop: no block sizes climbing
// from one index, each size timed seven times.
TEST(ParallelForRecruiting, LoopNobodyCanJoinRunsAsOneBlock)
{
    TrelmThreadPool pool(1);
    int calls = 0;
    std::int64_t visited = 0;
    parallelFor(pool, 0, 10'000, [&](int b, int e) {
        ++calls;
        visited += e - b;
    });
    EXPECT_EQ(visited, 10'000);
    EXPECT_EQ(calls, 1);
}

// Work that plainly outweighs any recruit spreads over the pool. A thread's
// first block takes a millisecond, which tells the loop what an index
// costs; its later blocks wait until a second thread has run one (bounded),
// so a loop that never recruited would show it.
TEST(ParallelForRecruiting, CostlyLoopRecruits)
{
    TrelmThreadPool pool(4);
    std::mutex idsMutex;
    std::set<std::thread::id> ids;
    auto threadsSeen = [&] {
        std::lock_guard lock(idsMutex);
        return ids.size();
    };
    ParallelForStatistics stats;
    parallelFor(pool, 0, 64,
                [&](int, int) {
                    bool firstBlock = false;
                    {
                        std::lock_guard lock(idsMutex);
                        firstBlock = ids.insert(std::this_thread::get_id()).second;
                    }
                    if (firstBlock)
                        std::this_thread::sleep_for(std::chrono::milliseconds(1));
                    else
                        eventually([&] { return threadsSeen() >= 2; });
                },
                {.statistics = &stats});
    EXPECT_GE(threadsSeen(), 2u);
    EXPECT_GE(stats.workers, 2);
}

// Keeps the calling thread busy for `time`, or less once `stop` holds: a body
// that costs processor time, as real work does, rather than sleeping.
void workFor(std::chrono::microseconds time, const std::atomic<bool>& stop)
{
    const auto until = std::chrono::steady_clock::now() + time;
    while (!stop.load() && std::chrono::steady_clock::now() < until) {
    }
}

// A loop alone on a busy pool still takes in a thread that becomes free
// while it runs, since it claims a bounded amount of work at a time and
// looks at the pool in between. Until a thread joins, every index costs 20
// microseconds (a second at most, in all); then nothing. A loop that claimed
// everything left once no recruit paid would run to its end alone.
TEST(ParallelForRecruiting, LoneLoopTakesInAThreadThatBecomesFree)
{
    if (TrelmThreadPool::idealThreadCount() < 2)
        GTEST_SKIP() << "a second participant needs a second hardware thread";
    RefusingPool busy(2);
    const std::thread::id caller = std::this_thread::get_id();
    std::atomic<bool> joined{false};
    const auto giveUpAt = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    ParallelForStatistics stats;
    parallelFor(busy.get(), 0, 50'000,
                [&](int b, int e) {
                    if (std::this_thread::get_id() != caller) {
                        joined = true;
                        return;
                    }
                    for (int i = b; i < e && std::chrono::steady_clock::now() < giveUpAt; ++i) {
                        if (i == 20)
                            busy.release();
                        workFor(std::chrono::microseconds(20), joined);
                    }
                },
                {.statistics = &stats});
    EXPECT_TRUE(joined.load());
    EXPECT_GE(stats.workers, 2);
}

// A loop nested in the first block of another offers its recruits to the
// outer loop first, whose indices are coarser: the outer loop's second
// index starts on another thread while its first, which runs the nested
// loop, is still at work. Otherwise the outer loop could recruit only once
// its first block had ended and told what an index costs, and the nested
// loop would take the idle threads for itself. The nested loop's indices
// cost 20 microseconds each until the outer loop's second index has started
// (a second at most, in all).
TEST(ParallelForRecruiting, NestedLoopOffersItsRecruitsToTheOuterLoop)
{
    if (TrelmThreadPool::idealThreadCount() < 2)
        GTEST_SKIP() << "a second participant needs a second hardware thread";
    TrelmThreadPool pool(2);
    std::atomic<bool> secondStarted{false};
    std::atomic<bool> firstEnded{false};
    std::atomic<bool> secondStartedEarly{false};
    const auto giveUpAt = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    parallelFor(pool, 0, 2, [&](int outer) {
        if (outer == 1) {
            secondStartedEarly = !firstEnded.load();
            secondStarted = true;
            return;
        }
        parallelFor(pool, 0, 50'000, [&](int b, int e) {
            for (int i = b; i < e && std::chrono::steady_clock::now() < giveUpAt; ++i)
                workFor(std::chrono::microseconds(20), secondStarted);
        });
        firstEnded = true;
    });
    EXPECT_TRUE(secondStartedEarly.load());
}

// While several threads from outside every pool are inside blocking loops,
// each loop keeps to its share of the processors, its caller included. The
// other callers are stood in for by outsideWorkBegins(); the body is costly
// enough that, without the share, the loop would recruit every thread that
// the processors leave, far beyond it.
TEST(ParallelForRecruiting, LoopsOfSeveralCallersKeepToTheirShare)
{
    const int processors = TrelmThreadPool::idealThreadCount();
    if (processors < 4)
        GTEST_SKIP() << "a share below the whole machine needs 4 hardware threads";
    const int callers = processors / 2;
    const int share = (processors + callers - 1) / callers;
    struct OtherCallers
    {
        explicit OtherCallers(int n) : count(n)
        {
            for (int i = 0; i < count; ++i)
                TrelmThreadPool::outsideWorkBegins();
        }
        ~OtherCallers()
        {
            for (int i = 0; i < count; ++i)
                TrelmThreadPool::outsideWorkEnds();
        }
        int count;
    };
    TrelmThreadPool pool(processors);
    ParallelForStatistics stats;
    {
        const OtherCallers others(callers - 1);
        parallelFor(pool, 0, 64,
                    [](int, int) { std::this_thread::sleep_for(std::chrono::milliseconds(1)); },
                    {.statistics = &stats});
    }
    EXPECT_LE(stats.workers, share);
    EXPECT_GE(stats.workers, 2) << "the loop still recruits within its share";
}

// A caller counts once among the threads from outside, however deep its
// loops nest on its own thread, and not at all once its call returns. Were
// it counted at each level, its loops would keep to half the machine, as if
// another program's thread shared the pool.
TEST(ParallelForRecruiting, NestedLoopsCountTheirCallerOnce)
{
    TrelmThreadPool pool(2);
    const std::thread::id caller = std::this_thread::get_id();
    const int before = TrelmThreadPool::outsideWorkers();
    std::atomic<int> wrongCounts{0};
    std::atomic<int> checked{0};
    auto check = [&] {
        if (std::this_thread::get_id() != caller)
            return;
        checked++;
        if (TrelmThreadPool::outsideWorkers() != before + 1)
            wrongCounts++;
    };
    parallelFor(pool, 0, 4, [&](int) {
        check();
        parallelFor(pool, 0, 4, [&](int) {
            check();
            parallelFor(pool, 0, 4, [&](int) { check(); });
        });
    });
    EXPECT_GT(checked.load(), 2);
    EXPECT_EQ(wrongCounts.load(), 0);
    EXPECT_EQ(TrelmThreadPool::outsideWorkers(), before);
}

// A participant that runs out of work joins a loop nested in work still
// running, instead of leaving, however deep the loop is nested. The nested
// loop's first index holds its caller until another thread has run one of
// its indices, and nobody else could: the caller cannot recruit from inside
// a block, and every other thread of the pool is held too. At depth 1 the
// loop runs in one function of an invoke, and the pool's one other thread
// runs the other function. At depth 2 it runs in one function of an invoke
// that is itself one function of the outer invoke; its other function holds
// the pool's second thread, so that the helper, from the outer invoke, finds
// no function left to run one level down and must look a level deeper. The
// outer invoke's other function returns once every holder has begun: a
// participant that ran out before would find nothing to join, and leave. An
// exception thrown in a block that the helper runs reaches the nested loop's
// caller, and through the invokes the test, with its type.
TEST(ParallelForNesting, ParticipantsOutOfWorkJoinNestedLoops)
{
    if (TrelmThreadPool::idealThreadCount() < 2)
        GTEST_SKIP() << "a second participant needs a second hardware thread";
    for (const int depth : {1, 2}) {
        for (const bool helperThrows : {false, true}) {
            SCOPED_TRACE("depth " + std::to_string(depth)
                         + (helperThrows ? ", the helper's block throws" : ", no exception"));
            TrelmThreadPool pool(2);
            std::atomic<int> holding{0};
            std::atomic<bool> helped{false};
            std::atomic<bool> ownerWaited{false};
            auto nested = [&] {
                const std::thread::id owner = std::this_thread::get_id();
                parallelFor(pool, 0, 1000, [&](int b, int e) {
                    for (int i = b; i < e; ++i) {
                        if (i == 0) {
                            holding++;
                            ownerWaited = eventually([&] { return helped.load(); });
                        } else if (std::this_thread::get_id() != owner && !helped.exchange(true)
                                   && helperThrows) {
                            throw std::range_error("thrown by the helper");
                        }
                    }
                });
            };
            auto holder = [&] {
                holding++;
                eventually([&] { return helped.load(); });
            };
            auto other = [&] { eventually([&] { return holding.load() == depth; }); };
            auto run = [&] {
                if (depth == 1)
                    TrelmConcurrent::parallelInvoke(pool, nested, other);
                else
                    TrelmConcurrent::parallelInvoke(
                        pool, [&] { TrelmConcurrent::parallelInvoke(pool, nested, holder); },
                        other);
            };
            if (helperThrows)
                EXPECT_THROW(run(), std::range_error);
            else
                run();
            EXPECT_TRUE(ownerWaited.load());
        }
    }
}

// A history starts empty, learns the cost of an index and the block size
// from a run, carries them into the next one (which then covers every index
// once as usual), and is left alone by a run that failed.
TEST(ParallelForHistory, LearnsFromARunAndKeepsItAfterAFailure)
{
    TrelmThreadPool pool(4);
    TrelmConcurrent::ParallelLoopHistory history;
    EXPECT_EQ(history.nanosecondsPerIndex(), 0.0);
    EXPECT_EQ(history.blockSize(), 0);

    constexpr int count = 1 << 20;
    VisitCounter first(0, count);
    parallelFor(pool, 0, count, first.body(), {.history = &history});
    EXPECT_EQ(first.wrongVisits(), 0u);
    const double perIndex = history.nanosecondsPerIndex();
    const int block = history.blockSize();
    EXPECT_GT(perIndex, 0.0);
    EXPECT_GE(block, 1);

    VisitCounter second(0, count);
    ParallelForStatistics stats;
    parallelFor(pool, 0, count, second.body(), {.history = &history, .statistics = &stats});
    EXPECT_EQ(second.wrongVisits(), 0u);
    EXPECT_EQ(second.blocksOutOfRange(), 0);
    EXPECT_GE(stats.maxBlockSize, 1);

    const double learned = history.nanosecondsPerIndex();
    const int learnedBlock = history.blockSize();
    EXPECT_THROW(parallelFor(pool, 0, count, [](int, int) { throw std::runtime_error("no"); },
                             {.history = &history}),
                 std::runtime_error);
    EXPECT_EQ(history.nanosecondsPerIndex(), learned);
    EXPECT_EQ(history.blockSize(), learnedBlock);
}

} // namespace
