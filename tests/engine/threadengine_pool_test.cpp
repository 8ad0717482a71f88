// The engine on a thread pool: starting workers, recruiting, throttling,
// cancellation, exceptions, the end of a job, the two ways an owner waits
// for that end, and taking back recruits that have not begun.
#include <concurrent/threadengine>

#include "engine/enginetestsupport.h"
#include "testnames.h"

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

// ---- withdrawUnstartedThreads() ----------------------------------------------

namespace {

// Who takes the unstarted recruits back.
enum class Withdrawer : std::uint8_t {
    RegisteredOwner,   // takes part, finds the work gone, withdraws, then threadExit()s
    UnregisteredOwner, // starts the workers, has left when it withdraws, then waits
    Workers,           // every worker, once it finds the work gone
    Outsider,          // another thread; the owner joins it before deleting the engine
};

struct WithdrawCase
{
    const char* name;
    Withdrawer who;
    int workers; // started by the owner
    bool withFuture;
    bool slowWorkers; // a worker that has begun dawdles before its body
    bool recruiting;  // workers recruit more, up to a budget of 6 per job
};

void PrintTo(const WithdrawCase& c, std::ostream* out)
{
    const char* who = "?";
    switch (c.who) {
    case Withdrawer::RegisteredOwner: who = "the registered owner"; break;
    case Withdrawer::UnregisteredOwner: who = "the unregistered owner"; break;
    case Withdrawer::Workers: who = "the workers"; break;
    case Withdrawer::Outsider: who = "an outsider"; break;
    }
    *out << c.name << " {workers " << c.workers << ", withdrawn by " << who
         << (c.withFuture ? ", with a future interface" : "") << (c.slowWorkers ? ", slow" : "")
         << (c.recruiting ? ", recruiting" : "") << "}";
}

// One job's starts and withdrawals, kept outside the engine: workers may
// still count the end of their run() after the owner deleted it.
struct WithdrawLog
{
    HookCounts counts;
    std::atomic<int> started{0};
    std::atomic<int> withdrawn{0};
    std::atomic<int> recruitsLeft{6};
    // A participant saw no participant left right after its own withdrawal.
    std::atomic<bool> participantSawZero{false};
    std::atomic<bool> lastExitOnOwnerThread{false};
};

// Runs one job of `c` on `pool` and checks what can be checked at its end;
// the counts that late workers still change are checked by the caller once
// the pool is done. The owner deletes the engine the moment its wait
// returns.
void runWithdrawingJob(const WithdrawCase& c, TrelmThreadPool& pool, WithdrawLog& log, int round)
{
    const bool participantsWithdraw =
        c.who == Withdrawer::RegisteredOwner || c.who == Withdrawer::Workers;
    // The work is there for the participants that look for it; the other
    // withdrawers know without looking that there is none.
    Items items(participantsWithdraw ? 48 : 0);
    TrelmFutureInterfaceBase future;
    future.reportStarted();
    auto* engine = new ProbeEngine(&pool, log.counts);
    if (c.withFuture)
        engine->future = &future;
    const std::thread::id owner = std::this_thread::get_id();
    engine->mayStartFilter = [] { return false; }; // recruiting is counted below
    engine->lastExit = [&log, owner] {
        log.lastExitOnOwnerThread.store(std::this_thread::get_id() == owner);
    };
    if (c.slowWorkers)
        engine->beforeRun = [] { std::this_thread::sleep_for(std::chrono::microseconds(100)); };
    engine->work = [&c, &log, &items, engine] {
        if (c.recruiting) {
            for (int i = 0; i < 2 && log.recruitsLeft.fetch_sub(1) > 0; ++i)
                log.started.fetch_add(engine->startThread() ? 1 : 0);
        }
        const WorkResult result = items.work(0);
        if (c.who == Withdrawer::Workers) {
            log.withdrawn.fetch_add(engine->withdrawUnstartedThreads());
            // This worker is still registered: the count cannot have hit 0
            // (its sign only says whether the owner waits).
            if (engine->barrier.currentCount() == 0)
                log.participantSawZero.store(true);
        }
        return result;
    };

    // An owner that starts more than one worker stays registered until it has
    // started them all: otherwise the first could finish, and end the job,
    // before the second starts. Only the one that takes part stays longer.
    const bool ownerRegisters = c.who == Withdrawer::RegisteredOwner || c.workers > 1;
    if (ownerRegisters)
        engine->acquireBarrierSemaphore();
    for (int i = 0; i < c.workers; ++i)
        log.started.fetch_add(engine->startThread() ? 1 : 0);
    if (ownerRegisters && c.who != Withdrawer::RegisteredOwner)
        engine->threadExit(); // may end the job: the engine is still the owner's to delete

    std::thread outsider;
    switch (c.who) {
    case Withdrawer::RegisteredOwner:
        while (items.work(0) != Finished) {
        }
        log.withdrawn.fetch_add(engine->withdrawUnstartedThreads());
        // The owner is still registered, and nobody waits yet.
        if (engine->barrier.currentCount() < 1)
            log.participantSawZero.store(true);
        EXPECT_EQ(log.counts.onLastThreadExit.load(), 0) << "round " << round;
        engine->threadExit();
        break;
    case Withdrawer::UnregisteredOwner:
        log.withdrawn.fetch_add(engine->withdrawUnstartedThreads());
        break;
    case Withdrawer::Outsider:
        outsider = std::thread(
            [&log, engine] { log.withdrawn.fetch_add(engine->withdrawUnstartedThreads()); });
        break;
    case Withdrawer::Workers: break;
    }

    if (c.withFuture)
        future.waitForFinished();
    else
        engine->barrier.wait();
    if (outsider.joinable())
        outsider.join(); // it may still be using the engine
    const int count = engine->barrier.currentCount();
    delete engine;

    EXPECT_EQ(count, 0) << "round " << round;
    EXPECT_EQ(log.counts.onLastThreadExit.load(), c.withFuture ? 1 : 0) << "round " << round;
    if (c.withFuture) {
        EXPECT_EQ(log.counts.countAtLastExit.load(), 0) << "round " << round;
    }
    if (participantsWithdraw) {
        EXPECT_TRUE(items.eachDoneOnce()) << "round " << round;
        EXPECT_FALSE(log.participantSawZero.load())
            << "round " << round << ": a participant's withdrawal ended the job";
    }
}

class ThreadEngineWithdraw : public ::testing::TestWithParam<WithdrawCase>
{
};

} // namespace

// A job whose recruits are taken back before they begin still ends exactly
// once: every registration leaves once, through the worker's exit or through
// the withdrawal (runs + withdrawals == starts), the barrier is at 0 when the
// owner's wait returns, onLastThreadExit() runs once with a future interface
// and never without, and nothing touches the engine after the wait (the
// owner deletes it at once; the sanitizer builds catch a late access). Half
// the rounds begin after a pause long enough for the pool's threads to fall
// asleep, so that waking them is slow and withdrawals win; in the others the
// threads are still spinning and take their starts at once.
TEST_P(ThreadEngineWithdraw, EveryRegistrationLeavesExactlyOnce)
{
    const WithdrawCase c = GetParam();
    TrelmThreadPool pool(8);
    const int rounds = scaled(40);
    std::vector<std::unique_ptr<WithdrawLog>> logs;
    for (int round = 0; round < rounds; ++round) {
        if (round % 2 == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(6));
        logs.push_back(std::make_unique<WithdrawLog>());
        runWithdrawingJob(c, pool, *logs.back(), round);
        if (HasFailure())
            break;
    }
    ASSERT_TRUE(pool.waitForDone(60'000));

    int withdrawn = 0;
    for (std::size_t round = 0; round < logs.size(); ++round) {
        const WithdrawLog& log = *logs[round];
        EXPECT_EQ(log.counts.runsBegun.load() + log.withdrawn.load(), log.started.load())
            << "round " << round << ": " << log.counts.runsBegun.load() << " runs, "
            << log.withdrawn.load() << " withdrawn";
        EXPECT_EQ(log.counts.runsEnded.load(), log.counts.runsBegun.load()) << "round " << round;
        EXPECT_EQ(log.counts.onLastThreadExit.load(), c.withFuture ? 1 : 0)
            << "round " << round << " ended again";
        withdrawn += log.withdrawn.load();
    }
    // Not asserted: whether a start is withdrawn depends on the scheduler.
    RecordProperty("withdrawn", withdrawn);
}

// A table reads best one row per line.
// clang-format off
INSTANTIATE_TEST_SUITE_P(Jobs, ThreadEngineWithdraw, ::testing::Values(
    WithdrawCase{"RegisteredOwner_1", Withdrawer::RegisteredOwner, 1, false, false, false},
    WithdrawCase{"RegisteredOwner_6_Future", Withdrawer::RegisteredOwner, 6, true, false, false},
    WithdrawCase{"RegisteredOwner_6_Slow", Withdrawer::RegisteredOwner, 6, false, true, false},
    WithdrawCase{"UnregisteredOwner_1_Future", Withdrawer::UnregisteredOwner, 1, true, false, false},
    WithdrawCase{"UnregisteredOwner_6", Withdrawer::UnregisteredOwner, 6, false, false, false},
    WithdrawCase{"UnregisteredOwner_6_Slow_Future", Withdrawer::UnregisteredOwner, 6, true, true, false},
    WithdrawCase{"Workers_4_Recruiting", Withdrawer::Workers, 4, false, false, true},
    WithdrawCase{"Workers_2_Recruiting_Future", Withdrawer::Workers, 2, true, false, true},
    WithdrawCase{"Workers_3_Slow_Recruiting", Withdrawer::Workers, 3, false, true, true},
    WithdrawCase{"Outsider_3", Withdrawer::Outsider, 3, false, false, false},
    WithdrawCase{"Outsider_3_Future", Withdrawer::Outsider, 3, true, false, true}),
    TrelmTest::ByName());
// clang-format on

// The owner, not registered, starts one worker on a pool whose thread is
// asleep and takes it back at once. When the withdrawal wins, it is the job's
// last unregistration: it must call onLastThreadExit() itself, on the
// owner's thread, exactly once, and the owner may delete the engine as soon
// as the future reports the end. The rounds go on until that has happened
// (waking a sleeping thread is slow enough that it happens within the first
// few); in every round the job ends exactly once, whoever ended it.
TEST(ThreadEnginePool, ANonParticipantsWithdrawalThatEndsTheJobCallsOnLastThreadExit)
{
    TrelmThreadPool pool(1);
    std::vector<std::unique_ptr<WithdrawLog>> logs;
    int endedByWithdrawal = 0;
    for (int round = 0; round < 200 && endedByWithdrawal == 0; ++round) {
        ASSERT_TRUE(pool.waitForDone(60'000));
        std::this_thread::sleep_for(std::chrono::milliseconds(6));
        logs.push_back(std::make_unique<WithdrawLog>());
        WithdrawLog& log = *logs.back();
        TrelmFutureInterfaceBase future;
        future.reportStarted();
        auto* engine = new ProbeEngine(&pool, log.counts);
        engine->future = &future;
        const std::thread::id owner = std::this_thread::get_id();
        engine->lastExit = [&log, owner] {
            log.lastExitOnOwnerThread.store(std::this_thread::get_id() == owner);
        };
        ASSERT_TRUE(engine->startThread()) << "round " << round;
        const int withdrawn = engine->withdrawUnstartedThreads();
        ASSERT_TRUE(withdrawn == 0 || withdrawn == 1) << "round " << round << ": " << withdrawn;
        log.started.store(1);
        log.withdrawn.store(withdrawn);
        if (withdrawn == 1) {
            // Nothing else was registered: the job ended inside the call.
            ASSERT_TRUE(future.isFinished()) << "round " << round;
            ASSERT_EQ(log.counts.onLastThreadExit.load(), 1) << "round " << round;
            ASSERT_TRUE(log.lastExitOnOwnerThread.load()) << "round " << round;
            ++endedByWithdrawal;
        }
        future.waitForFinished();
        delete engine;
        ASSERT_EQ(log.counts.onLastThreadExit.load(), 1) << "round " << round;
    }
    ASSERT_TRUE(pool.waitForDone(60'000));
    for (std::size_t round = 0; round < logs.size(); ++round) {
        const WithdrawLog& log = *logs[round];
        EXPECT_EQ(log.counts.runsBegun.load() + log.withdrawn.load(), 1) << "round " << round;
        EXPECT_EQ(log.counts.onLastThreadExit.load(), 1) << "round " << round;
    }
    EXPECT_GT(endedByWithdrawal, 0) << "no withdrawal won in " << logs.size() << " rounds";
}
