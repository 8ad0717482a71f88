// Helpers shared by the tests of the thread engine and its barrier.
#ifndef TRELM_TESTS_ENGINE_ENGINETESTSUPPORT_H
#define TRELM_TESTS_ENGINE_ENGINETESTSUPPORT_H

#include <core/exception>
#include <core/runnable>
#include <core/threadpool>

#include "testsync.h"

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#if defined(__SANITIZE_THREAD__)
#define TRELM_TEST_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define TRELM_TEST_TSAN 1
#endif
#endif

#if defined(__SANITIZE_ADDRESS__)
#define TRELM_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TRELM_TEST_ASAN 1
#endif
#endif

namespace EngineTest {

// Loops that repeat a scenario many times divide their count by this, so
// that the sanitizer builds, which run the same code many times slower, stay
// within their timeouts. The scenarios themselves stay the same.
inline int sanitizerSlowdown()
{
#if defined(TRELM_TEST_TSAN)
    return 4;
#elif defined(TRELM_TEST_ASAN)
    return 2;
#else
    return 1;
#endif
}

inline int scaled(int rounds)
{
    const int n = rounds / sanitizerSlowdown();
    return n > 0 ? n : 1;
}

// Waits, yielding, until `ready()` holds. Unbounded on purpose: a hang here
// is a failure that the test's ctest timeout reports.
template <class Ready>
void waitUntil(Ready ready)
{
    while (!ready())
        std::this_thread::yield();
}

// Whether `stillTrue()` holds on every one of `yields` looks, with a yield
// between them. Used to check that something does not happen early: a false
// result is a real fault, a true one can only miss a fault on an unlucky
// schedule, so the check never fails spuriously.
template <class Condition>
bool staysTrue(Condition stillTrue, int yields = 2000)
{
    for (int i = 0; i < yields; ++i) {
        if (!stillTrue())
            return false;
        std::this_thread::yield();
    }
    return stillTrue();
}

// Busy work that the optimiser cannot drop.
inline void burn(int iterations)
{
    std::atomic<int> sink{0};
    for (int i = 0; i < iterations; ++i)
        sink.fetch_add(1, std::memory_order_relaxed);
}

// A one-shot door that threads wait at until it opens (bounded by the
// hang guard).
using TrelmTest::Gate;

// Occupies every thread of a pool with runnables that block until release(),
// so that the pool refuses every further tryStart(). The pool must be idle
// when the occupier is made.
class PoolOccupier
{
public:
    explicit PoolOccupier(TrelmThreadPool& pool) : m_pool(pool)
    {
        for (;;) {
            auto blocker = std::make_unique<Blocker>(m_gate, m_started);
            if (!m_pool.tryStart(blocker.get()))
                break;
            m_blockers.push_back(std::move(blocker));
        }
        const int count = occupied();
        waitUntil([&] { return m_started.load() == count; });
    }

    PoolOccupier(const PoolOccupier&) = delete;
    PoolOccupier& operator=(const PoolOccupier&) = delete;

    ~PoolOccupier()
    {
        release();
        m_pool.waitForDone();
    }

    int occupied() const { return static_cast<int>(m_blockers.size()); }

    // Lets the blockers return. The pool's threads are free once
    // waitForDone() returns.
    void release() { m_gate.open(); }

private:
    class Blocker : public TrelmRunnable
    {
    public:
        Blocker(Gate& gate, std::atomic<int>& started) : m_gate(gate), m_started(started)
        {
            setAutoDelete(false);
        }
        void run() override
        {
            m_started.fetch_add(1);
            m_gate.wait();
        }

    private:
        Gate& m_gate;
        std::atomic<int>& m_started;
    };

    TrelmThreadPool& m_pool;
    Gate m_gate;
    std::atomic<int> m_started{0};
    std::vector<std::unique_ptr<Blocker>> m_blockers;
};

// A TrelmException that keeps its type across threads and says which raise
// it came from. When `clones` is set, every clone() counts there: the engine
// and the future interface clone only the exception they keep.
class MarkedError : public TrelmException
{
public:
    explicit MarkedError(int id, std::atomic<int>* clones = nullptr) noexcept
        : m_id(id), m_clones(clones)
    {
    }

    int id() const noexcept { return m_id; }

    void raise() const override { throw *this; }
    MarkedError* clone() const override
    {
        if (m_clones)
            m_clones->fetch_add(1);
        return new MarkedError(*this);
    }

private:
    int m_id;
    std::atomic<int>* m_clones;
};

// An exception that cannot be kept: cloning it fails as if memory ran out,
// which makes handleException() itself throw.
class UnstorableError : public TrelmException
{
public:
    void raise() const override { throw *this; }
    UnstorableError* clone() const override { throw std::bad_alloc(); }
};

} // namespace EngineTest

#endif // TRELM_TESTS_ENGINE_ENGINETESTSUPPORT_H
