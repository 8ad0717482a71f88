// The engine on a thread pool: starting workers, recruiting, throttling,
// cancellation, exceptions, the end of a job, and the two ways an owner waits
// for that end.
#include <concurrent/threadengine>

#include "engine/enginetestsupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

using EngineTest::Gate;
using EngineTest::MarkedError;
using EngineTest::PoolOccupier;
using EngineTest::scaled;
using EngineTest::waitUntil;
using TrelmConcurrent::Finished;
using TrelmConcurrent::ThreadEngineBase;
using TrelmConcurrent::Throttle;
using TrelmConcurrent::WorkResult;

namespace {

// What happened to one engine. It lives outside the engine, so that a worker
// may still count the end of its run() after the owner deleted the engine.
struct HookCounts
{
    std::atomic<int> prepare{0};
    std::atomic<int> conclude{0};
    std::atomic<int> threadWork{0};
    std::atomic<int> mayStartThread{0};
    std::atomic<int> throttleRequested{0};
    std::atomic<int> onLastThreadExit{0};
    std::atomic<int> countAtLastExit{-100};
    std::atomic<int> runsBegun{0};
    std::atomic<int> runsEnded{0};

    int hooksCalled() const
    {
        return prepare + conclude + threadWork + mayStartThread + throttleRequested
               + onLastThreadExit;
    }
};

// An engine whose hooks count their calls and then do what the test set, or
// the base class's default when it set nothing. With a future interface
// attached, onLastThreadExit() reports it finished as its very last action.
class ProbeEngine : public ThreadEngineBase
{
public:
    ProbeEngine(TrelmThreadPool* pool, HookCounts& counts)
        : ThreadEngineBase(pool), m_counts(counts)
    {
    }

    using ThreadEngineBase::barrier;
    using ThreadEngineBase::exceptionStore;
    using ThreadEngineBase::future;
    using ThreadEngineBase::startThreadInternal;

    std::function<void()> beforeRun;      // in run(), before the worker's body
    std::function<WorkResult()> work;     // replaces the default threadWork()
    std::function<bool()> mayStartFilter; // false: no recruit, before the default
    std::function<bool()> throttle;       // replaces the default throttleRequested()
    std::function<void()> lastExit;       // in onLastThreadExit(), before finishing

    void run() override
    {
        HookCounts* counts = &m_counts;
        counts->runsBegun.fetch_add(1);
        if (beforeRun)
            beforeRun();
        ThreadEngineBase::run();
        counts->runsEnded.fetch_add(1); // *this may be gone by now
    }

protected:
    void prepare() override
    {
        m_counts.prepare.fetch_add(1);
        ThreadEngineBase::prepare();
    }
    void conclude() override
    {
        m_counts.conclude.fetch_add(1);
        ThreadEngineBase::conclude();
    }
    WorkResult threadWork() override
    {
        m_counts.threadWork.fetch_add(1);
        return work ? work() : ThreadEngineBase::threadWork();
    }
    bool mayStartThread() override
    {
        m_counts.mayStartThread.fetch_add(1);
        if (mayStartFilter && !mayStartFilter())
            return false;
        return ThreadEngineBase::mayStartThread();
    }
    bool throttleRequested() override
    {
        m_counts.throttleRequested.fetch_add(1);
        return throttle ? throttle() : ThreadEngineBase::throttleRequested();
    }
    void onLastThreadExit() override
    {
        TrelmFutureInterfaceBase* finished = future;
        m_counts.countAtLastExit.store(barrier.currentCount());
        m_counts.onLastThreadExit.fetch_add(1);
        if (lastExit)
            lastExit();
        if (finished)
            finished->reportFinished(); // the owner may delete *this from here on
    }

private:
    HookCounts& m_counts;
};

// Starts the first worker of `engine` and waits for the job the way its owner
// would: on the future when one is attached, else on the barrier. False when
// the pool refused the worker.
[[nodiscard]] bool startAndWaitAsOwner(ProbeEngine& engine, TrelmFutureInterfaceBase& future)
{
    if (!engine.startThread())
        return false;
    if (engine.future)
        future.waitForFinished();
    else
        engine.barrier.wait();
    return true;
}

// One job of a ProbeEngine on a pool of its own, with or without a future
// interface attached (reported started, as an owner would).
struct ProbeJob
{
    ProbeJob(int poolThreads, bool withFuture) : pool(poolThreads), engine(&pool, counts)
    {
        future.reportStarted();
        if (withFuture)
            engine.future = &future;
    }

    [[nodiscard]] bool startAndWait() { return startAndWaitAsOwner(engine, future); }

    TrelmThreadPool pool;
    HookCounts counts;
    TrelmFutureInterfaceBase future;
    ProbeEngine engine;
};

// A job of `size` items that workers claim one at a time. Every item is
// written by the one worker that claimed it and read by the owner after the
// job's end, as plain ints: under ThreadSanitizer, an end that does not
// happen after every worker's writes shows up as a race.
class Items
{
public:
    explicit Items(int size) : m_done(static_cast<std::size_t>(size), 0), m_size(size) {}

    // Claims items until none is left (Finished) or until an item whose
    // index is a multiple of `throttleEvery` is done (Throttle).
    WorkResult work(int throttleEvery)
    {
        for (;;) {
            const int i = m_next.fetch_add(1);
            if (i >= m_size)
                return Finished;
            m_done[static_cast<std::size_t>(i)] += 1;
            if (throttleEvery > 0 && i % throttleEvery == 0)
                return Throttle;
        }
    }

    bool anyLeft() const { return m_next.load() < m_size; }

    bool eachDoneOnce() const
    {
        for (int done : m_done) {
            if (done != 1)
                return false;
        }
        return true;
    }

private:
    std::vector<int> m_done;
    std::atomic<int> m_next{0};
    int m_size;
};

} // namespace

TEST(ThreadEnginePool, AFullPoolRefusesTheStartAndNoHookRuns)
{
    for (const bool withFuture : {false, true}) {
        SCOPED_TRACE(withFuture ? "with a future interface" : "without a future interface");
        TrelmThreadPool pool(2);
        HookCounts counts;
        TrelmFutureInterfaceBase future;
        future.reportStarted();
        {
            PoolOccupier occupier(pool);
            ASSERT_EQ(occupier.occupied(), 2);
            ProbeEngine engine(&pool, counts);
            if (withFuture)
                engine.future = &future;

            EXPECT_FALSE(engine.startThread());
            EXPECT_EQ(engine.barrier.currentCount(), 0);
            EXPECT_FALSE(engine.startThreadInternal());
            EXPECT_EQ(engine.barrier.currentCount(), 0);

            // Only the refused registration is undone, not the owner's.
            engine.acquireBarrierSemaphore();
            EXPECT_FALSE(engine.startThread());
            EXPECT_EQ(engine.barrier.currentCount(), 1);
            EXPECT_EQ(counts.hooksCalled(), 0);
            // The owner's own exit ends the job.
            engine.threadExit();
            EXPECT_EQ(engine.barrier.currentCount(), 0);
        }
        pool.waitForDone();
        EXPECT_EQ(counts.onLastThreadExit.load(), withFuture ? 1 : 0);
        EXPECT_EQ(counts.hooksCalled(), counts.onLastThreadExit.load());
        EXPECT_EQ(counts.runsBegun.load(), 0) << "the pool kept the refused engine";
    }
}

TEST(ThreadEnginePool, ACancelledEngineNeitherRegistersNorAsksThePool)
{
    TrelmThreadPool pool(1);
    HookCounts counts;
    TrelmFutureInterfaceBase future;
    future.reportStarted();
    future.cancel();
    ProbeEngine engine(&pool, counts);
    engine.future = &future;

    EXPECT_FALSE(engine.startThread());
    EXPECT_EQ(engine.barrier.currentCount(), 0);
    pool.waitForDone();
    // The pool was idle and would have run the engine had it been asked.
    EXPECT_EQ(counts.runsBegun.load(), 0);
    EXPECT_EQ(counts.hooksCalled(), 0);
}

// The worker is held at the start of run() until the test has cancelled the
// future: then it must leave at once, and only the end of the job is
// reported.
TEST(ThreadEnginePool, AWorkerThatFindsTheEngineCancelledCallsOnlyOnLastThreadExit)
{
    TrelmThreadPool pool(4);
    HookCounts counts;
    TrelmFutureInterfaceBase future;
    future.reportStarted();
    Gate gate;
    ProbeEngine engine(&pool, counts);
    engine.future = &future;
    engine.beforeRun = [&] { gate.wait(); };

    ASSERT_TRUE(engine.startThread());
    EXPECT_EQ(engine.barrier.currentCount(), 1);
    future.cancel();
    gate.open();
    future.waitForFinished();

    EXPECT_EQ(counts.onLastThreadExit.load(), 1);
    EXPECT_EQ(counts.countAtLastExit.load(), 0);
    EXPECT_EQ(counts.hooksCalled(), 1) << "a hook other than onLastThreadExit() ran";
    EXPECT_EQ(engine.barrier.currentCount(), 0);
    pool.waitForDone();
    EXPECT_EQ(counts.runsBegun.load(), 1);
}

// With the default hooks every worker calls threadWork() once and leaves.
// Recruiting ends because the pool has one thread (the recruit is refused),
// or because mayStartThread() is limited to a number of recruits, as a real
// engine limits it to the work left.
TEST(ThreadEnginePool, WithTheDefaultHooksEveryWorkerWorksOnceAndLeaves)
{
    struct Row
    {
        const char* name;
        int threads;
        int recruits; // < 0: no limit
        bool withFuture;
    };
    const Row rows[] = {
        {"one thread", 1, -1, false},
        {"one thread, future", 1, -1, true},
        {"eight threads, 40 recruits", 8, 40, false},
        {"eight threads, 40 recruits, future", 8, 40, true},
    };

    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TrelmThreadPool pool(row.threads);
        HookCounts counts;
        TrelmFutureInterfaceBase future;
        future.reportStarted();
        std::atomic<int> recruitsLeft{row.recruits};
        {
            ProbeEngine engine(&pool, counts);
            if (row.withFuture)
                engine.future = &future;
            if (row.recruits >= 0)
                engine.mayStartFilter = [&] { return recruitsLeft.fetch_sub(1) > 0; };

            ASSERT_TRUE(startAndWaitAsOwner(engine, future));
            EXPECT_EQ(engine.barrier.currentCount(), 0);
        }
        pool.waitForDone();
        EXPECT_EQ(counts.threadWork.load(), counts.runsBegun.load());
        EXPECT_EQ(counts.runsEnded.load(), counts.runsBegun.load());
        // Every worker asks before each recruit it makes and once more when
        // it stops: with all recruits but the first made by workers, that is
        // 2 * runs - 1 questions. Asking only once per worker would give
        // `runs`.
        EXPECT_EQ(counts.mayStartThread.load(), 2 * counts.runsBegun.load() - 1);
        EXPECT_EQ(counts.onLastThreadExit.load(), row.withFuture ? 1 : 0);
        EXPECT_EQ(counts.prepare + counts.conclude, 0) << "the pool path calls neither";
        if (row.threads == 1) {
            EXPECT_EQ(counts.runsBegun.load(), 1);
        } else {
            EXPECT_LE(counts.runsBegun.load(), 1 + row.recruits);
        }
    }
}

// The owner registered with acquireBarrierSemaphore() and one worker both
// throttle. Whoever calls threadThrottleExit() first leaves; the other is
// the last participant and stays.
TEST(ThreadEnginePool, OfTwoThrottlingParticipantsTheLastOneStays)
{
    SCOPED_TRACE("the worker leaves first, the owner stays");
    TrelmThreadPool pool(1);
    HookCounts counts;
    ProbeEngine engine(&pool, counts);
    engine.mayStartFilter = [] { return false; };
    engine.work = [&] { return counts.threadWork.load() == 1 ? Throttle : Finished; };

    engine.acquireBarrierSemaphore();
    ASSERT_TRUE(engine.startThread());
    waitUntil([&] { return counts.runsEnded.load() == 1; });
    EXPECT_EQ(counts.threadWork.load(), 1) << "the worker was not let go on its Throttle";
    EXPECT_EQ(engine.barrier.currentCount(), 1);

    EXPECT_FALSE(engine.threadThrottleExit()) << "the last participant was let go";
    EXPECT_EQ(engine.barrier.currentCount(), 1);
    engine.threadExit();
    EXPECT_EQ(engine.barrier.currentCount(), 0);
    pool.waitForDone();
}

// The owner leaves first; the worker, now the last, keeps calling
// threadWork() and after every Throttle reports the pending suspension as
// done. It requests a new suspension each time to see the next report.
TEST(ThreadEnginePool, TheLastThrottlingWorkerReportsEachPendingSuspension)
{
    TrelmThreadPool pool(2);
    HookCounts counts;
    TrelmFutureInterfaceBase future;
    future.reportStarted();
    future.suspend();
    ProbeEngine engine(&pool, counts);
    engine.future = &future;

    std::vector<bool> suspendedOnEntry;
    std::vector<std::thread::id> workers;
    engine.work = [&] {
        const int call = counts.threadWork.load();
        workers.push_back(std::this_thread::get_id());
        suspendedOnEntry.push_back(future.isSuspended() && !future.isSuspending());
        if (call == 1) {
            // Step back only after the owner has left, so that this worker
            // is the last one when it does.
            waitUntil([&] { return engine.barrier.currentCount() == 1; });
            return Throttle;
        }
        future.resume();
        if (call == 4)
            return Finished;
        future.suspend();
        return Throttle;
    };

    engine.acquireBarrierSemaphore();
    ASSERT_TRUE(engine.startThread());
    EXPECT_TRUE(engine.threadThrottleExit()) << "the first participant to step back leaves";
    future.waitForFinished();

    EXPECT_EQ(counts.threadWork.load(), 4);
    EXPECT_EQ(suspendedOnEntry, (std::vector<bool>{false, true, true, true}));
    for (const auto& id : workers)
        EXPECT_EQ(id, workers.front()) << "the work moved to another thread";
    EXPECT_GE(counts.mayStartThread.load(), 1);
    EXPECT_EQ(counts.onLastThreadExit.load(), 1);
    EXPECT_EQ(counts.countAtLastExit.load(), 0);
    pool.waitForDone();
    EXPECT_EQ(counts.runsBegun.load(), 1) << "recruited while a suspension was requested";
}

// Whatever the work throws is routed to handleException(), wrapped when it
// is not a TrelmException, and the worker still leaves.
TEST(ThreadEnginePool, ExceptionsFromTheWorkAreRoutedAndTheWorkerLeaves)
{
    struct Row
    {
        const char* name;
        std::function<void()> raise;
        std::function<void(const TrelmException*)> checkKept; // without a future
        std::function<void(TrelmFutureInterfaceBase&)> checkFuture;
    };
    auto expectRuntimeError = [](const std::exception_ptr& carried) {
        try {
            std::rethrow_exception(carried);
        } catch (const std::runtime_error& error) {
            EXPECT_STREQ(error.what(), "disk on fire");
        } catch (...) {
            ADD_FAILURE() << "not the original std::runtime_error";
        }
    };
    const Row rows[] = {
        {"std::runtime_error", [] { throw std::runtime_error("disk on fire"); },
         [&](const TrelmException* kept) {
             const auto* unhandled = dynamic_cast<const TrelmUnhandledException*>(kept);
             ASSERT_NE(unhandled, nullptr) << "not wrapped in a TrelmUnhandledException";
             ASSERT_TRUE(unhandled->exception()) << "the original exception was lost";
             expectRuntimeError(unhandled->exception());
         },
         [&](TrelmFutureInterfaceBase& future) {
             EXPECT_THROW(future.throwPossibleException(), std::runtime_error);
         }},
        {"int", [] { throw 7; },
         [](const TrelmException* kept) {
             const auto* unhandled = dynamic_cast<const TrelmUnhandledException*>(kept);
             ASSERT_NE(unhandled, nullptr);
             ASSERT_TRUE(unhandled->exception()) << "the original exception was lost";
             EXPECT_THROW(std::rethrow_exception(unhandled->exception()), int);
         },
         [](TrelmFutureInterfaceBase& future) {
             EXPECT_THROW(future.throwPossibleException(), int);
         }},
        {"TrelmException", [] { throw MarkedError(5); },
         [](const TrelmException* kept) {
             const auto* marked = dynamic_cast<const MarkedError*>(kept);
             ASSERT_NE(marked, nullptr) << "a TrelmException must arrive as itself";
             EXPECT_EQ(marked->id(), 5);
         },
         [](TrelmFutureInterfaceBase& future) {
             EXPECT_THROW(future.throwPossibleException(), MarkedError);
         }},
    };

    for (const Row& row : rows) {
        for (const bool withFuture : {false, true}) {
            SCOPED_TRACE(std::string(row.name) + (withFuture ? ", future" : ", no future"));
            ProbeJob job(1, withFuture);
            job.engine.work = [&]() -> WorkResult {
                row.raise();
                return Finished;
            };

            ASSERT_TRUE(job.startAndWait());
            if (withFuture) {
                EXPECT_TRUE(job.future.hasException());
                EXPECT_TRUE(job.future.isCanceled());
                row.checkFuture(job.future);
                EXPECT_FALSE(job.engine.exceptionStore.hasException());
            } else {
                ASSERT_TRUE(job.engine.exceptionStore.hasException());
                row.checkKept(job.engine.exceptionStore.exception());
            }
            EXPECT_EQ(job.engine.barrier.currentCount(), 0);
            EXPECT_EQ(job.counts.threadWork.load(), 1);
            EXPECT_EQ(job.counts.onLastThreadExit.load(), withFuture ? 1 : 0);
        }
    }
}

// Recruiting runs hooks too; what they throw is handled like an exception
// from the work, and the worker leaves without working.
TEST(ThreadEnginePool, ExceptionsFromRecruitingAreRoutedAndTheWorkerLeaves)
{
    struct Row
    {
        const char* name;
        void (*install)(ProbeEngine&);
    };
    const Row rows[] = {
        {"mayStartThread() throws std::runtime_error",
         [](ProbeEngine& e) {
             e.mayStartFilter = []() -> bool { throw std::runtime_error("no staff"); };
         }},
        {"throttleRequested() throws a TrelmException",
         [](ProbeEngine& e) { e.throttle = []() -> bool { throw MarkedError(9); }; }},
    };

    for (const Row& row : rows) {
        for (const bool withFuture : {false, true}) {
            SCOPED_TRACE(std::string(row.name) + (withFuture ? ", future" : ", no future"));
            ProbeJob job(2, withFuture);
            row.install(job.engine);

            ASSERT_TRUE(job.startAndWait());
            if (withFuture)
                EXPECT_TRUE(job.future.hasException());
            else
                EXPECT_TRUE(job.engine.exceptionStore.hasException());
            EXPECT_EQ(job.engine.barrier.currentCount(), 0);
            EXPECT_EQ(job.counts.threadWork.load(), 0);
            EXPECT_EQ(job.counts.onLastThreadExit.load(), withFuture ? 1 : 0);
            job.pool.waitForDone();
            EXPECT_EQ(job.counts.runsBegun.load(), 1);
        }
    }
}

// An exception that cannot be stored makes handleException() throw (here:
// out of memory while copying it). The worker must still leave, so that the
// job ends instead of hanging its owner.
TEST(ThreadEnginePool, AWorkerLeavesEvenWhenItsExceptionCannotBeStored)
{
    for (const bool withFuture : {false, true}) {
        SCOPED_TRACE(withFuture ? "future" : "no future");
        ProbeJob job(1, withFuture);
        job.engine.work = []() -> WorkResult { throw EngineTest::UnstorableError(); };

        ASSERT_TRUE(job.startAndWait());
        EXPECT_EQ(job.engine.barrier.currentCount(), 0);
        EXPECT_FALSE(job.engine.exceptionStore.hasException());
        EXPECT_EQ(job.counts.onLastThreadExit.load(), withFuture ? 1 : 0);
        job.pool.waitForDone();
        EXPECT_EQ(job.counts.runsEnded.load(), 1);
    }
}

TEST(ThreadEnginePool, AnExceptionFromOnLastThreadExitReachesWhoeverCalledThreadExit)
{
    HookCounts counts;
    TrelmFutureInterfaceBase future;
    ProbeEngine engine(nullptr, counts);
    engine.future = &future;
    engine.lastExit = [] { throw MarkedError(3); };

    engine.acquireBarrierSemaphore();
    engine.acquireBarrierSemaphore();
    engine.threadExit(); // not the last: no hook
    EXPECT_EQ(counts.onLastThreadExit.load(), 0);
    EXPECT_THROW(engine.threadExit(), MarkedError);
    EXPECT_EQ(engine.barrier.currentCount(), 0) << "the participant left before the hook ran";
    EXPECT_EQ(counts.onLastThreadExit.load(), 1);
}

// The owner attaches a future interface that onLastThreadExit() finishes,
// waits for it and deletes the engine at once. Many jobs with many workers:
// the end is reported exactly once per job, by the worker that took the
// count to 0, after every item was done. Run under the sanitizers, this also
// shows that no worker touches the engine after the job's end.
TEST(ThreadEnginePool, OwnerWaitsOnTheFutureInterfaceThenDeletesTheEngine)
{
    const int jobs = scaled(1500);
    TrelmThreadPool pool(8);
    std::vector<std::unique_ptr<HookCounts>> counts;

    for (int job = 0; job < jobs; ++job) {
        counts.push_back(std::make_unique<HookCounts>());
        TrelmFutureInterfaceBase future;
        future.reportStarted();
        Items items(1 + job % 97);
        auto* engine = new ProbeEngine(&pool, *counts.back());
        engine->future = &future;
        engine->work = [&items, job] { return items.work(2 + job % 5); };
        engine->mayStartFilter = [&items] { return items.anyLeft(); };

        // Refused when the previous job's workers have not yet handed their
        // threads back: then the owner takes part itself.
        if (!engine->startThread()) {
            engine->acquireBarrierSemaphore();
            engine->run();
        }
        future.waitForFinished();
        delete engine;

        ASSERT_EQ(counts.back()->onLastThreadExit.load(), 1) << "job " << job;
        ASSERT_EQ(counts.back()->countAtLastExit.load(), 0) << "job " << job;
        ASSERT_TRUE(items.eachDoneOnce()) << "job " << job;
    }
    pool.waitForDone();
    int workers = 0;
    for (int job = 0; job < jobs; ++job) {
        const HookCounts& c = *counts[static_cast<std::size_t>(job)];
        ASSERT_EQ(c.onLastThreadExit.load(), 1) << "job " << job << " reported its end again";
        ASSERT_EQ(c.runsEnded.load(), c.runsBegun.load()) << "job " << job;
        workers += c.runsBegun.load();
    }
    EXPECT_GT(workers, jobs) << "no job ever had a second worker";
}

// The owner waits on the barrier and deletes the engine the moment wait()
// returns. Either it starts a worker and only waits (falling back to the
// calling thread when the pool refuses), or it registers itself first and
// takes part.
TEST(ThreadEnginePool, OwnerWaitsOnTheBarrierThenDeletesTheEngine)
{
    for (const bool takePart : {false, true}) {
        SCOPED_TRACE(takePart ? "the owner takes part" : "the owner only waits");
        const int jobs = scaled(1500);
        TrelmThreadPool pool(6);
        std::vector<std::unique_ptr<HookCounts>> counts;
        int singleThreaded = 0;

        for (int job = 0; job < jobs; ++job) {
            counts.push_back(std::make_unique<HookCounts>());
            Items items(job % 89);
            auto* engine = new ProbeEngine(&pool, *counts.back());
            engine->work = [&items, job] { return items.work(1 + job % 4); };
            engine->mayStartFilter = [&items] { return items.anyLeft(); };

            if (takePart) {
                engine->acquireBarrierSemaphore();
                engine->startThread();
                engine->run();
                engine->barrier.wait();
            } else if (engine->startThread()) {
                engine->barrier.wait();
            } else {
                ++singleThreaded;
                engine->startSingleThreaded();
            }
            const int count = engine->barrier.currentCount();
            delete engine;

            ASSERT_EQ(count, 0) << "job " << job;
            ASSERT_TRUE(items.eachDoneOnce()) << "job " << job;
            ASSERT_EQ(counts.back()->onLastThreadExit.load(), 0) << "job " << job;
        }
        pool.waitForDone();
        for (int job = 0; job < jobs; ++job) {
            const HookCounts& c = *counts[static_cast<std::size_t>(job)];
            ASSERT_EQ(c.runsEnded.load(), c.runsBegun.load()) << "job " << job;
        }
        EXPECT_LT(singleThreaded, jobs);
    }
}
