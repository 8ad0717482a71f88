// Tests of what ParallelOptions and the handles promise beyond running the
// work: the pool that nested calls keep, the cancellation token, the
// options of parallelInvoke(), and the answers of a handle after the end
// (a late cancel, a retried result, a suspended job).
//
// No test measures time. Waits are bounded by a generous deadline that only
// a hang reaches.
#include <concurrent/algorithms>

#include <core/threadpool>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

using namespace TrelmConcurrent;

namespace {

// Polls on the calling thread, so the condition must read atomics or take a lock. An expired
// deadline comes back as false and fails nothing by itself: a caller that ignores the result
// simply goes on.
template <class Condition>
bool eventually(Condition condition)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!condition()) {
        // Looked at only after the condition has failed, so a condition that already holds returns
        // true without regard to the clock.
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::yield();
    }
    return true;
}

// The threads a set of bodies ran on.
class ThreadsSeen
{
public:
    void note()
    {
        const std::lock_guard held(m_lock);
        // A set keeps one entry per thread, however many bodies that thread runs, so count() gives
        // distinct threads and not calls.
        m_ids.insert(std::this_thread::get_id());
    }
    std::size_t count()
    {
        const std::lock_guard held(m_lock);
        return m_ids.size();
    }

private:
    std::mutex m_lock;
    std::set<std::thread::id> m_ids;
};

// ---- the current pool --------------------------------------------------------

TEST(CurrentPool, IsTheJobsPoolInsideItsBodiesAndNullOutside)
{
    TrelmThreadPool pool(3);
    EXPECT_EQ(currentParallelPool(), nullptr);
    // Bodies run concurrently, so they count mismatches in an atomic and the test asserts once the
    // work has ended.
    std::atomic<int> wrong{0};
    parallelFor(pool, 0, 10000, [&](int) {
        if (currentParallelPool() != &pool)
            wrong++;
    });
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(currentParallelPool(), nullptr) << "the caller's pool is put back after the job";

    auto job = parallelReduceAsync(
        pool, 0, 10000, 0,
        [&](int) {
            if (currentParallelPool() != &pool)
                wrong++;
            return 1;
        },
        std::plus<>());
    // Each index maps to 1, so the sum equals the number of indices. result() also waits for the
    // job, which makes the later check of `wrong` cover all its bodies.
    EXPECT_EQ(job.result(), 10000);
    parallelInvoke(
        pool, [&] { wrong += currentParallelPool() != &pool; },
        [&] { wrong += currentParallelPool() != &pool; });
    EXPECT_EQ(wrong.load(), 0);
}

// An outer loop on a pool of 2 whose body calls loops with no pool: the
// inner loops run on that pool (and the caller), not on the default pool.
TEST(CurrentPool, NestedCallsWithoutAPoolStayOnTheOuterPool)
{
    TrelmThreadPool pool(2);
    ThreadsSeen threads;
    std::atomic<int> innerOnOuterPool{0};
    std::atomic<long> sum{0};
    parallelFor(pool, 0, 64, [&](int) {
        parallelFor(0, 2000, [&](int) {
            threads.note();
            // The comparison adds 1 or 0, so the total reaches 64 * 2000 only if no inner body saw
            // another pool or none.
            innerOnOuterPool += currentParallelPool() == &pool;
        });
        // One inner reduction gives 0 + 1 + ... + 99 = 4950, and the outer loop adds it 64 times.
        // The 0L start makes the sum a long.
        sum += parallelReduce(
            0, 100, 0L, [](int i) { return long(i); }, std::plus<>());
        parallelInvoke([&] { threads.note(); }, [&] { threads.note(); });
    });
    EXPECT_EQ(innerOnOuterPool.load(), 64 * 2000);
    EXPECT_EQ(sum.load(), 64L * 4950);
    // The pool's two threads and the caller.
    EXPECT_LE(threads.count(), 3u);
}

// A pool given explicitly wins over the current one.
TEST(CurrentPool, AnExplicitPoolWins)
{
    TrelmThreadPool outer(2);
    TrelmThreadPool inner(2);
    std::atomic<int> onInner{0};
    // 8 outer bodies times 100 inner indices give the 800 expected below; one inner body that saw
    // `outer` would lower it.
    parallelFor(outer, 0, 8, [&](int) {
        parallelFor(inner, 0, 100, [&](int) { onInner += currentParallelPool() == &inner; });
    });
    EXPECT_EQ(onInner.load(), 800);
}

// ---- the cancellation token --------------------------------------------------

TEST(CancellationToken, CopiesShareOneFlagAndAnEmptyOneRefusesToCancel)
{
    // A default-constructed token owns a flag, unlike one built from nullptr. The copy is taken
    // before the cancel, so it can only learn of it through shared state.
    CancellationToken token;
    const CancellationToken copy = token;
    EXPECT_FALSE(copy.isCanceled());
    token.cancel();
    EXPECT_TRUE(copy.isCanceled());
    EXPECT_FALSE(copy.isEmpty());

    CancellationToken empty{nullptr};
    EXPECT_TRUE(empty.isEmpty());
    EXPECT_FALSE(empty.isCanceled());
    // Without a flag there is nothing to set, and the call reports that by throwing instead of
    // dropping the request silently.
    EXPECT_THROW(empty.cancel(), std::logic_error);
    EXPECT_TRUE(ParallelOptions{}.cancellation.isEmpty());
}

// Each blocking algorithm, with a token cancelled from another thread while
// it runs: it stops early and throws ParallelCanceled.
TEST(CancellationToken, StopsEveryBlockingAlgorithmFromAnotherThread)
{
    TrelmThreadPool pool(4);
    struct Case
    {
        const char* name;
        std::function<void(const ParallelOptions&, std::atomic<long>&)> run;
    };
    const std::vector<Case> cases = {
        {"parallelFor",
         [](const ParallelOptions& options, std::atomic<long>& done) {
             // 2^40 indices are far too many to finish before the cancel arrives, so a return
             // without an exception would be a failure. The int64 cast is needed because shifting
             // an int by 40 bits is undefined.
             parallelFor(
                 std::int64_t(0), std::int64_t(1) << 40,
                 [&](std::int64_t) { done.fetch_add(1, std::memory_order_relaxed); }, options);
         }},
        {"parallelReduce",
         [](const ParallelOptions& options, std::atomic<long>& done) {
             (void)parallelReduce(
                 std::int64_t(0), std::int64_t(1) << 40, 0L,
                 [&](std::int64_t) {
                     done.fetch_add(1, std::memory_order_relaxed);
                     return 1L;
                 },
                 std::plus<>(), options);
         }},
        {"reproducible parallelReduce",
         [](ParallelOptions options, std::atomic<long>& done) {
             // This lambda takes its options by value, so the flag stays out of the shared
             // options. The copied token still shares its flag with the one the canceller uses.
             options.reproducible = true;
             (void)parallelReduce(
                 std::int64_t(0), std::int64_t(1) << 32, 0L,
                 [&](std::int64_t) {
                     done.fetch_add(1, std::memory_order_relaxed);
                     return 1L;
                 },
                 std::plus<>(), options);
         }},
        {"parallelInvoke",
         [](const ParallelOptions& options, std::atomic<long>& done) {
             // This function never returns by itself. Its only way out is the inner parallelFor,
             // which gets the same options and throws ParallelCanceled once the token is
             // cancelled.
             const auto spin = [&] {
                 for (;;) {
                     done.fetch_add(1, std::memory_order_relaxed);
                     parallelFor(
                         0, 1000, [](int) {}, options);
                 }
             };
             parallelInvoke(spin, spin, options);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ParallelOptions options;
        options.pool = &pool;
        // Each case needs a token of its own: one cancelled by the case before would stop the
        // algorithm before its first body, and `done` would never climb.
        options.cancellation = CancellationToken();
        std::atomic<long> done{0};
        // Cancelling only after 1000 calls shows that the algorithm stops while at work, not
        // before it starts. If the count is never reached, the cancel still comes after the
        // deadline.
        std::thread canceller([&] {
            eventually([&] { return done.load() > 1000; });
            options.cancellation.cancel();
        });
        EXPECT_THROW(c.run(options, done), ParallelCanceled);
        // EXPECT_THROW catches whatever run() throws, so the join is reached in each case. It must
        // come before `done` and `options`, which the thread refers to, go out of scope.
        canceller.join();
    }
}

TEST(CancellationToken, ACancelledTokenRunsNothingAndAnEmptyRangeStillSucceeds)
{
    TrelmThreadPool pool(2);
    ParallelOptions options;
    options.cancellation = CancellationToken();
    options.cancellation.cancel();
    std::atomic<int> calls{0};
    EXPECT_THROW(parallelFor(
                     pool, 0, 100, [&](int) { calls++; }, options),
                 ParallelCanceled);
    EXPECT_THROW(parallelInvoke(
                     pool, [&] { calls++; }, options),
                 ParallelCanceled);
    EXPECT_EQ(calls.load(), 0);
    // The token is still cancelled here. With no index to run nothing was cut short, so the call
    // returns normally.
    EXPECT_NO_THROW(parallelFor(
        pool, 0, 0, [&](int) { calls++; }, options));
}

TEST(CancellationToken, AsynchronousJobsReadCancelled)
{
    TrelmThreadPool pool(2);
    ParallelOptions options;
    options.cancellation = CancellationToken();
    std::atomic<long> done{0};
    auto loop = parallelForAsync(
        pool, std::int64_t(0), std::int64_t(1) << 40, [&](std::int64_t) { done++; }, options);
    auto reduce = parallelReduceAsync(
        pool, std::int64_t(0), std::int64_t(1) << 40, 0L,
        [&](std::int64_t) {
            done++;
            return 1L;
        },
        std::plus<>(), options);
    // Both jobs add to the same counter, so passing 1000 shows that at least one is running, not
    // that both are. The single cancel below has to end both either way.
    ASSERT_TRUE(eventually([&] { return done.load() > 1000; }));
    options.cancellation.cancel();
    loop.waitForFinished();
    reduce.waitForFinished();
    EXPECT_TRUE(loop.isCanceled());
    EXPECT_TRUE(reduce.isCanceled());
    // result() has no value to give and throws, while throwPossibleException() further down
    // reports only exceptions from the work itself.
    EXPECT_THROW(loop.result(), ParallelCanceled);
    EXPECT_THROW(reduce.result(), ParallelCanceled);
    EXPECT_NO_THROW(reduce.throwPossibleException()) << "a cancellation is no exception";
}

// ---- parallelInvoke takes options --------------------------------------------

TEST(InvokeOptions, PoolAndStatisticsComeFromTheOptions)
{
    TrelmThreadPool pool(2);
    ParallelLoopStatistics statistics;
    ParallelOptions options;
    options.pool = &pool;
    options.statistics = &statistics;
    std::atomic<int> onPool{0};
    parallelInvoke([&] { onPool += currentParallelPool() == &pool; },
                   [&] { onPool += currentParallelPool() == &pool; },
                   [&] { onPool += currentParallelPool() == &pool; }, options);
    EXPECT_EQ(onPool.load(), 3);
    // One is all that can be asked: how many threads join three tiny functions depends on
    // scheduling.
    EXPECT_GE(statistics.workers, 1);

    // The handle's result() waits for the function, so the count read next is complete.
    auto job = parallelInvokeAsync([&] { onPool += currentParallelPool() == &pool; }, options);
    job.result();
    EXPECT_EQ(onPool.load(), 4);
    // Given a pool too, the pool argument wins over the options'.
    TrelmThreadPool other(1);
    // `options.pool` still points to `pool`, so the body counts only if the argument `other` took
    // precedence.
    parallelInvoke(
        other, [&] { onPool += currentParallelPool() == &other; }, options);
    EXPECT_EQ(onPool.load(), 5);
}

// ---- handles after the end ---------------------------------------------------

TEST(HandleAfterTheEnd, CancelOnceFinishedChangesNothing)
{
    TrelmThreadPool pool(2);
    auto reduce = parallelReduceAsync(
        pool, 0, 10000, 0L, [](int) { return 1L; }, std::plus<>());
    EXPECT_EQ(reduce.result(), 10000);
    // result() has already returned, so this cancel is certainly late. The second result() below
    // must still give the value.
    reduce.cancel();
    EXPECT_FALSE(reduce.isCanceled());
    EXPECT_EQ(reduce.result(), 10000);

    auto loop = parallelForAsync(pool, 0, 100, [](int) {});
    // Without this wait the cancel could reach a loop still running and rightly cancel it.
    loop.waitForFinished();
    loop.cancel();
    EXPECT_FALSE(loop.isCanceled());
    EXPECT_NO_THROW(loop.result());
}

// A combine that throws: every later result(), on any thread, fails the same
// way, instead of folding what the failed attempt left behind.
TEST(HandleAfterTheEnd, AFailedReduceFailsTheSameWayOnEveryCall)
{
    TrelmThreadPool pool(4);
    for (bool reproducible : {false, true}) {
        ParallelOptions options;
        options.reproducible = reproducible;
        // The map here takes a whole block and returns one element per index, so the partial
        // results grow as they are combined.
        auto job = parallelReduceAsync(
            pool, 0, 100000, std::vector<int>{},
            [](int first, int last) { return std::vector<int>(std::size_t(last - first), 1); },
            [](std::vector<int> a, const std::vector<int>& b) {
                // However the blocks are split, joining them towards 100000 elements must pass
                // 50000 at some step: 30000 and 30000 already throw.
                if (a.size() + b.size() > 50000)
                    throw std::invalid_argument("too long");
                a.insert(a.end(), b.begin(), b.end());
                return a;
            },
            options);
        // This first call fails before the retries start, so the four threads below all ask a job
        // that has already failed, and ask it concurrently.
        EXPECT_THROW(job.result(), std::invalid_argument);
        std::atomic<int> same{0};
        std::vector<std::thread> retries;
        for (int t = 0; t < 4; ++t)
            retries.emplace_back([&] {
                // An exception that escapes a std::thread ends the program. One of another type is
                // swallowed here and shows as a count below 4.
                try {
                    (void)job.result();
                } catch (const std::invalid_argument&) {
                    same++;
                } catch (...) {
                }
            });
        for (auto& thread : retries)
            thread.join();
        EXPECT_EQ(same.load(), 4);
    }
}

TEST(HandleAfterTheEnd, ResultResumesASuspendedJob)
{
    TrelmThreadPool pool(2);
    std::atomic<bool> go{false};
    auto job = parallelReduceAsync(
        pool, 0, 200000, 0L,
        [&](int) {
            // Bodies are held until `go` is set, so the job cannot finish before suspend() has
            // been called.
            eventually([&] { return go.load(); });
            return 1L;
        },
        std::plus<>());
    job.suspend();
    go = true;
    // The held bodies must return before the suspension can take hold, hence `go` first. A job
    // that has finished instead is accepted too.
    ASSERT_TRUE(eventually([&] { return job.isSuspended() || job.isFinished(); }));
    // Nobody calls resume(), so on a suspended job result() would wait forever if it did not
    // resume the job itself. The full sum shows that no index was lost or counted twice.
    EXPECT_EQ(job.result(), 200000);
}

} // namespace
