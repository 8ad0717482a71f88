// Exits with work on the default pool, in the states a program leaves it in,
// and must end with status 0: no crash, no hang (ctest's timeout catches
// one), no report from a sanitizer. The argument says how:
//
//   spinning        returns from main() right after the work, while the
//                   pool's threads still spin for more
//   asleep          returns once they have gone to sleep
//   busy            returns while work still runs and waits in the queue
//   exit-from-pool  a runnable of the pool calls std::exit(0) while main()
//                   sleeps; the shutdown then runs on a pool thread and must
//                   not wait for itself
//
// And in ways where something still uses the pool after its shutdown, each
// run ten times, each time in a child process of its own, since each lasts a
// few milliseconds and the race it shows is lost or won by chance:
//
//   late-thread     a detached thread of the program keeps running loops on
//                   the default pool, and starting runnables on it, while
//                   main() returns; it must find a stopped pool, which runs
//                   everything on the calling thread, and must see it in at
//                   least one of the runs
//   late-starter    a detached thread keeps starting runnables on the default
//                   pool, back to back, while main() returns: the shutdown
//                   must not wait for them
//   late-work       main() returns while runnables of the default pool still
//                   run loops
//   exit-in-async   std::exit() while an asynchronous loop, whose body runs a
//                   nested loop, is at work on the default pool
//
// In the first three, an object of this program with static storage starts
// work on the default pool from its destructor: the program is initialised
// after libTrelm6Core, so that destructor runs before the pool's shutdown and
// must still find the pool.
#include <concurrent/algorithms>
#include <core/threadpool>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constinit std::atomic<int> calls{0};

[[noreturn]] void fail(const char* why)
{
    std::fprintf(stderr, "FAIL: %s\n", why);
    std::fflush(stderr);
    std::_Exit(1);
}

struct LateUser
{
    LateUser() = default;
    LateUser(const LateUser&) = delete;
    LateUser& operator=(const LateUser&) = delete;
    ~LateUser()
    {
        if (!active)
            return;
        TrelmThreadPool* pool = TrelmThreadPool::globalInstance();
        if (!pool)
            fail("the default pool was gone in the destructor of a user's static object");
        // Not waited for: the shutdown must.
        pool->start([] { ++calls; });
    }

    bool active = false;
};

LateUser lateUser;

void sleepMs(int ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// The sum of 0..n-1 through parallelFor() and parallelReduce(), checked.
void checkedLoops(TrelmThreadPool* pool, std::int64_t n)
{
    std::atomic<std::int64_t> sum{0};
    const TrelmConcurrent::ParallelOptions options{.pool = pool};
    TrelmConcurrent::parallelFor(
        std::int64_t{0}, n, [&](std::int64_t i) { sum += i; }, options);
    const std::int64_t reduced = TrelmConcurrent::parallelReduce(
        std::int64_t{0}, n, std::int64_t{0}, [](std::int64_t i) { return i; },
        [](std::int64_t a, std::int64_t b) { return a + b; }, options);
    if (sum != n * (n - 1) / 2 || reduced != n * (n - 1) / 2)
        fail("a loop gave a wrong sum");
}

// The write end of the pipe on which a child reports that its late thread
// found the pool stopped; -1 in the parent.
int sightingFd = -1;

// Static, not on main()'s stack: the late threads outlive main().
constinit std::atomic<int> lateRuns{0};
constinit std::atomic<int> lateLoops{0};

// Runs loops for ever, on the pool found at the start and on whatever
// globalInstance() returns, and starts runnables, until the process ends.
[[noreturn]] void lateThread(TrelmThreadPool* cached, std::atomic<int>* loops)
{
    class Noop final : public TrelmRunnable
    {
    public:
        Noop() { setAutoDelete(false); }
        void run() override {}
    } noop;
    bool reported = false;
    for (;;) {
        checkedLoops(cached, 1000);
        checkedLoops(TrelmThreadPool::globalInstance(), 1000);
        // Counted in a static: on a running pool, the runnable may run after
        // this iteration.
        const int before = lateRuns;
        cached->start([] { ++lateRuns; });
        // A stopped pool refuses tryStart() though none of its threads is
        // busy, and runs start()'s runnable before start() returns.
        if (!cached->tryStart(&noop) && cached->activeThreadCount() == 0 && lateRuns == before + 1
            && !reported) {
            reported = true;
            static_cast<void>(write(sightingFd, "S", 1));
        }
        static_cast<void>(cached->waitForDone(1));
        ++*loops;
    }
}

// The child's part of the late-* and exit-* modes; returns what main() returns.
int childScenario(std::string_view mode, TrelmThreadPool* pool)
{
    if (mode == "late-thread") {
        std::thread(lateThread, pool, &lateLoops).detach();
        while (lateLoops < 20)
            std::this_thread::yield();
        return 0;
    }
    if (mode == "late-starter") {
        std::thread([pool] {
            for (;;) {
                pool->start([] {
                    for (int i = 0; i < 50; ++i)
                        ++lateRuns;
                });
                ++lateLoops;
            }
        }).detach();
        while (lateLoops < 1000)
            std::this_thread::yield();
        return 0;
    }
    if (mode == "late-work") {
        for (int i = 0; i < 8; ++i) {
            // On the default pool as the algorithms find it, which they ask
            // for again while the shutdown runs.
            pool->start([] {
                for (int round = 0; round < 40; ++round)
                    checkedLoops(nullptr, 5000);
            });
        }
        sleepMs(1);
        return 0;
    }
    // exit-in-async
    std::atomic<int> started{0};
    auto handle = TrelmConcurrent::parallelForAsync(0, 200, [&](int) {
        ++started;
        checkedLoops(nullptr, 2000);
    });
    while (started < 4)
        std::this_thread::yield();
    std::exit(0); // NOLINT(concurrency-mt-unsafe): the case under test
}

// Runs the mode in child processes, one after the other: ten, or for
// late-thread as many more as it takes one to report a sighting, up to a
// hundred (a run sees the stopped pool only when its late thread gets there
// first, which it does in some runs only, and on a loaded machine in few).
// Fails unless each ends with status 0. Returns how many runs there were and
// how many reported a sighting.
struct ChildRuns
{
    int runs = 0;
    int sightings = 0;
};

ChildRuns runInChildren(std::string_view mode)
{
    constexpr int Runs = 10;
    constexpr int MostRuns = 100;
    const bool untilSighted = mode == "late-thread";
    int sightings = 0;
    int run = 0;
    for (; run < Runs || (untilSighted && sightings == 0 && run < MostRuns); ++run) {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0)
            fail("pipe2");
        const pid_t child = fork();
        if (child < 0)
            fail("fork");
        if (child == 0) {
            close(fds[0]);
            sightingFd = fds[1];
            alarm(30); // a hang fails the child
            TrelmThreadPool* pool = TrelmThreadPool::globalInstance();
            if (!pool)
                fail("no default pool in the child");
            std::exit(
                childScenario(mode, pool)); // NOLINT(concurrency-mt-unsafe): as main() returns
        }
        close(fds[1]);
        int status = 0;
        if (waitpid(child, &status, 0) != child)
            fail("waitpid");
        char seen = 0;
        if (read(fds[0], &seen, 1) == 1)
            ++sightings;
        close(fds[0]);
        if (WIFSIGNALED(status)) {
            std::fprintf(stderr, "run %d ended by signal %d\n", run, WTERMSIG(status));
            fail("a child crashed or hung");
        }
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
            fail("a child did not end with status 0");
    }
    return {run, sightings};
}

} // namespace

int main(int argc, char** argv)
{
    const std::string_view mode = argc > 1 ? argv[1] : "";
    if (mode == "late-thread" || mode == "late-starter" || mode == "late-work"
        || mode == "exit-in-async") {
        // This process never touches the pool: each child has one of its own.
        const ChildRuns ran = runInChildren(mode);
        std::printf("%s: %d runs ended cleanly; %d saw the stopped pool\n",
                    std::string(mode).c_str(), ran.runs, ran.sightings);
        if (mode == "late-thread" && ran.sightings == 0)
            fail("the late thread never found the pool stopped");
        return 0;
    }
    TrelmThreadPool* pool = TrelmThreadPool::globalInstance();
    if (!pool)
        fail("no default pool");

    constexpr int Callables = 200;
    if (mode == "spinning" || mode == "asleep") {
        for (int i = 0; i < Callables; ++i)
            pool->start([] { ++calls; });
        pool->waitForDone();
        if (calls != Callables)
            fail("waitForDone() returned before the work was done");
        // An idle thread spins for at most a few milliseconds.
        if (mode == "asleep")
            sleepMs(50);
        lateUser.active = true;
        return 0;
    }
    if (mode == "busy") {
        for (int i = 0; i < Callables; ++i) {
            pool->start([] {
                std::this_thread::sleep_for(std::chrono::microseconds(200));
                ++calls;
            });
        }
        lateUser.active = true;
        return 0;
    }
    if (mode == "exit-from-pool") {
        // Some threads at work and some idle when the exit comes.
        for (int i = 0; i < Callables; ++i)
            pool->start([] { ++calls; });
        pool->start([] {
            sleepMs(5);
            std::exit(0); // NOLINT(concurrency-mt-unsafe): the case under test
        });
        for (;;)
            sleepMs(1000);
    }
    fail("unknown mode; expected spinning, asleep, busy, exit-from-pool, late-thread, "
         "late-starter, late-work or exit-in-async");
}
