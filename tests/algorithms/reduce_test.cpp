// Tests of how parallelReduce keeps and combines its partial results: a
// result type of megabytes on an ordinary stack, combining along the way
// with few partial results alive, and the reproducible reduce, bit for bit
// on pools of every size.
//
// No test measures time.
#include <concurrent/algorithms>

#include <core/threadpool>

#include "testnames.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <pthread.h>

using namespace TrelmConcurrent;

namespace {

// Runs `work` on a thread of its own with a stack of `bytes`, the size a
// thread gets by default, so that a frame too large for it crashes the test.
template <class Work>
void onStackOf(std::size_t bytes, Work work)
{
    pthread_attr_t attributes;
    ASSERT_EQ(pthread_attr_init(&attributes), 0);
    ASSERT_EQ(pthread_attr_setstacksize(&attributes, bytes), 0);
    pthread_t thread;
    ASSERT_EQ(pthread_create(
                  &thread, &attributes,
                  [](void* argument) -> void* {
                      (*static_cast<Work*>(argument))();
                      return nullptr;
                  },
                  &work),
              0);
    pthread_attr_destroy(&attributes);
    pthread_join(thread, nullptr);
}

// A 2 MB result: three copies of it on one frame chain would overflow an
// 8 MB stack together with the caller's two (identity and result).
using Big = std::array<std::uint32_t, 512 * 1024>;

TEST(LargeResult, TwoMegabytePartialsRunOnAnEightMegabyteStack)
{
    TrelmThreadPool pool(3);
    for (bool reproducible : {false, true}) {
        SCOPED_TRACE(reproducible ? "reproducible" : "ordinary");
        std::uint64_t total = 0;
        std::uint32_t first = 0;
        onStackOf(std::size_t(8) << 20, [&] {
            ParallelOptions options;
            options.pool = &pool;
            options.reproducible = reproducible;
            const Big result = parallelReduce(
                0, 4096, Big{},
                [](int begin, int end) {
                    Big partial{};
                    for (int i = begin; i < end; ++i)
                        partial[std::size_t(i) % partial.size()] += 1;
                    return partial;
                },
                [](const Big& a, const Big& b) {
                    Big sum = a;
                    for (std::size_t i = 0; i < sum.size(); ++i)
                        sum[i] += b[i];
                    return sum;
                },
                options);
            for (std::uint32_t v : result)
                total += v;
            first = result[0];
        });
        EXPECT_EQ(total, 4096u);
        EXPECT_EQ(first, 1u);
    }
}

// Counts the partial results alive at once.
struct Counted
{
    static std::atomic<int> alive;
    static std::atomic<int> mostAlive;
    long value = 0;
    Counted() { born(); }
    explicit Counted(long v) : value(v) { born(); }
    Counted(const Counted& other) : value(other.value) { born(); }
    Counted(Counted&& other) noexcept : value(other.value) { born(); }
    Counted& operator=(const Counted&) = default;
    Counted& operator=(Counted&&) = default;
    ~Counted() { alive.fetch_sub(1, std::memory_order_relaxed); }
    static void born()
    {
        const int now = alive.fetch_add(1, std::memory_order_relaxed) + 1;
        int most = mostAlive.load(std::memory_order_relaxed);
        while (now > most && !mostAlive.compare_exchange_weak(most, now)) {
        }
    }
};
std::atomic<int> Counted::alive{0};
std::atomic<int> Counted::mostAlive{0};

// The partial results are combined as the blocks end, adjacent ones first:
// however many blocks run, the job keeps a few partial results per thread,
// and combines them on the pool's threads, not only on the caller.
TEST(CombiningAlongTheWay, PartialResultsStayFewAndCombinesRunOnThePool)
{
    constexpr int Threads = 4;
    TrelmThreadPool pool(Threads);
    std::atomic<int> blocks{0};
    std::atomic<int> combinesOffCaller{0};
    const auto caller = std::this_thread::get_id();
    Counted::mostAlive = 0;
    ParallelLoopStatistics statistics;
    ParallelOptions options;
    options.statistics = &statistics;
    const Counted result = parallelReduce(
        pool, 0, 200000, Counted(0),
        [&](int begin, int end) {
            blocks++;
            // Small blocks: some work per index, so that there are many.
            volatile long spin = 0;
            for (int i = begin; i < end; ++i)
                for (int k = 0; k < 20; ++k)
                    spin = spin + k;
            return Counted(end - begin);
        },
        [&](const Counted& a, const Counted& b) {
            if (std::this_thread::get_id() != caller)
                combinesOffCaller++;
            return Counted(a.value + b.value);
        },
        options);
    EXPECT_EQ(result.value, 200000)
        << blocks.load() << " blocks, " << Counted::mostAlive.load() << " alive at most";
    // Combined as they end, the partial results alive at once stay far
    // fewer than the blocks (keeping every one until the end, as a fold
    // after the loop would, makes them as many). A thread that finds another
    // combining leaves its run for it, so how few depends on the timing;
    // half the blocks is a bound that only keeping them all reaches.
    if (blocks.load() >= 100) {
        EXPECT_LT(Counted::mostAlive.load(), blocks.load() / 2) << blocks.load() << " blocks";
    }
    // Combines run where the blocks end, on the pool's threads too.
    if (blocks.load() >= 100 && statistics.workers > 1) {
        EXPECT_GT(combinesOffCaller.load(), 0);
    }
}

// ---- reproducible ------------------------------------------------------------

// Doubles of very different magnitudes, whose sum depends on the order of
// the additions in its last bits.
double term(std::int64_t i)
{
    const double x = double((i * 2654435761) % 1000003) / 1000003.0;
    return std::ldexp(x, int(i % 40) - 20) * ((i & 1) ? -1.0 : 1.0);
}

struct ReproducibleCase
{
    const char* name;
    std::int64_t count;
    bool perIndex;
};

void PrintTo(const ReproducibleCase& c, std::ostream* os)
{
    *os << c.name << " {" << c.count << " indices, " << (c.perIndex ? "per index" : "per block")
        << "}";
}

class Reproducible : public ::testing::TestWithParam<ReproducibleCase>
{
};

double sumOf(const ReproducibleCase& c, TrelmThreadPool* pool, bool async)
{
    ParallelOptions options;
    options.pool = pool;
    options.reproducible = true;
    const auto perBlock = [](std::int64_t begin, std::int64_t end) {
        double s = 0.0;
        for (std::int64_t i = begin; i < end; ++i)
            s += term(i);
        return s;
    };
    const auto perIndex = [](std::int64_t i) { return term(i); };
    if (async) {
        if (c.perIndex) {
            auto job = parallelReduceAsync(std::int64_t(0), c.count, 0.0, perIndex, std::plus<>(),
                                           options);
            return job.result();
        }
        auto job =
            parallelReduceAsync(std::int64_t(0), c.count, 0.0, perBlock, std::plus<>(), options);
        return job.result();
    }
    return c.perIndex
               ? parallelReduce(std::int64_t(0), c.count, 0.0, perIndex, std::plus<>(), options)
               : parallelReduce(std::int64_t(0), c.count, 0.0, perBlock, std::plus<>(), options);
}

// The same bits on pools of 1, 2, 3, 7 and all hardware threads, blocking
// and asynchronous, run after run.
TEST_P(Reproducible, SameBitsOnEveryPool)
{
    const ReproducibleCase& c = GetParam();
    const double reference = sumOf(c, nullptr, false);
    const int all = int(std::max(1u, std::thread::hardware_concurrency()));
    for (int threads : {1, 2, 3, 7, all}) {
        TrelmThreadPool pool(threads);
        for (int round = 0; round < 3; ++round) {
            const double got = sumOf(c, &pool, round == 1);
            EXPECT_EQ(std::bit_cast<std::uint64_t>(got), std::bit_cast<std::uint64_t>(reference))
                << threads << " threads, round " << round << ": " << got << " against "
                << reference;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Sizes, Reproducible,
                         ::testing::Values(ReproducibleCase{"Empty", 0, false},
                                           ReproducibleCase{"One", 1, true},
                                           ReproducibleCase{"BelowTheLeaves", 1000, true},
                                           ReproducibleCase{"AtTheLeaves", 1024, false},
                                           ReproducibleCase{"PastTheLeaves", 1025, true},
                                           ReproducibleCase{"TwoToTheTwenty", 1 << 20, false},
                                           ReproducibleCase{"Odd", 3'000'017, false}),
                         TrelmTest::ByName());

// The combine is applied in index order from the identity, like the
// ordinary reduce's: a non-commutative combine gives the serial result.
TEST(ReproducibleOrder, NonCommutativeCombineGivesTheSerialResult)
{
    TrelmThreadPool pool(4);
    ParallelOptions options;
    options.pool = &pool;
    options.reproducible = true;
    for (int n : {0, 1, 5, 1023, 1024, 1025, 5000}) {
        const std::string got = parallelReduce(
            0, n, std::string("<"), [](int i) { return std::to_string(i % 10); },
            [](const std::string& a, const std::string& b) { return a + b; }, options);
        std::string expected = "<";
        for (int i = 0; i < n; ++i)
            expected += std::to_string(i % 10);
        EXPECT_EQ(got, expected) << n << " indices";
    }
}

} // namespace
