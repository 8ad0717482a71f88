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
// In the first three, an object of this program with static storage starts
// work on the default pool from its destructor: the program is initialised
// after libTrelm6Core, so that destructor runs before the pool's shutdown and
// must still find the pool.
#include <core/threadpool>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <thread>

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

} // namespace

int main(int argc, char** argv)
{
    const std::string_view mode = argc > 1 ? argv[1] : "";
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
    fail("unknown mode; expected spinning, asleep, busy or exit-from-pool");
}
