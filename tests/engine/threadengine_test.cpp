// The engine object on the calling thread: its defaults, the forwarding to a
// future interface, startSingleThreaded() and the routing of exceptions.
#include <concurrent/threadengine>

#include "engine/enginetestsupport.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using EngineTest::MarkedError;
using EngineTest::staysTrue;
using TrelmConcurrent::Finished;
using TrelmConcurrent::ThreadEngineBase;
using TrelmConcurrent::Throttle;
using TrelmConcurrent::WorkResult;

namespace {

// The base class with only the pure hook supplied, and its protected parts
// opened up for inspection.
class BareEngine : public ThreadEngineBase
{
public:
    using ThreadEngineBase::ThreadEngineBase;

    using ThreadEngineBase::barrier;
    using ThreadEngineBase::exceptionMutex;
    using ThreadEngineBase::exceptionStore;
    using ThreadEngineBase::future;
    using ThreadEngineBase::mayStartThread;
    using ThreadEngineBase::pool;
    using ThreadEngineBase::threadWork;
    using ThreadEngineBase::throttleRequested;

protected:
    void onLastThreadExit() override {}
};

// Writes down every hook call of startSingleThreaded(); `thrower` names the
// hook (and, for threadWork, the call) that throws `raise`.
class RecordingEngine : public ThreadEngineBase
{
public:
    // The results are handed out in order: call n of threadWork() returns results[n - 1]. Passing
    // nullptr as the pool limits this class to tests that run on the calling thread.
    explicit RecordingEngine(std::vector<WorkResult> results)
        : ThreadEngineBase(nullptr), m_results(std::move(results))
    {
    }

    using ThreadEngineBase::barrier;
    using ThreadEngineBase::future;

    // One label per hook call, in call order. A hook that throws is listed too, because its label
    // is added before the exception is raised.
    std::vector<std::string> calls;
    std::vector<int> countsSeen; // the barrier's count in every threadWork()
    // Has to equal a recorded label exactly, including the "#n" for threadWork. Set `raise` along
    // with it, since calling an empty std::function throws std::bad_function_call instead of the
    // intended exception.
    std::string thrower;         // "prepare", "threadWork#2", "conclude", ...
    std::function<void()> raise;

protected:
    void prepare() override { record("prepare"); }
    void conclude() override { record("conclude"); }
    WorkResult threadWork() override
    {
        // Counts from 1, so the first call is labelled "threadWork#1" and reads m_results[0].
        const std::size_t call = static_cast<std::size_t>(++m_workCalls);
        // Taken before record(), which may throw, so that a throwing call leaves its count behind
        // as well.
        countsSeen.push_back(barrier.currentCount());
        record("threadWork#" + std::to_string(call));
        // Once the list is used up the answer is Finished. That keeps the index in range and lets
        // a loop that repeats until Finished come to an end.
        return call <= m_results.size() ? m_results[call - 1] : Finished;
    }
    // Recorded so that a call to it would show up in `calls`. The expected lists of the
    // startSingleThreaded() tests do not contain it.
    void onLastThreadExit() override { record("onLastThreadExit"); }

private:
    void record(const std::string& call)
    {
        calls.push_back(call);
        if (call == thrower)
            raise();
    }

    std::vector<WorkResult> m_results;
    int m_workCalls = 0;
};

} // namespace

TEST(ThreadEngine, AFreshEngineBehavesAsIfNoFutureInterfaceWereAttached)
{
    TrelmThreadPool pool(1);
    // Declared after the pool and therefore destroyed before it, so the engine's pool pointer
    // stays valid for the engine's whole life.
    BareEngine engine(&pool);

    EXPECT_FALSE(engine.autoDelete()) << "the pool must never delete an engine";
    EXPECT_EQ(engine.future, nullptr);
    EXPECT_EQ(engine.pool, &pool);
    EXPECT_EQ(engine.barrier.currentCount(), 0);
    EXPECT_FALSE(engine.exceptionStore.hasException());

    // The forwarding operations do nothing; calling them must be safe.
    engine.setProgressRange(0, 10);
    engine.setProgressValue(5);
    engine.waitForResume();
    engine.reportIfSuspensionDone();

    EXPECT_FALSE(engine.isProgressReportingEnabled());
    EXPECT_FALSE(engine.isCanceled());
    EXPECT_FALSE(engine.throttleRequested());
    EXPECT_TRUE(engine.mayStartThread());
    EXPECT_EQ(engine.threadWork(), Finished);
}

TEST(ThreadEngine, TheDefaultMayStartThreadFollowsAnOverriddenThrottleRequested)
{
    class AlwaysThrottled : public BareEngine
    {
    public:
        using BareEngine::BareEngine;

    protected:
        // Only this hook is replaced; mayStartThread() is still the base version. A false result
        // below therefore shows that the default asks the virtual throttleRequested() and negates
        // the answer, rather than looking at the future interface, which is not attached here.
        bool throttleRequested() override { return true; }
    };

    AlwaysThrottled engine(nullptr);
    EXPECT_FALSE(engine.mayStartThread());
}

// Each row puts the attached future interface into one state and lists what
// the engine reports in it, and the state after reportIfSuspensionDone().
TEST(ThreadEngine, ForwardsCancellationAndSuspensionToTheFutureInterface)
{
    struct Row
    {
        const char* name;
        std::function<void(TrelmFutureInterfaceBase&)> setUp;
        bool canceled;
        bool throttle;
        bool suspendingAfterReport;
        bool suspendedAfterReport;
    };
    const Row rows[] = {
        {"running", [](auto&) {}, false, false, false, false},
        {"suspending", [](auto& f) { f.suspend(); }, false, true, false, true},
        {"suspended, no longer suspending",
         [](auto& f) {
             // The suspension is already reported when the engine sees it, so isSuspending() is
             // false and reportIfSuspensionDone() has nothing left to change. Throttling is still
             // expected: it covers both the suspending and the suspended state.
             f.suspend();
             f.reportSuspended();
         },
         false, true, false, true},
        {"resumed",
         [](auto& f) {
             // Goes through the complete cycle, to check that resume() also ends a suspension that
             // was already reported as done.
             f.suspend();
             f.reportSuspended();
             f.resume();
         },
         false, false, false, false},
        {"cancelled", [](auto& f) { f.cancel(); }, true, false, false, false},
        {"cancelled while suspending",
         [](auto& f) {
             // Cancelling overrides the pending suspension: the row expects no throttling, and a
             // later report must not turn the cancelled future into a suspended one.
             f.suspend();
             f.cancel();
         },
         true, false, false, false},
    };

    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TrelmFutureInterfaceBase future;
        // Done for every row before its own setup, so each state is reached from a started future.
        future.reportStarted();
        row.setUp(future);
        BareEngine engine(nullptr);
        // The engine gets the address of a local object, so it must not delete it. The future is
        // declared first and so outlives the engine.
        engine.future = &future;

        EXPECT_TRUE(engine.isProgressReportingEnabled());
        EXPECT_EQ(engine.isCanceled(), row.canceled);
        EXPECT_EQ(engine.throttleRequested(), row.throttle);
        // Follows throttling alone, not cancellation. In the "cancelled" row isCanceled() is true
        // and throttleRequested() is false, so mayStartThread() is still expected to be true.
        EXPECT_EQ(engine.mayStartThread(), !row.throttle);

        // Completes a suspension that is under way and leaves other states alone. In the
        // "suspending" row isSuspending() goes from true to false and isSuspended() becomes true.
        engine.reportIfSuspensionDone();
        EXPECT_EQ(future.isSuspending(), row.suspendingAfterReport);
        EXPECT_EQ(future.isSuspended(), row.suspendedAfterReport);
        // Reporting again changes nothing more.
        engine.reportIfSuspensionDone();
        EXPECT_EQ(future.isSuspending(), row.suspendingAfterReport);
        EXPECT_EQ(future.isSuspended(), row.suspendedAfterReport);
        EXPECT_FALSE(future.isFinished());
    }
}

TEST(ThreadEngine, ForwardsProgressToTheFutureInterface)
{
    TrelmFutureInterfaceBase future;
    BareEngine engine(nullptr);
    engine.future = &future;

    // Setting the range also moves the value to the minimum: it reads 2 below before any
    // setProgressValue() call.
    engine.setProgressRange(2, 9);
    EXPECT_EQ(future.progressMinimum(), 2);
    EXPECT_EQ(future.progressMaximum(), 9);
    EXPECT_EQ(future.progressValue(), 2);
    engine.setProgressValue(5);
    EXPECT_EQ(future.progressValue(), 5);
}

TEST(ThreadEngine, WaitForResumeBlocksWhileTheFutureInterfaceIsSuspended)
{
    TrelmFutureInterfaceBase future;
    future.reportStarted();
    future.suspend();
    future.reportSuspended();
    BareEngine engine(nullptr);
    engine.future = &future;

    // Written by the waiter while this thread polls it, hence atomic. It is set only after
    // waitForResume() has returned, so false means the waiter has not got past the call.
    std::atomic<bool> resumed{false};
    std::thread waiter([&] {
        engine.waitForResume();
        resumed.store(true);
    });
    // EXPECT rather than ASSERT: a fatal failure would return from the test with `waiter` still
    // joinable, and destroying a joinable std::thread terminates the program.
    EXPECT_TRUE(staysTrue([&] { return !resumed.load(); }))
        << "waitForResume() returned while the future was suspended";
    // Has to come before join(), which would otherwise wait for a thread that is itself waiting to
    // be resumed.
    future.resume();
    waiter.join();
    EXPECT_TRUE(resumed.load());
}

// The calling thread runs the hooks itself: no cancellation check, no
// throttling, no barrier and no pool (the engine has none), whatever the
// attached future interface says.
TEST(ThreadEngine, StartSingleThreadedCallsTheHooksInOrder)
{
    struct Row
    {
        const char* name;
        std::function<void(TrelmFutureInterfaceBase&)> setUp; // null: no future
    };
    const Row rows[] = {
        {"no future interface", nullptr},
        {"running future", [](auto& f) { f.reportStarted(); }},
        {"cancelled future",
         [](auto& f) {
             f.reportStarted();
             f.cancel();
         }},
        {"suspending future",
         [](auto& f) {
             f.reportStarted();
             f.suspend();
         }},
    };
    // Throttle does not end the loop here; threadWork() is simply called again until it returns
    // Finished. The results {Throttle, Throttle, Finished} thus give three calls, followed by
    // conclude().
    const std::vector<std::string> expected = {"prepare", "threadWork#1", "threadWork#2",
                                               "threadWork#3", "conclude"};

    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TrelmFutureInterfaceBase future;
        RecordingEngine engine({Throttle, Throttle, Finished});
        // An empty std::function tests as false, so the first row leaves engine.future null even
        // though a future object exists.
        if (row.setUp) {
            row.setUp(future);
            engine.future = &future;
        }
        engine.startSingleThreaded();
        EXPECT_EQ(engine.calls, expected);
        // One zero per threadWork() call: the calling thread does not count itself in the barrier
        // while it works.
        EXPECT_EQ(engine.countsSeen, (std::vector<int>{0, 0, 0}));
        EXPECT_EQ(engine.barrier.currentCount(), 0);
    }
}

TEST(ThreadEngine, StartSingleThreadedPassesHookExceptionsThroughUnchanged)
{
    struct Row
    {
        const char* thrower;
        std::vector<std::string> calls; // up to and including the thrower
    };
    // An exception ends the run at once. When threadWork#2 throws, neither threadWork#3 nor
    // conclude() follows, so conclude() cannot be relied on for cleanup after a failure.
    const Row rows[] = {
        {"prepare", {"prepare"}},
        {"threadWork#1", {"prepare", "threadWork#1"}},
        {"threadWork#2", {"prepare", "threadWork#1", "threadWork#2"}},
        {"conclude", {"prepare", "threadWork#1", "threadWork#2", "threadWork#3", "conclude"}},
    };

    for (const Row& row : rows) {
        SCOPED_TRACE(row.thrower);
        {
            RecordingEngine engine({Throttle, Throttle, Finished});
            engine.thrower = row.thrower;
            engine.raise = [] { throw MarkedError(42); };
            try {
                engine.startSingleThreaded();
                // ADD_FAILURE() records the failure and carries on, so the call list below is
                // still compared; FAIL() would leave the whole test.
                ADD_FAILURE() << "nothing was thrown";
            } catch (const MarkedError& error) {
                EXPECT_EQ(error.id(), 42);
            }
            EXPECT_EQ(engine.calls, row.calls);
        }
        {
            // Not wrapped in a TrelmUnhandledException: that is for the pool.
            RecordingEngine engine({Throttle, Throttle, Finished});
            engine.thrower = row.thrower;
            engine.raise = [] { throw std::runtime_error("out of paper"); };
            try {
                engine.startSingleThreaded();
                ADD_FAILURE() << "nothing was thrown";
            } catch (const std::runtime_error& error) {
                EXPECT_STREQ(error.what(), "out of paper");
            }
            EXPECT_EQ(engine.calls, row.calls);
        }
    }
}

TEST(ThreadEngine, WithoutAFutureInterfaceOnlyTheFirstExceptionIsKept)
{
    std::atomic<int> clones{0};
    BareEngine engine(nullptr);
    engine.handleException(MarkedError(1, &clones));
    engine.handleException(MarkedError(2, &clones));
    // Carries no clone counter, so the count below cannot reveal it. If it replaced the first
    // exception, the dynamic_cast would yield null instead.
    engine.handleException(
        TrelmUnhandledException(std::make_exception_ptr(std::runtime_error("late"))));

    // The exceptions passed in were temporaries, so this points at the store's own clone. The cast
    // also checks that cloning preserved the derived type.
    const auto* kept = dynamic_cast<const MarkedError*>(engine.exceptionStore.exception());
    ASSERT_NE(kept, nullptr);
    EXPECT_EQ(kept->id(), 1);
    EXPECT_EQ(clones.load(), 1) << "later exceptions must be dropped, not stored";
}

// Three workers report at once while the test holds the mutex, so that all
// three contend for it. The store clones only the exception it keeps, so the
// clone counts tell which one took the mutex first: exactly one is cloned,
// and it is the one kept.
TEST(ThreadEngine, WithoutAFutureInterfaceTheFirstOfConcurrentExceptionsWins)
{
    // Which worker gets the mutex first is up to the scheduler, so the race is repeated with a
    // fresh engine each round.
    const int rounds = EngineTest::scaled(300);
    for (int round = 0; round < rounds; ++round) {
        BareEngine engine(nullptr);
        std::array<std::atomic<int>, 3> clones{};
        std::atomic<int> ready{0};
        std::vector<std::thread> workers;

        engine.exceptionMutex.lock();
        for (int id = 0; id < 3; ++id) {
            // `id` is captured by value because the loop goes on changing it while the workers
            // start. The other captures are references, valid because the workers are joined
            // before the round ends.
            workers.emplace_back([&, id] {
                ready.fetch_add(1);
                engine.handleException(MarkedError(id, &clones[static_cast<std::size_t>(id)]));
            });
        }
        EngineTest::waitUntil([&] { return ready.load() == 3; });
        // Gives the workers a chance to move from the counter to the mutex. The checks do not
        // depend on it, as they hold for any order of arrival.
        std::this_thread::yield();
        // Must precede the joins, since the workers cannot finish handleException() while this
        // thread holds the mutex.
        engine.exceptionMutex.unlock();
        for (auto& worker : workers)
            worker.join();

        const auto* kept = dynamic_cast<const MarkedError*>(engine.exceptionStore.exception());
        ASSERT_NE(kept, nullptr) << "round " << round;
        ASSERT_GE(kept->id(), 0);
        ASSERT_LT(kept->id(), 3);
        // If exception 1 was kept, for example, the three counts must be 0, 1 and 0.
        for (int id = 0; id < 3; ++id)
            ASSERT_EQ(clones[static_cast<std::size_t>(id)].load(), id == kept->id() ? 1 : 0)
                << "round " << round << ", exception " << id;
    }
}

TEST(ThreadEngine, WithAFutureInterfaceEveryExceptionGoesToIt)
{
    // Reads the kept id by having the future rethrow its exception. It returns -1, which no
    // exception here uses as an id, when nothing is thrown; an exception of another type escapes
    // and fails the test.
    auto keptId = [](TrelmFutureInterfaceBase& future) {
        try {
            future.throwPossibleException();
        } catch (const MarkedError& error) {
            return error.id();
        }
        return -1;
    };

    TrelmFutureInterfaceBase first;
    TrelmFutureInterfaceBase second;
    first.reportStarted();
    second.reportStarted();
    BareEngine engine(nullptr);

    engine.future = &first;
    engine.handleException(MarkedError(1));
    EXPECT_EQ(keptId(first), 1);
    EXPECT_TRUE(first.isCanceled()) << "an exception cancels the rest of the job";

    // The engine itself remembers nothing: the next exception is forwarded
    // too, and the future interface decides what to keep.
    engine.future = &second;
    engine.handleException(MarkedError(2));
    EXPECT_EQ(keptId(second), 2);
    engine.future = &first;
    engine.handleException(MarkedError(3));
    // Still 1: the first future already held an exception, so number 3 was dropped. It also shows
    // that the rethrow in the earlier keptId(first) did not remove the stored exception.
    EXPECT_EQ(keptId(first), 1);

    EXPECT_FALSE(engine.exceptionStore.hasException());
}

TEST(ThreadEngine, WithAFutureInterfaceConcurrentExceptionsAllReachIt)
{
    const int rounds = EngineTest::scaled(300);
    for (int round = 0; round < rounds; ++round) {
        TrelmFutureInterfaceBase future;
        future.reportStarted();
        BareEngine engine(nullptr);
        engine.future = &future;
        // One counter shared by all three exceptions, because only the total matters here: one
        // clone means the other two were dropped without being copied.
        std::atomic<int> clones{0};
        std::atomic<int> ready{0};

        std::vector<std::thread> workers;
        for (int id = 0; id < 3; ++id) {
            workers.emplace_back([&, id] {
                ready.fetch_add(1);
                // Each worker waits until all three have arrived, so that the handleException()
                // calls start close together.
                EngineTest::waitUntil([&] { return ready.load() == 3; });
                engine.handleException(MarkedError(id, &clones));
            });
        }
        for (auto& worker : workers)
            worker.join();

        ASSERT_TRUE(future.hasException()) << "round " << round;
        ASSERT_TRUE(future.isCanceled());
        ASSERT_EQ(clones.load(), 1) << "the future interface keeps one exception";
        ASSERT_FALSE(engine.exceptionStore.hasException());
        try {
            future.throwPossibleException();
            FAIL() << "the kept exception was not rethrown";
        } catch (const MarkedError& error) {
            // Any of the three may have come first, so only the range of the id is checked.
            ASSERT_GE(error.id(), 0);
            ASSERT_LT(error.id(), 3);
        }
    }
}
