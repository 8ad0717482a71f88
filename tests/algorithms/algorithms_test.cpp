// Tests of the algorithms beyond the loop itself: index types, reductions,
// invocations, handles, the default pool and nesting. The loop's own
// behaviour (blocks, recruiting, cancelling, suspending) is tested in
// parallelfor_test.cpp.
//
// No test measures time. Waits are bounded by a generous deadline that only
// a hang reaches.
#include <concurrent/algorithms>

#include <core/exception>
#include <core/threadpool>

#include "testnames.h"
#include "testsync.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <new>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

using namespace TrelmConcurrent;

namespace {

using TrelmTest::eventually;

// ---- index types -------------------------------------------------------------

template <class Index>
class IndexTypes : public ::testing::Test
{
};
using AllIndexTypes = ::testing::Types<signed char, unsigned char, short, unsigned short, int,
                                       unsigned, long, unsigned long long, std::size_t>;
// Numbered, not named: GoogleTest lists each type beside its number, and
// ctest names these cases after the type (IndexTypes.<test><signed char>),
// which it can only do for numbered ones.
TYPED_TEST_SUITE(IndexTypes, AllIndexTypes);

TYPED_TEST(IndexTypes, BothBodyFormsVisitEveryIndexOnce)
{
    using Index = TypeParam;
    TrelmThreadPool pool(4);
    // The lowest values of the type up to the highest: the whole type for
    // the narrow ones, a window at each end for the wide ones.
    const Index low = std::numeric_limits<Index>::min();
    const Index high = std::numeric_limits<Index>::max();
    const bool narrow = sizeof(Index) <= 2;
    for (const auto& range :
         {std::pair<Index, Index>{low, narrow ? high : Index(low + Index(3000))},
          std::pair<Index, Index>{narrow ? low : Index(high - Index(3000)), high}}) {
        const Index begin = range.first;
        const Index end = range.second;
        const std::size_t n = std::size_t(std::uint64_t(end) - std::uint64_t(begin));
        std::vector<std::atomic<int>> perIndex(n);
        std::vector<std::atomic<int>> perBlock(n);
        parallelFor(pool, begin, end, [&](Index i) {
            perIndex[std::size_t(std::uint64_t(i) - std::uint64_t(begin))]++;
        });
        parallelFor(pool, begin, end, [&](Index first, Index last) {
            ASSERT_LT(first, last);
            for (Index i = first; i != last; ++i)
                perBlock[std::size_t(std::uint64_t(i) - std::uint64_t(begin))]++;
        });
        for (std::size_t i = 0; i < n; ++i) {
            ASSERT_EQ(perIndex[i].load(), 1) << "index " << i << " of the per-index form";
            ASSERT_EQ(perBlock[i].load(), 1) << "index " << i << " of the block form";
        }
    }
}

TEST(IndexTypes, RangeBeyondInt64MaxIsRefusedBeforeAnyWork)
{
    TrelmThreadPool pool(2);
    std::atomic<int> calls{0};
    const std::uint64_t end = std::numeric_limits<std::uint64_t>::max();
    EXPECT_THROW(parallelFor(pool, std::uint64_t(0), end, [&](std::uint64_t) { calls++; }),
                 std::length_error);
    EXPECT_THROW(
        (void)parallelForAsync(pool, std::uint64_t(0), end, [&](std::uint64_t) { calls++; }),
        std::length_error);
    EXPECT_EQ(calls.load(), 0);
    // One index fewer than INT64_MAX + 1 is fine, and cancelled at once.
    auto job = parallelForAsync(pool, std::int64_t(0), std::numeric_limits<std::int64_t>::max(),
                                [&](std::int64_t, std::int64_t) { calls++; });
    job.cancel();
    job.waitForFinished();
    EXPECT_TRUE(job.isCanceled());
}

// ---- reductions --------------------------------------------------------------

// A stretch [first, last) of indices, or a mark that two stretches were
// combined out of order. Combining is associative but not commutative, so
// only a combine in index order gives back the whole range.
struct Stretch
{
    std::int64_t first = 0;
    std::int64_t last = 0;
    bool empty = true;
    bool broken = false;
};

Stretch joined(Stretch a, Stretch b)
{
    if (a.broken || b.broken)
        return Stretch{0, 0, false, true};
    if (a.empty)
        return b;
    if (b.empty)
        return a;
    if (a.last != b.first)
        return Stretch{0, 0, false, true};
    return Stretch{a.first, b.last, false, false};
}

enum class Form { Block, PerIndex };

struct ReduceCase
{
    const char* name;
    int threads; // 0: the default pool
    std::int64_t begin;
    std::int64_t end;
    Form form;
};

void PrintTo(const ReduceCase& c, std::ostream* os)
{
    *os << c.name << " {[" << c.begin << ", " << c.end << "), ";
    if (c.threads > 0)
        *os << "threads " << c.threads;
    else
        *os << "the default pool";
    *os << ", " << (c.form == Form::Block ? "per block" : "per index") << "}";
}

class Reductions : public ::testing::TestWithParam<ReduceCase>
{
};

TEST_P(Reductions, CombineInIndexOrderFromIdentity)
{
    const ReduceCase& c = GetParam();
    std::unique_ptr<TrelmThreadPool> pool;
    ParallelOptions options;
    if (c.threads > 0) {
        pool = std::make_unique<TrelmThreadPool>(c.threads);
        options.pool = pool.get();
    }
    std::atomic<int> calls{0};
    const auto blockPartial = [&](std::int64_t first, std::int64_t last) {
        calls++;
        return Stretch{first, last, false, false};
    };
    const auto indexPartial = [&](std::int64_t i) {
        calls++;
        return Stretch{i, i + 1, false, false};
    };
    // Run twice, once blocking and once asynchronously.
    for (int round = 0; round < 2; ++round) {
        calls = 0;
        Stretch result;
        if (round == 0) {
            result = c.form == Form::Block
                         ? parallelReduce(c.begin, c.end, Stretch{}, blockPartial, joined, options)
                         : parallelReduce(c.begin, c.end, Stretch{}, indexPartial, joined, options);
        } else {
            auto job =
                c.form == Form::Block
                    ? parallelReduceAsync(c.begin, c.end, Stretch{}, blockPartial, joined, options)
                    : parallelReduceAsync(c.begin, c.end, Stretch{}, indexPartial, joined, options);
            result = job.result();
            EXPECT_TRUE(job.isFinished());
        }
        EXPECT_FALSE(result.broken) << "combined out of order, round " << round;
        if (c.end <= c.begin) {
            EXPECT_TRUE(result.empty) << "an empty range gives the identity";
            EXPECT_EQ(calls.load(), 0);
        } else {
            EXPECT_EQ(result.first, c.begin);
            EXPECT_EQ(result.last, c.end);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Reductions,
    ::testing::Values(ReduceCase{"Empty", 4, 5, 5, Form::Block},
                      ReduceCase{"Reversed", 4, 9, 2, Form::PerIndex},
                      ReduceCase{"OneIndex", 4, 3, 4, Form::PerIndex},
                      ReduceCase{"OneThread", 1, 0, 100000, Form::Block},
                      ReduceCase{"TwoThreads", 2, -50000, 50000, Form::PerIndex},
                      ReduceCase{"ManyThreads", 8, 0, 1000000, Form::Block},
                      ReduceCase{"ManyThreadsPerIndex", 8, 0, 300000, Form::PerIndex},
                      ReduceCase{"DefaultPool", 0, 0, 1000000, Form::Block},
                      ReduceCase{"NearInt64Max", 4, std::numeric_limits<std::int64_t>::max() - 5000,
                                 std::numeric_limits<std::int64_t>::max(), Form::PerIndex}),
    TrelmTest::ByName());

TEST(Reductions, ResultHasTheTypeOfTheIdentity)
{
    TrelmThreadPool pool(4);
    const double sum = parallelReduce(
        pool, 0, 1000, 0.0, [](int i) { return 0.5 * i; }, std::plus<>());
    EXPECT_DOUBLE_EQ(sum, 0.5 * 999 * 1000 / 2);
    static_assert(std::is_same_v<decltype(parallelReduce(
                                     0, 1, 0L, [](int) { return 1; }, std::plus<>())),
                                 long>);
}

TEST(Reductions, ExceptionsFromPartialAndCombineArriveWithTheirType)
{
    TrelmThreadPool pool(4);
    const auto throwingPartial = [](int first, int) -> long {
        if (first >= 0)
            throw std::out_of_range("partial");
        return 0;
    };
    EXPECT_THROW(parallelReduce(pool, 0, 100000, 0L, throwingPartial, std::plus<>()),
                 std::out_of_range);
    auto job = parallelReduceAsync(pool, 0, 100000, 0L, throwingPartial, std::plus<>());
    EXPECT_THROW(job.result(), std::out_of_range);
    EXPECT_THROW(job.throwPossibleException(), std::out_of_range);

    // The combine throws in the final fold (on one thread) or inside a
    // block (per-index form): either way it reaches the caller.
    const auto throwingCombine = [](long a, long b) -> long {
        if (a + b > 5000)
            throw std::invalid_argument("combine");
        return a + b;
    };
    EXPECT_THROW(parallelReduce(
                     pool, 0, 100000, 0L, [](int first, int last) { return long(last - first); },
                     throwingCombine),
                 std::invalid_argument);
    EXPECT_THROW(parallelReduce(
                     pool, 0, 100000, 0L, [](int) { return 1L; }, throwingCombine),
                 std::invalid_argument);
}

TEST(Reductions, CancelledJobHasNoResult)
{
    TrelmThreadPool pool(2);
    std::atomic<bool> started{false};
    std::atomic<bool> release{false};
    // The blocks wait for the cancel, so the job cannot finish before it.
    auto job = parallelReduceAsync(
        pool, 0, 1 << 30, 0L,
        [&](int first, int last) {
            started = true;
            eventually([&] { return release.load(); });
            return long(last - first);
        },
        std::plus<>());
    ASSERT_TRUE(eventually([&] { return started.load(); }));
    job.cancel();
    release = true;
    EXPECT_THROW(job.result(), ParallelCanceled);
    EXPECT_TRUE(job.isCanceled());
}

// ---- invocations -------------------------------------------------------------

TEST(Invocations, EveryFunctionRunsOnce)
{
    for (int threads : {1, 2, 8}) {
        TrelmThreadPool pool(threads);
        std::array<std::atomic<int>, 5> runs{};
        parallelInvoke(
            pool, [&] { runs[0]++; }, [&] { runs[1]++; }, [&] { runs[2]++; }, [&] { runs[3]++; },
            [&] { runs[4]++; });
        for (const auto& r : runs)
            EXPECT_EQ(r.load(), 1) << threads << " threads";
        parallelInvoke([&] { runs[0]++; });
        EXPECT_EQ(runs[0].load(), 2);
    }
}

// Two functions that can finish only together: each waits for the other to
// have started. They meet only if they run at once, which on a pool of two
// threads takes the caller and one pool thread.
TEST(Invocations, FunctionsRunAtOnce)
{
    TrelmThreadPool pool(2);
    std::atomic<int> arrived{0};
    std::atomic<int> met{0};
    const auto meet = [&] {
        arrived++;
        if (eventually([&] { return arrived.load() == 2; }))
            met++;
    };
    parallelInvoke(pool, meet, meet);
    EXPECT_EQ(met.load(), 2);
}

TEST(Invocations, FirstExceptionArrivesWithItsType)
{
    TrelmThreadPool pool(4);
    std::atomic<int> ran{0};
    EXPECT_THROW(parallelInvoke(
                     pool, [&] { ran++; }, [] { throw std::domain_error("g"); }, [&] { ran++; }),
                 std::domain_error);
    auto job = parallelInvokeAsync(pool, [] { throw std::overflow_error("f"); });
    EXPECT_THROW(job.result(), std::overflow_error);
}

TEST(Invocations, AsyncFormOwnsMoveOnlyFunctions)
{
    TrelmThreadPool pool(2);
    std::atomic<int> sum{0};
    auto one = std::make_unique<int>(1);
    auto two = std::make_unique<int>(2);
    ParallelHandle<void> job = parallelInvokeAsync(
        pool, [&sum, p = std::move(one)] { sum += *p; }, [&sum, p = std::move(two)] { sum += *p; });
    job.result();
    EXPECT_EQ(sum.load(), 3);
    EXPECT_EQ(job.progressValue(), 2);
    EXPECT_EQ(job.progressMaximum(), 2);
}

// ---- handles -----------------------------------------------------------------

TEST(Handles, EmptyHandleAnswersLikeAFinishedEmptyJob)
{
    ParallelHandle<void> none;
    ParallelHandle<double> noValue;
    ParallelHandle<void> moved = parallelForAsync(0, 10, [](int) {});
    ParallelHandle<void> target = std::move(moved);
    for (ParallelHandle<void>* h : {&none, &moved}) {
        EXPECT_EQ(h->progressValue(), 0);
        EXPECT_EQ(h->progressMinimum(), 0);
        EXPECT_EQ(h->progressMaximum(), 0);
        EXPECT_TRUE(h->isFinished());
        EXPECT_FALSE(h->isCanceled());
        EXPECT_FALSE(h->isSuspending());
        EXPECT_FALSE(h->isSuspended());
        h->cancel();
        h->suspend();
        h->resume();
        h->waitForFinished();
        EXPECT_NO_THROW(h->throwPossibleException());
        EXPECT_EQ(h->statistics().workers, 0);
        EXPECT_THROW(h->result(), std::logic_error);
    }
    EXPECT_THROW(noValue.result(), std::logic_error);
    target.result();
    EXPECT_TRUE(target.isFinished());
}

// Moving a handle, by construction or assignment (over an empty handle or
// one that holds a job), carries the job and its result along.
TEST(Handles, MovingCarriesTheResult)
{
    TrelmThreadPool pool(2);
    const auto sum = [&] {
        return parallelReduceAsync(
            pool, 0, 100, 0L, [](int i) { return long(i); }, std::plus<>());
    };
    ParallelHandle<long> assigned;
    assigned = sum();
    EXPECT_EQ(assigned.result(), 4950);
    assigned = sum(); // over a handle that holds a finished job
    EXPECT_EQ(assigned.result(), 4950);
    ParallelHandle<long> constructed(std::move(assigned));
    EXPECT_EQ(constructed.result(), 4950);
    EXPECT_THROW(assigned.result(), std::logic_error);
}

// A TrelmException whose copy fails, as when memory runs out: the job must
// still end failed, never as a success.
class UncopyableError : public TrelmException
{
public:
    void raise() const override { throw *this; }
    UncopyableError* clone() const override { throw std::bad_alloc(); }
};

TEST(Handles, FailureSurvivesAnExceptionThatCannotBeKept)
{
    TrelmThreadPool pool(4);
    std::atomic<int> blocks{0};
    const auto failing = [&](int, int) {
        blocks++;
        throw UncopyableError();
    };
    EXPECT_THROW(parallelFor(pool, 0, 100000, failing), std::bad_alloc);
    auto job = parallelForAsync(pool, 0, 100000, failing);
    job.waitForFinished();
    EXPECT_THROW(job.result(), std::exception);
    EXPECT_TRUE(job.isCanceled()) << "a failed job reads cancelled";
    EXPECT_GT(blocks.load(), 0);
}

// ---- the default pool and nesting ----------------------------------------------

TEST(DefaultPool, AlgorithmsWithoutAPoolUseIt)
{
    ASSERT_NE(TrelmThreadPool::globalInstance(), nullptr);
    std::vector<std::atomic<int>> visits(200000);
    parallelFor(std::size_t(0), visits.size(), [&](std::size_t i) { visits[i]++; });
    for (const auto& v : visits)
        ASSERT_EQ(v.load(), 1);
    EXPECT_EQ(parallelReduce(
                  0, 100000, 0L, [](int i) { return long(i); }, std::plus<>()),
              100000L * 99999 / 2);
}

// Loops three deep, and a recursive invocation, on pools of one and two
// threads and on a larger one: the blocking forms always finish, since a
// caller does the work that no pool thread takes.
TEST(Nesting, NoDeadlockAtAnyDepth)
{
    for (int threads : {1, 2, 8}) {
        TrelmThreadPool pool(threads);
        std::atomic<long> leaves{0};
        parallelFor(pool, 0, 16, [&](int) {
            parallelFor(pool, 0, 16, [&](int) {
                parallelFor(pool, 0, 64, [&](int first, int last) { leaves += last - first; });
            });
        });
        EXPECT_EQ(leaves.load(), 16L * 16 * 64) << threads << " threads";

        // fib(18) by parallelInvoke at every level: thousands of nested jobs.
        std::function<long(int)> fib = [&](int n) -> long {
            if (n < 2)
                return n;
            long a = 0;
            long b = 0;
            parallelInvoke(
                pool, [&] { a = fib(n - 1); }, [&] { b = fib(n - 2); });
            return a + b;
        };
        EXPECT_EQ(fib(18), 2584) << threads << " threads";

        const long total = parallelReduce(
            pool, 0, 32, 0L,
            [&](int) {
                return parallelReduce(
                    pool, 0, 1000, 0L, [](int i) { return long(i); }, std::plus<>());
            },
            std::plus<>());
        EXPECT_EQ(total, 32L * 999 * 1000 / 2) << threads << " threads";
    }
}

} // namespace
