// A derived engine, written the way the README describes: it sums the squares
// of 0..N-1 in chunks claimed from a shared cursor, and shows both ways an
// owner runs a job and what to do when the pool refuses the first worker.
#include <concurrent/threadengine>

#include <atomic>
#include <cstdint>
#include <cstdio>

using namespace TrelmConcurrent;

class SumOfSquares : public ThreadEngineBase
{
public:
    SumOfSquares(TrelmThreadPool* pool, std::int64_t count) : ThreadEngineBase(pool), m_count(count)
    {
    }

    // Owner style 1: take part, then wait on the barrier.
    std::int64_t runAndWait()
    {
        acquireBarrierSemaphore(); // the calling thread is a participant too
        startThread();             // refused when the pool is full: we work alone
        work();
        threadExit();
        barrier.wait(); // every worker has left: *this may be deleted
        exceptionStore.throwPossibleException();
        return m_sum.load();
    }

    // Owner style 2: a future interface, finished by onLastThreadExit().
    void runAsync(TrelmFutureInterfaceBase* watcher)
    {
        future = watcher;
        future->reportStarted();
        if (!startThread()) {
            // Every pool thread is busy: run the job here instead.
            startSingleThreaded();
            future->reportFinished();
        }
    }

    std::int64_t sum() const { return m_sum.load(); }

protected:
    WorkResult threadWork() override
    {
        work();
        return Finished;
    }

    // Recruit only while there is work left, or the pool would keep
    // handing out workers that find nothing to do.
    bool mayStartThread() override
    {
        return m_cursor.load(std::memory_order_relaxed) < m_count && !throttleRequested();
    }

    void onLastThreadExit() override
    {
        // The last worker is leaving. Once reportFinished() returns, the
        // owner may delete the engine: touch nothing after it.
        future->reportFinished();
    }

private:
    void work()
    {
        constexpr std::int64_t Chunk = 4096;
        for (;;) {
            if (isCanceled())
                return;
            const std::int64_t begin = m_cursor.fetch_add(Chunk, std::memory_order_relaxed);
            if (begin >= m_count)
                return;
            const std::int64_t end = begin + Chunk < m_count ? begin + Chunk : m_count;
            std::int64_t local = 0;
            for (std::int64_t i = begin; i < end; ++i)
                local += i * i;
            m_sum.fetch_add(local, std::memory_order_relaxed);
        }
    }

    const std::int64_t m_count;
    std::atomic<std::int64_t> m_cursor{0};
    std::atomic<std::int64_t> m_sum{0};
};

int main()
{
    TrelmThreadPool pool; // one thread per hardware thread

    // 0^2 + 1^2 + ... + (n-1)^2 = (n-1) n (2n-1) / 6, which fits in 64 bits for
    // this n (and would overflow for ten times as many).
    constexpr std::int64_t n = 1'000'000;
    constexpr std::int64_t expected = (n - 1) * n * (2 * n - 1) / 6;

    auto* engine = new SumOfSquares(&pool, n);
    const std::int64_t first = engine->runAndWait();
    delete engine; // at once: the barrier said everyone has left

    TrelmFutureInterfaceBase watcher;
    engine = new SumOfSquares(&pool, n);
    engine->runAsync(&watcher);
    watcher.waitForFinished();
    const std::int64_t second = engine->sum();
    delete engine;

    const bool right = first == expected && second == expected;
    std::printf("sum of squares below %lld: %lld and %lld, %s %lld\n", static_cast<long long>(n),
                static_cast<long long>(first), static_cast<long long>(second),
                right ? "as expected:" : "MISMATCH, expected", static_cast<long long>(expected));
    return right ? 0 : 1;
}
