// Work that ends its own pool thread, through pthread_exit() or a
// pthread_cancel() acted upon at a cancellation point: only that thread ends,
// as in serial code, and the pool goes on as after a thread's expiry. Each
// case runs in a child process, which ends its pool thread, checks the pool
// and exits through std::exit(); an alarm turns a hang into a failure.
#include <core/runnable>
#include <core/threadpool>

#include "childprocess.h"
#include "testnames.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <thread>

#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

// LeakSanitizer's check at the exit of a child forked from a process with
// threads may wait for ever for threads that it counted in the parent. The
// children's exits are what these tests check; the leak check is left to the
// other tests.
extern "C" const char* __asan_default_options(); // NOLINT(bugprone-reserved-identifier)
extern "C" __attribute__((visibility("default"), used)) const char*
__asan_default_options() // NOLINT(bugprone-reserved-identifier)
{
    return "detect_leaks=0";
}

namespace {

using TrelmTest::ChildAlarmSeconds;
using TrelmTest::childCheck;
// How long a wait may take before a check calls it a hang.
constexpr int GuardMs = 20000;

// Waits, bounded, until `condition` holds.
template <class Condition>
bool eventually(Condition condition)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(GuardMs);
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Runs `child` in a child process; the child exits through std::exit() with
// the status `child` returns (0 when it returns nothing). Returns the status
// of waitpid().
template <class Child>
int inChild(Child child)
{
    const pid_t pid = fork();
    if (pid < 0)
        return -1;
    if (pid == 0) {
        alarm(ChildAlarmSeconds);
        child();
        std::exit(0); // NOLINT(concurrency-mt-unsafe): the exit is under test
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid)
        return -1;
    return status;
}

using TrelmTest::expectCleanExit;

enum class Ending { Exit, Cancel };

// A runnable that ends its thread: it says where it runs, blocks in read()
// (a cancellation point) on a pipe, and calls pthread_exit() once a byte
// arrives. Nothing after that may run; its destructor says whether the pool
// deleted it.
class ThreadEnder final : public TrelmRunnable
{
public:
    // What the test reads of the runnable, outside it: the pool may delete
    // it, also while end() still runs (no sanitizer knows that a cancel
    // orders anything).
    struct Seen
    {
        std::atomic<bool> destroyed{false};
        std::atomic<bool> wentOn{false};
        std::atomic<pthread_t> thread{};
        std::atomic<int> writeEnd{-1};
        std::atomic<bool> running{false};
    };

    ThreadEnder(bool autoDelete, Seen* seen) : m_seen(seen)
    {
        setAutoDelete(autoDelete);
        childCheck(pipe(m_pipe.data()) == 0, "pipe() failed");
        m_seen->writeEnd.store(m_pipe[1]);
    }
    ThreadEnder(const ThreadEnder&) = delete;
    ThreadEnder& operator=(const ThreadEnder&) = delete;
    ~ThreadEnder() override
    {
        close(m_pipe[0]);
        close(m_pipe[1]);
        m_seen->destroyed.store(true);
    }

    void run() override
    {
        m_seen->thread.store(pthread_self());
        m_seen->running.store(true);
        char byte = 0;
        while (read(m_pipe[0], &byte, 1) != 1) {
        }
        pthread_exit(nullptr);
        m_seen->wentOn.store(true); // never
    }

    static bool waitRunning(const Seen& seen)
    {
        return eventually([&seen] { return seen.running.load(); });
    }

    // Makes the thread of the runnable that `seen` belongs to end, either
    // way.
    static void end(Seen& seen, Ending how)
    {
        if (how == Ending::Cancel) {
            childCheck(pthread_cancel(seen.thread.load()) == 0, "pthread_cancel() failed");
        } else {
            const char byte = 1;
            childCheck(write(seen.writeEnd.load(), &byte, 1) == 1, "write() failed");
        }
    }

private:
    Seen* m_seen;
    std::array<int, 2> m_pipe{-1, -1};
};

// Where the work that ends its thread runs.
enum class Place {
    Worker,      // as a runnable of its own
    WaitForDone, // queued, and run by a pool thread inside waitForDone()
};

struct ThreadEndCase
{
    const char* name;
    Ending how;
    Place place;
    bool autoDelete;
};

void PrintTo(const ThreadEndCase& c, std::ostream* out)
{
    *out << c.name;
}

// Every one of the pool's threads runs at once: the count of threads at work
// together reaches `threads`, which a dead thread counted as live, or a
// worker place still marked idle for a thread that is gone, would prevent.
void checkAllThreadsRun(TrelmThreadPool& pool, int threads, const char* what)
{
    std::atomic<int> arrived{0};
    std::atomic<int> sawAll{0};
    for (int i = 0; i < threads; ++i) {
        pool.start([&] {
            arrived.fetch_add(1);
            if (eventually([&] { return arrived.load() >= threads; }))
                sawAll.fetch_add(1);
        });
    }
    childCheck(pool.waitForDone(GuardMs), what);
    childCheck(sawAll.load() == threads, what);
}

// Ends one pool thread as the case says. With a single thread, one more
// runnable is queued behind the one that ends it, which that thread would
// have come back for. Returns once the pool is done.
void endOneThread(TrelmThreadPool& pool, const ThreadEndCase& c)
{
    const bool single = pool.maxThreadCount() == 1;
    childCheck(single || c.place == Place::Worker, "waitForDone() runs the queue in a pool of one");
    ThreadEnder::Seen seen;
    auto* ender = new ThreadEnder(c.autoDelete, &seen);
    std::atomic<bool> queuedRan{false};
    std::atomic<bool> outerGo{false};
    std::atomic<bool> outerWentOn{false};

    if (c.place == Place::Worker) {
        pool.start(ender);
        childCheck(ThreadEnder::waitRunning(seen), "the runnable did not start");
    } else {
        // The outer runnable waits for the pool while the ender is queued
        // behind it: it runs the ender itself, and its thread ends there,
        // inside waitForDone().
        pool.start([&] {
            childCheck(eventually([&] { return outerGo.load(); }), "the outer runnable waited");
            pool.waitForDone(GuardMs);
            outerWentOn.store(true); // never: the thread has ended
        });
        pool.start(ender);
    }
    if (single)
        pool.start([&] { queuedRan.store(true); });
    if (c.place == Place::WaitForDone) {
        outerGo.store(true);
        childCheck(ThreadEnder::waitRunning(seen), "the queued runnable did not start");
    }
    ThreadEnder::end(seen, c.how);

    childCheck(pool.waitForDone(GuardMs), "waitForDone() waited for the ended thread");
    childCheck(pool.activeThreadCount() == 0, "the ended thread still counts as active");
    childCheck(!seen.wentOn.load(), "run() went on after its thread ended");
    childCheck(!outerWentOn.load(), "the outer runnable went on after its thread ended");
    if (single)
        childCheck(queuedRan.load(), "the work queued behind the ended thread never ran");
    childCheck(seen.destroyed.load() == c.autoDelete,
               c.autoDelete ? "an autoDelete runnable was not deleted when its thread ended"
                            : "a runnable that is not autoDelete was deleted");
    if (!c.autoDelete)
        delete ender;
}

// AddressSanitizer (GCC 12's runtime) does not support a cancel acted upon
// inside one of its intercepted calls (read() here) when the forced unwind
// then runs cleanups in several frames: the unwound interceptor's frame
// keeps its poisoned shadow, and the runtime's own call to the intercepted
// sigaltstack(), from __asan_handle_no_return() before _Unwind_Resume() in
// a later frame, reports a stack-buffer-underflow on it.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool AsanUnwindsCancelsInDepth = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool AsanUnwindsCancelsInDepth = false;
#else
constexpr bool AsanUnwindsCancelsInDepth = true;
#endif
#else
constexpr bool AsanUnwindsCancelsInDepth = true;
#endif

class ThreadEndTest : public ::testing::TestWithParam<ThreadEndCase>
{
protected:
    void SetUp() override
    {
        if (!AsanUnwindsCancelsInDepth && GetParam().how == Ending::Cancel
            && GetParam().place == Place::WaitForDone)
            GTEST_SKIP() << "AddressSanitizer reports its own sigaltstack() call after a cancel";
    }
};

// A pool of its own, of one thread or several: the thread ends, then the pool
// runs new work on all its threads, twice (so that a new thread takes the
// ended one's place and a reused place works too), and is destroyed.
TEST_P(ThreadEndTest, OnlyThatThreadEndsAndThePoolGoesOn)
{
    const ThreadEndCase c = GetParam();
    for (const int threads : {1, 3}) {
        if (threads > 1 && c.place == Place::WaitForDone)
            continue; // only a pool of one queues the runnable behind the waiter
        expectCleanExit(inChild([&] {
            auto pool = std::make_unique<TrelmThreadPool>();
            pool->setMaxThreadCount(threads);
            endOneThread(*pool, c);
            checkAllThreadsRun(*pool, threads, "the pool's threads did not all run new work");
            endOneThread(*pool, c);
            checkAllThreadsRun(*pool, threads, "the pool's threads did not all run again");
            pool.reset();
        }));
    }
}

// The default pool, after one of its threads ended, at the process's exit:
// its shutdown neither waits for the thread nor fails to join it.
TEST_P(ThreadEndTest, TheDefaultPoolStopsAtExit)
{
    const ThreadEndCase c = GetParam();
    for (const bool runAfter : {false, true}) {
        expectCleanExit(inChild([&] {
            TrelmThreadPool* pool = TrelmThreadPool::globalInstance();
            childCheck(pool != nullptr, "no default pool");
            if (c.place == Place::WaitForDone)
                pool->setMaxThreadCount(1);
            endOneThread(*pool, c);
            if (runAfter)
                checkAllThreadsRun(*pool, pool->maxThreadCount(), "the default pool's threads");
        }));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Pool, ThreadEndTest,
    ::testing::Values(ThreadEndCase{"ExitAutoDelete", Ending::Exit, Place::Worker, true},
                      ThreadEndCase{"ExitOwned", Ending::Exit, Place::Worker, false},
                      ThreadEndCase{"CancelAutoDelete", Ending::Cancel, Place::Worker, true},
                      ThreadEndCase{"CancelOwned", Ending::Cancel, Place::Worker, false},
                      ThreadEndCase{"ExitInWaitForDone", Ending::Exit, Place::WaitForDone, true},
                      ThreadEndCase{"CancelInWaitForDone", Ending::Cancel, Place::WaitForDone,
                                    false}),
    TrelmTest::ByName{});

// A cancel that a runnable leaves pending (pthread_cancel() is no
// cancellation point) is not acted upon in the pool's own frames, between
// runnables, where the thread spins and may read the machine's load: the
// next runnable on that thread ends at its first cancellation point.
TEST(ThreadEndTest, APendingCancelWaitsForTheNextRunnable)
{
    expectCleanExit(inChild([] {
        TrelmThreadPool pool;
        pool.setMaxThreadCount(1);
        pool.setExpiryTimeout(-1); // the same thread runs both
        std::atomic<bool> wentOn{false};
        pool.start(
            [] { childCheck(pthread_cancel(pthread_self()) == 0, "pthread_cancel() failed"); });
        childCheck(pool.waitForDone(GuardMs), "the first runnable did not finish");
        // Long enough for the idle thread to spin, and read, in between.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        pool.start([&] {
            std::array<int, 2> fds{-1, -1};
            childCheck(pipe(fds.data()) == 0, "pipe() failed");
            struct Closer
            {
                explicit Closer(std::array<int, 2>& pipeFds) : fds(pipeFds) {}
                Closer(const Closer&) = delete;
                Closer& operator=(const Closer&) = delete;
                ~Closer()
                {
                    close(fds[0]);
                    close(fds[1]);
                }
                std::array<int, 2>& fds;
            } closer{fds};
            char byte = 0;
            static_cast<void>(read(fds[0], &byte, 1)); // nobody writes: only the cancel ends it
            wentOn.store(true);
        });
        childCheck(pool.waitForDone(GuardMs), "waitForDone() waited for the cancelled thread");
        childCheck(!wentOn.load(), "the second runnable went on after the cancel");
        checkAllThreadsRun(pool, 1, "the pool ran no new work after the cancel");
    }));
}

// Any other exception that escapes run() on a pool thread still ends the
// program through std::terminate, at the throw: the runnable's frames are
// not unwound first, so a core dump shows where it was thrown.
TEST(ThreadEndTest, AnOrdinaryExceptionStillTerminates)
{
    static std::atomic<bool> unwound{false};
    const int status = inChild([] {
        std::set_terminate([] { std::_Exit(unwound.load() ? 4 : 3); });
        TrelmThreadPool pool;
        pool.start([] {
            struct Guard
            {
                Guard() = default;
                Guard(const Guard&) = delete;
                Guard& operator=(const Guard&) = delete;
                ~Guard() { unwound.store(true); }
            } guard;
            throw std::runtime_error("escapes");
        });
        pool.waitForDone(GuardMs);
        childCheck(false, "the exception did not end the program");
    });
    ASSERT_NE(status, -1) << "fork or waitpid failed";
    ASSERT_TRUE(WIFEXITED(status)) << "the child was killed";
    EXPECT_NE(WEXITSTATUS(status), 4) << "the runnable's frames were unwound before terminate";
    EXPECT_EQ(WEXITSTATUS(status), 3) << "std::terminate did not run";
}

} // namespace
