// Synchronisation for the tests, built on the standard library only, so
// that a fault in the primitives under test cannot hide inside the test's own
// waiting. Every wait is bounded by a generous hang guard and reports whether
// its condition came true: a test asserts on that result, never on how long it
// took, and a broken primitive fails the test instead of stalling the run.
#ifndef TRELM_TESTS_TESTSYNC_H
#define TRELM_TESTS_TESTSYNC_H

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <mutex>
#include <thread>

namespace TrelmTest {

// Far beyond anything a loaded machine needs, well below the ctest timeout.
inline constexpr std::chrono::seconds HangGuard{30};

// Opens once and stays open; wait() blocks until then.
class Gate
{
public:
    void open()
    {
        {
            std::lock_guard lock(m_mutex);
            m_open = true;
        }
        m_changed.notify_all();
    }

    bool wait()
    {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, HangGuard, [this] { return m_open; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_open = false;
};

// A count that threads bump and others wait on.
class Counter
{
public:
    void add(int n = 1)
    {
        {
            std::lock_guard lock(m_mutex);
            m_value += n;
        }
        m_changed.notify_all();
    }

    int value()
    {
        std::lock_guard lock(m_mutex);
        return m_value;
    }

    // True once the count has reached `target`.
    bool waitFor(int target)
    {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, HangGuard, [&] { return m_value >= target; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    int m_value = 0;
};

// Polls `condition` every millisecond until it holds; false if it never did
// within the hang guard. For state that has no notification of its own.
template <class Condition>
bool eventually(Condition condition)
{
    const auto giveUp = std::chrono::steady_clock::now() + HangGuard;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > giveUp)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Runs `action` on a thread of its own and waits, up to the hang guard, for
// it to return. A call that never returns (a destructor that cannot join its
// threads, say) ends the process with a message instead of stalling the run:
// its thread still uses the caller's objects, so the test cannot go on.
template <class Action>
void returnsOrAbort(const char* what, Action action)
{
    Gate returned;
    std::thread runner([&] {
        action();
        returned.open();
    });
    if (!returned.wait()) {
        std::fprintf(stderr, "FATAL: %s did not return within %lld s\n", what,
                     static_cast<long long>(HangGuard.count()));
        std::fflush(stderr);
        std::abort();
    }
    runner.join();
}

// The number of threads of this process, as the kernel sees them.
inline int processThreadCount()
{
    const std::filesystem::directory_iterator tasks("/proc/self/task");
    return static_cast<int>(std::distance(begin(tasks), end(tasks)));
}

// The thread count before a test starts its own threads. A sanitizer runtime
// may start a helper thread of its own with the first thread the process
// creates (ThreadSanitizer does), so one throwaway thread goes first. A
// thread that has just been joined (the previous test's, say) can still be
// listed while the kernel finishes its exit, which would count it into the
// baseline: the count is taken once it has held still for a while. On a
// loaded machine a dying thread can wait for a processor for several
// milliseconds, so a few were not enough: a pool of five, destroyed just
// before, once left its threads listed into the next baseline, and every
// later count of that test was off by them.
inline int threadBaseline()
{
    std::thread([] {}).join();
    int count = processThreadCount();
    for (int steady = 0, polls = 0; steady < 25 && polls < 3000; ++polls) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        const int now = processThreadCount();
        steady = now == count ? steady + 1 : 0;
        count = now;
    }
    return count;
}

} // namespace TrelmTest

#endif // TRELM_TESTS_TESTSYNC_H
