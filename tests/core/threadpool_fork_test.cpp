// fork() with pools in every state: the child's pools have no threads of the
// parent's, run what the child gives them on threads of their own, and let
// the child exit. Each case forks a child that checks the pools, does one
// kind of work, and exits through std::exit() (which shuts the default pool
// down); an alarm turns a hang in the child into a failure.
#include <concurrent/algorithms>
#include <core/runnable>
#include <core/threadpool>

#include "childprocess.h"
#include "testnames.h"
#include "testsync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <thread>

#include <sys/wait.h>
#include <unistd.h>

// LeakSanitizer's check at the exit of a child forked from a process with
// threads may wait for ever for threads that it counted in the parent (it
// did in about one child in ten). The children's exits are what these tests
// check, so the leak check is left to the other tests.
extern "C" const char* __asan_default_options(); // NOLINT(bugprone-reserved-identifier)
extern "C" __attribute__((visibility("default"), used)) const char*
__asan_default_options() // NOLINT(bugprone-reserved-identifier)
{
    return "detect_leaks=0";
}

namespace {

using namespace std::chrono_literals;
namespace TC = TrelmConcurrent;

using TrelmTest::ChildAlarmSeconds;
using TrelmTest::childCheck;
// How long a wait may take before a check calls it a hang.
constexpr int GuardMs = 20000;

// Runs `child` in a child process and expects it to return and exit
// normally, with status 0, through std::exit().
template <class Child>
void expectCleanChild(Child child)
{
    const pid_t pid = fork();
    ASSERT_GE(pid, 0) << "fork failed";
    if (pid == 0) {
        alarm(ChildAlarmSeconds);
        child();
        std::exit(0); // NOLINT(concurrency-mt-unsafe): the exit is under test
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    TrelmTest::expectCleanExit(status);
}

enum class PoolState {
    Spinning,            // threads just finished work and spin for more
    Asleep,              // threads idle long enough to sleep
    LoopInAnotherThread, // another thread is inside a parallelFor at the fork
    SuspendedJob,        // an asynchronous loop is suspended at the fork
};

enum class ChildWork {
    ParallelFor,
    ParallelReduce,
    ParallelInvoke,
    ParallelForAsync,
    PoolStart,
    ExitOnly,
    ResumeTheSuspendedJob, // only with PoolState::SuspendedJob
};

struct ForkCase
{
    const char* name;
    PoolState state;
    ChildWork work;
};

void PrintTo(const ForkCase& c, std::ostream* out)
{
    *out << c.name;
}

// The parent's side: the default pool and a pool of its own, brought into
// the state of the case, and brought back out of it after the fork.
class ParentPools
{
public:
    explicit ParentPools(PoolState state)
    {
        for (TrelmThreadPool* pool : {TrelmThreadPool::globalInstance(), m_own.get()}) {
            std::atomic<int> ran{0};
            for (int i = 0; i < 64; ++i)
                pool->start([&ran] { ++ran; });
            EXPECT_TRUE(pool->waitForDone(GuardMs));
        }
        switch (state) {
        case PoolState::Spinning: break;
        case PoolState::Asleep:
            std::this_thread::sleep_for(50ms); // an idle thread spins a few milliseconds
            break;
        case PoolState::LoopInAnotherThread:
            m_loop = std::thread([this] {
                TC::parallelFor(0, 1'000'000, [this](int) {
                    ++m_bodies;
                    if (!m_stop)
                        std::this_thread::sleep_for(200us);
                });
            });
            EXPECT_TRUE(TrelmTest::eventually([this] { return m_bodies > 8; }));
            break;
        case PoolState::SuspendedJob:
            m_job.emplace(TC::parallelForAsync(0, 4000, [this](int) {
                ++m_bodies;
                std::this_thread::sleep_for(20us);
            }));
            EXPECT_TRUE(TrelmTest::eventually([this] { return m_bodies > 8; }));
            m_job->suspend();
            EXPECT_TRUE(TrelmTest::eventually([this] { return m_job->isSuspended(); }));
            break;
        }
    }
    ParentPools(const ParentPools&) = delete;
    ParentPools& operator=(const ParentPools&) = delete;
    ~ParentPools()
    {
        m_stop = true;
        if (m_loop.joinable())
            m_loop.join();
        if (m_job) {
            m_job->resume();
            m_job->waitForFinished();
        }
    }

    TrelmThreadPool* own() const { return m_own.get(); }
    std::optional<TC::ParallelHandle<void>>& job() { return m_job; }
    int bodies() const { return m_bodies; }

private:
    std::unique_ptr<TrelmThreadPool> m_own = std::make_unique<TrelmThreadPool>(4);
    std::atomic<int> m_bodies{0};
    std::atomic<bool> m_stop{false};
    std::thread m_loop;
    std::optional<TC::ParallelHandle<void>> m_job;
};

std::int64_t sumBelow(std::int64_t n)
{
    return n * (n - 1) / 2;
}

// The child's side: what it finds, and the work of the case on both pools.
void childWork(ParentPools& parent, ChildWork work)
{
    TrelmThreadPool* const global = TrelmThreadPool::globalInstance();
    childCheck(global != nullptr, "no default pool in the child");
    for (TrelmThreadPool* pool : {global, parent.own()}) {
        childCheck(pool->activeThreadCount() == 0, "the parent's busy threads are counted");
        childCheck(pool->idleThreadCount() == 0, "the parent's idle threads are counted");
        childCheck(pool->waitForDone(0), "waitForDone() waits for the parent's work");
    }
    constexpr std::int64_t N = 20'000;
    for (TrelmThreadPool* pool : {global, parent.own()}) {
        const TC::ParallelOptions options{.pool = pool};
        switch (work) {
        case ChildWork::ParallelFor: {
            std::atomic<std::int64_t> sum{0};
            TC::parallelFor(
                std::int64_t{0}, N, [&](std::int64_t i) { sum += i; }, options);
            childCheck(sum == sumBelow(N), "parallelFor missed indices");
            break;
        }
        case ChildWork::ParallelReduce: {
            const std::int64_t sum = TC::parallelReduce(
                std::int64_t{0}, N, std::int64_t{0}, [](std::int64_t i) { return i; },
                [](std::int64_t a, std::int64_t b) { return a + b; }, options);
            childCheck(sum == sumBelow(N), "parallelReduce gave a wrong sum");
            break;
        }
        case ChildWork::ParallelInvoke: {
            std::atomic<int> calls{0};
            TC::parallelInvoke(
                *pool, [&] { ++calls; }, [&] { ++calls; }, [&] { ++calls; });
            childCheck(calls == 3, "parallelInvoke missed a function");
            break;
        }
        case ChildWork::ParallelForAsync: {
            std::atomic<std::int64_t> sum{0};
            auto handle = TC::parallelForAsync(
                std::int64_t{0}, N, [&](std::int64_t i) { sum += i; }, options);
            handle.waitForFinished();
            childCheck(handle.isFinished() && sum == sumBelow(N),
                       "parallelForAsync did not finish its indices");
            break;
        }
        case ChildWork::PoolStart: {
            // More than one thread's worth, so that the pool makes several.
            std::atomic<int> ran{0};
            for (int i = 0; i < 32; ++i) {
                pool->start([&ran] {
                    std::this_thread::sleep_for(100us);
                    ++ran;
                });
            }
            childCheck(pool->waitForDone(GuardMs), "waitForDone() timed out");
            childCheck(ran == 32, "start() lost a runnable");
            childCheck(pool->idleThreadCount() >= 1, "the child's threads did not go idle");
            break;
        }
        case ChildWork::ExitOnly: break;
        case ChildWork::ResumeTheSuspendedJob:
            if (pool != global)
                break;
            childCheck(parent.job().has_value(), "no suspended job");
            parent.job()->resume();
            parent.job()->waitForFinished();
            childCheck(parent.bodies() == 4000, "the resumed job missed indices in the child");
            break;
        }
    }
}

using TrelmTest::AddressSanitizer;
using TrelmTest::ThreadSanitizer;

// ThreadSanitizer does not support threads made after a fork of a process
// with threads: its record of the parent's threads stays in the child, and a
// new thread whose stack a thread of the parent had used is taken for a
// duplicate ("dup thread with used id"), which ends the child. Making such
// threads is what these tests check.
#define SKIP_UNDER_THREAD_SANITIZER()                                                              \
    if (ThreadSanitizer)                                                                           \
    GTEST_SKIP() << "ThreadSanitizer does not support threads made after a fork with threads"

class ThreadPoolFork : public ::testing::TestWithParam<ForkCase>
{
};

TEST_P(ThreadPoolFork, TheChildsPoolsStartWithoutThreadsAndWorkAndExit)
{
    SKIP_UNDER_THREAD_SANITIZER();
    const ForkCase c = GetParam();
    // The allocator of g++ 12's AddressSanitizer does not take its locks
    // around fork(): when a thread of the parent allocates at the fork, the
    // child's first threads wait for ever for the lock it held (seen in the
    // sanitizer's own thread start-up, one child in a few dozen).
    if (AddressSanitizer && c.state == PoolState::LoopInAnotherThread)
        GTEST_SKIP() << "the sanitizer's allocator is not fork-safe while other threads allocate";
    ParentPools parent(c.state);
    // Twice: a second fork finds the parent's pools as the first left them.
    for (int round = 0; round < 2; ++round)
        expectCleanChild([&] { childWork(parent, c.work); });
}

// The pools of a child work in its own children too, and a pool destroyed in
// the child joins only the threads that the child made.
TEST(ThreadPoolForkNested, AGrandchildWorksAndAPoolDiesInTheChild)
{
    SKIP_UNDER_THREAD_SANITIZER();
    ParentPools parent(PoolState::Spinning);
    auto* own = new TrelmThreadPool(3);
    own->start([] {});
    ASSERT_TRUE(own->waitForDone(GuardMs));
    expectCleanChild([&] {
        own->start([] {});
        childCheck(own->waitForDone(GuardMs), "timed out");
        const pid_t grandchild = fork();
        childCheck(grandchild >= 0, "fork in the child failed");
        if (grandchild == 0) {
            std::atomic<int> sum{0};
            TC::parallelFor(0, 1000, [&](int i) { sum += i; });
            childCheck(sum == 999 * 1000 / 2, "the grandchild's loop missed indices");
            std::exit(0); // NOLINT(concurrency-mt-unsafe): the exit is under test
        }
        int status = 0;
        childCheck(waitpid(grandchild, &status, 0) == grandchild, "waitpid");
        childCheck(WIFEXITED(status) && WEXITSTATUS(status) == 0, "the grandchild failed");
        delete own; // joins the child's thread only
    });
    delete own;
}

// Work published in the parent is not the child's: the child's board is
// empty (its threads would otherwise join a job whose participants stayed in
// the parent), unpublishing the parent's number there does nothing, and the
// child's own publications are joined by the child's threads.
TEST(ThreadPoolForkNested, TheParentsPublicationsStayInTheParent)
{
    SKIP_UNDER_THREAD_SANITIZER();
    class Work final : public TrelmOpenWork
    {
    public:
        class Count final : public TrelmRunnable
        {
        public:
            Count() { setAutoDelete(false); }
            void run() override { ++runs; }
            std::atomic<int> runs{0};
        };
        TrelmRunnable* join() noexcept override
        {
            return m_left.fetch_sub(1) > 0 ? &count : nullptr;
        }
        Count count;

    private:
        std::atomic<int> m_left{1 << 30};
    };
    TrelmThreadPool pool(2);
    pool.start([] {});
    ASSERT_TRUE(pool.waitForDone(GuardMs));
    Work parentWork;
    const int number = pool.publish(&parentWork);
    ASSERT_GE(number, 0);
    expectCleanChild([&] {
        const int seen = parentWork.count.runs.load();
        pool.unpublish(number, &parentWork); // no visits to wait for: returns
        pool.start([] {});                   // the child's first thread
        childCheck(pool.waitForDone(GuardMs), "timed out");
        Work childWork;
        const int mine = pool.publish(&childWork);
        childCheck(mine >= 0, "the child's board is full of the parent's work");
        // A thread that has just run something spins, and looks at the board.
        childCheck(TrelmTest::eventually([&] {
                       pool.start([] {});
                       return childWork.count.runs.load() > 0;
                   }),
                   "the child's threads never joined its work");
        pool.unpublish(mine, &childWork);
        // The runnables handed out may still run: keeping them alive is the
        // work's own business, as a job's participants are.
        childCheck(pool.waitForDone(GuardMs), "timed out");
        childCheck(parentWork.count.runs.load() == seen,
                   "a child's thread joined the parent's work");
    });
    pool.unpublish(number, &parentWork);
    ASSERT_TRUE(pool.waitForDone(GuardMs));
}

// fork() inside a runnable: the child's pool has that one thread, at work,
// and makes others on demand; its exit there, on a pool thread, must not wait
// for that thread.
TEST(ThreadPoolForkNested, AForkInsideARunnableLeavesTheChildThatOneThread)
{
    SKIP_UNDER_THREAD_SANITIZER();
    TrelmThreadPool* const global = TrelmThreadPool::globalInstance();
    ASSERT_NE(global, nullptr);
    std::atomic<int> status{-1};
    global->start([&status, global] {
        const pid_t pid = fork();
        if (pid == 0) {
            alarm(ChildAlarmSeconds);
            childCheck(global->activeThreadCount() == 1, "the forking runnable is not counted");
            childCheck(global->idleThreadCount() == 0, "the parent's idle threads are counted");
            std::atomic<int> ran{0};
            for (int i = 0; i < 16; ++i)
                global->start([&ran] { ++ran; });
            // On a pool thread: waits for the others, not for this runnable.
            childCheck(global->waitForDone(GuardMs), "waitForDone() timed out in the child");
            childCheck(ran == 16, "start() lost a runnable in the child");
            std::atomic<int> sum{0};
            TC::parallelFor(0, 1000, [&](int i) { sum += i; });
            childCheck(sum == 999 * 1000 / 2, "the child's loop missed indices");
            std::exit(0); // NOLINT(concurrency-mt-unsafe): the exit is under test
        }
        int got = 0;
        status = pid > 0 && waitpid(pid, &got, 0) == pid ? got : -2;
    });
    ASSERT_TRUE(global->waitForDone(GuardMs));
    ASSERT_GE(status.load(), 0) << "fork or waitpid failed";
    EXPECT_TRUE(WIFEXITED(status.load()) && WEXITSTATUS(status.load()) == 0)
        << "the child failed or hung (status " << status.load() << ")";
}

// A table reads best one row per line.
// clang-format off
INSTANTIATE_TEST_SUITE_P(
    States, ThreadPoolFork,
    ::testing::Values(
        ForkCase{"Spinning_ParallelFor", PoolState::Spinning, ChildWork::ParallelFor},
        ForkCase{"Spinning_ParallelReduce", PoolState::Spinning, ChildWork::ParallelReduce},
        ForkCase{"Spinning_ParallelInvoke", PoolState::Spinning, ChildWork::ParallelInvoke},
        ForkCase{"Spinning_ParallelForAsync", PoolState::Spinning, ChildWork::ParallelForAsync},
        ForkCase{"Spinning_PoolStart", PoolState::Spinning, ChildWork::PoolStart},
        ForkCase{"Spinning_ExitOnly", PoolState::Spinning, ChildWork::ExitOnly},
        ForkCase{"Asleep_ParallelFor", PoolState::Asleep, ChildWork::ParallelFor},
        ForkCase{"Asleep_ParallelReduce", PoolState::Asleep, ChildWork::ParallelReduce},
        ForkCase{"Asleep_ParallelInvoke", PoolState::Asleep, ChildWork::ParallelInvoke},
        ForkCase{"Asleep_ParallelForAsync", PoolState::Asleep, ChildWork::ParallelForAsync},
        ForkCase{"Asleep_PoolStart", PoolState::Asleep, ChildWork::PoolStart},
        ForkCase{"Asleep_ExitOnly", PoolState::Asleep, ChildWork::ExitOnly},
        ForkCase{"LoopInAnotherThread_ParallelFor", PoolState::LoopInAnotherThread, ChildWork::ParallelFor},
        ForkCase{"LoopInAnotherThread_ParallelReduce", PoolState::LoopInAnotherThread, ChildWork::ParallelReduce},
        ForkCase{"LoopInAnotherThread_ParallelInvoke", PoolState::LoopInAnotherThread, ChildWork::ParallelInvoke},
        ForkCase{"LoopInAnotherThread_ParallelForAsync", PoolState::LoopInAnotherThread, ChildWork::ParallelForAsync},
        ForkCase{"LoopInAnotherThread_PoolStart", PoolState::LoopInAnotherThread, ChildWork::PoolStart},
        ForkCase{"LoopInAnotherThread_ExitOnly", PoolState::LoopInAnotherThread, ChildWork::ExitOnly},
        ForkCase{"SuspendedJob_ParallelFor", PoolState::SuspendedJob, ChildWork::ParallelFor},
        ForkCase{"SuspendedJob_ParallelReduce", PoolState::SuspendedJob, ChildWork::ParallelReduce},
        ForkCase{"SuspendedJob_ParallelInvoke", PoolState::SuspendedJob, ChildWork::ParallelInvoke},
        ForkCase{"SuspendedJob_ParallelForAsync", PoolState::SuspendedJob, ChildWork::ParallelForAsync},
        ForkCase{"SuspendedJob_PoolStart", PoolState::SuspendedJob, ChildWork::PoolStart},
        ForkCase{"SuspendedJob_ExitOnly", PoolState::SuspendedJob, ChildWork::ExitOnly},
        ForkCase{"SuspendedJob_ResumeTheSuspendedJob", PoolState::SuspendedJob, ChildWork::ResumeTheSuspendedJob}),
    TrelmTest::ByName());
// clang-format on

} // namespace
