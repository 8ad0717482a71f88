// Tests of ParallelLoopEngine used directly, as a derived engine of one's own
// uses it, on the edges the algorithms rarely reach.
//
// No test measures time; the assertions are on states and counts.
#include <concurrent/algorithms>

#include <core/threadpool>

#include <gtest/gtest.h>

#include "testnames.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <ostream>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

using TrelmConcurrent::ParallelLoopEngine;
using Scheduling = TrelmConcurrent::ParallelLoopEngine::Scheduling;

// Counts the visits of every offset and which threads ran blocks; throws
// from the block that holds `throwAt`, if set.
class CountingEngine final : public ParallelLoopEngine
{
public:
    CountingEngine(TrelmThreadPool* pool, std::int64_t count, Scheduling scheduling,
                   std::int64_t throwAt = -1)
        : ParallelLoopEngine(pool, count, scheduling), m_visits(std::size_t(count > 0 ? count : 0)),
          m_throwAt(throwAt)
    {
    }

    int wrongVisits() const
    {
        int wrong = 0;
        for (const auto& v : m_visits)
            wrong += v.load() != 1;
        return wrong;
    }
    int badBlocks() const { return m_badBlocks.load(); }
    bool ranOnOtherThread() const { return m_otherThread.load(); }

protected:
    void runBlock(std::int64_t blockBegin, std::int64_t blockEnd) override
    {
        if (blockBegin >= blockEnd || blockBegin < 0 || blockEnd > iterationCount())
            m_badBlocks.fetch_add(1);
        if (std::this_thread::get_id() != m_owner)
            m_otherThread.store(true);
        if (m_throwAt >= blockBegin && m_throwAt < blockEnd)
            throw std::out_of_range("thrown at the chosen offset");
        for (std::int64_t i = blockBegin; i < blockEnd; ++i)
            m_visits[std::size_t(i)].fetch_add(1, std::memory_order_relaxed);
    }

private:
    std::vector<std::atomic<int>> m_visits;
    const std::int64_t m_throwAt;
    const std::thread::id m_owner = std::this_thread::get_id();
    std::atomic<int> m_badBlocks{0};
    std::atomic<bool> m_otherThread{false};
};

// ---- no pool ---------------------------------------------------------------

enum class Form { Blocking, Async };

struct NoPoolCase
{
    const char* name;
    Scheduling scheduling;
    Form form;
    std::int64_t count;
};

void PrintTo(const NoPoolCase& c, std::ostream* out)
{
    *out << c.name << " (" << (c.scheduling == Scheduling::Adaptive ? "adaptive" : "tasks") << ", "
         << (c.form == Form::Blocking ? "blocking" : "async") << ", " << c.count << " offsets)";
}

class NoPool : public ::testing::TestWithParam<NoPoolCase>
{
};

// A null pool runs the whole job on the calling thread and never touches a
// pool: the blocking form before it returns, the asynchronous one before
// startAsync() returns.
TEST_P(NoPool, RunsEveryOffsetOnTheCallingThread)
{
    const NoPoolCase c = GetParam();
    auto engine = std::make_unique<CountingEngine>(nullptr, c.count, c.scheduling);
    CountingEngine& counted = *engine;
    if (c.form == Form::Blocking) {
        counted.runBlocking();
        EXPECT_EQ(counted.indicesDone(), c.count);
    } else {
        TrelmConcurrent::ParallelHandle<void> job =
            TrelmConcurrent::parallelStartAsync<void>(std::move(engine));
        EXPECT_TRUE(job.isFinished()) << "with no pool the job ends inside the start";
        EXPECT_FALSE(job.isCanceled());
        EXPECT_NO_THROW(job.result());
        EXPECT_EQ(job.progressMaximum(), int(c.count));
        EXPECT_EQ(job.progressValue(), int(c.count));
        EXPECT_EQ(counted.indicesDone(), c.count);
        EXPECT_EQ(counted.wrongVisits(), 0);
        EXPECT_EQ(counted.badBlocks(), 0);
        EXPECT_FALSE(counted.ranOnOtherThread());
        EXPECT_LE(job.statistics().workers, 1);
        EXPECT_EQ(job.statistics().recruitsStarted, 0);
        return;
    }
    EXPECT_EQ(counted.wrongVisits(), 0);
    EXPECT_EQ(counted.badBlocks(), 0);
    EXPECT_FALSE(counted.ranOnOtherThread());
    EXPECT_LE(counted.statistics().workers, 1);
    EXPECT_EQ(counted.statistics().recruitsStarted, 0);
}

// clang-format off
const NoPoolCase noPoolCases[] = {
    {"AdaptiveBlockingEmpty", Scheduling::Adaptive, Form::Blocking, 0},
    {"AdaptiveBlockingOne", Scheduling::Adaptive, Form::Blocking, 1},
    {"AdaptiveBlockingMany", Scheduling::Adaptive, Form::Blocking, 100000},
    {"AdaptiveAsyncEmpty", Scheduling::Adaptive, Form::Async, 0},
    {"AdaptiveAsyncMany", Scheduling::Adaptive, Form::Async, 100000},
    {"TasksBlocking", Scheduling::EachIndexATask, Form::Blocking, 5},
    {"TasksAsync", Scheduling::EachIndexATask, Form::Async, 5},
};
// clang-format on
INSTANTIATE_TEST_SUITE_P(Table, NoPool, ::testing::ValuesIn(noPoolCases), TrelmTest::ByName());

// Exceptions still arrive with their type, in both forms.
TEST(NoPoolExceptions, ArriveWithTheirType)
{
    for (const Scheduling scheduling : {Scheduling::Adaptive, Scheduling::EachIndexATask}) {
        CountingEngine blocking(nullptr, 10, scheduling, 3);
        EXPECT_THROW(blocking.runBlocking(), std::out_of_range);

        TrelmConcurrent::ParallelHandle<void> job = TrelmConcurrent::parallelStartAsync<void>(
            std::make_unique<CountingEngine>(nullptr, 10, scheduling, 3));
        EXPECT_TRUE(job.isFinished());
        EXPECT_THROW(job.result(), std::out_of_range);
    }
}

// A loop on a real pool nested in a block of a loop with no pool runs as
// usual, and the outer loop, which has no pool, offers it nothing.
TEST(NoPoolNesting, InnerLoopOnAPoolRuns)
{
    TrelmThreadPool pool(2);
    std::atomic<std::int64_t> innerSum{0};
    class Outer final : public ParallelLoopEngine
    {
    public:
        Outer(TrelmThreadPool& inner, std::atomic<std::int64_t>& sum)
            : ParallelLoopEngine(nullptr, 4), m_inner(inner), m_sum(sum)
        {
        }

    protected:
        void runBlock(std::int64_t blockBegin, std::int64_t blockEnd) override
        {
            for (std::int64_t i = blockBegin; i < blockEnd; ++i)
                TrelmConcurrent::parallelFor(m_inner, 0, 1000, [this](int j) { m_sum += j; });
        }

    private:
        TrelmThreadPool& m_inner;
        std::atomic<std::int64_t>& m_sum;
    } outer(pool, innerSum);
    outer.runBlocking();
    EXPECT_EQ(innerSum.load(), 4 * (999 * 1000 / 2));
}

// ---- statistics of the blocks handed out ----------------------------------

// Every block the body was given, as the body saw it.
class BlockLog
{
public:
    void add(std::int64_t size)
    {
        const std::lock_guard held(m_lock);
        m_sizes.push_back(size);
    }
    std::vector<std::int64_t> sorted() const
    {
        std::vector<std::int64_t> sizes = m_sizes;
        std::sort(sizes.begin(), sizes.end());
        return sizes;
    }

private:
    mutable std::mutex m_lock;
    std::vector<std::int64_t> m_sizes;
};

// What the statistics must say of the blocks the body saw: the count, the
// smallest and the largest exactly, the median within its power-of-two
// class.
void expectStatisticsOf(const BlockLog& log, const TrelmConcurrent::ParallelLoopStatistics& stats)
{
    const std::vector<std::int64_t> sizes = log.sorted();
    ASSERT_FALSE(sizes.empty());
    EXPECT_EQ(stats.blocks, std::int64_t(sizes.size()));
    EXPECT_EQ(stats.minBlockSize, sizes.front());
    EXPECT_EQ(stats.maxBlockSize, sizes.back());
    const std::int64_t median = sizes[(sizes.size() - 1) / 2];
    EXPECT_EQ(std::bit_width(std::uint64_t(stats.medianBlockSize)),
              std::bit_width(std::uint64_t(median)))
        << "median " << stats.medianBlockSize << ", exact " << median;
    EXPECT_GE(stats.medianBlockSize, stats.minBlockSize);
    EXPECT_LE(stats.medianBlockSize, stats.maxBlockSize);
}

struct StatisticsCase
{
    const char* name;
    int poolThreads;
    int count;
    int sqrtsPerIndex; // the cost of an index
};

void PrintTo(const StatisticsCase& c, std::ostream* out)
{
    *out << c.name << " (pool of " << c.poolThreads << ", " << c.count << " indices, "
         << c.sqrtsPerIndex << " square roots each)";
}

class BlockStatistics : public ::testing::TestWithParam<StatisticsCase>
{
protected:
    std::function<void(int, int)> body()
    {
        return [this](int b, int e) {
            log.add(e - b);
            double x = 1.0;
            for (int i = b; i < e; ++i)
                for (int step = 0; step < GetParam().sqrtsPerIndex; ++step)
                    x = std::sqrt(x + double(step));
            sink.store(x, std::memory_order_relaxed);
        };
    }

    BlockLog log;
    std::atomic<double> sink{0.0};
};

TEST_P(BlockStatistics, DescribeTheBlocksHandedOut)
{
    const StatisticsCase c = GetParam();
    TrelmThreadPool pool(c.poolThreads);
    TrelmConcurrent::ParallelLoopStatistics stats;
    TrelmConcurrent::parallelFor(pool, 0, c.count, body(), {.statistics = &stats});
    expectStatisticsOf(log, stats);
}

TEST_P(BlockStatistics, DescribeTheBlocksHandedOutAsync)
{
    const StatisticsCase c = GetParam();
    TrelmThreadPool pool(c.poolThreads);
    TrelmConcurrent::ParallelHandle<void> job =
        TrelmConcurrent::parallelForAsync(pool, 0, c.count, body());
    job.result();
    expectStatisticsOf(log, job.statistics());
}

// clang-format off
const StatisticsCase statisticsCases[] = {
    {"OneIndex", 4, 1, 1},
    {"AloneOneBlock", 1, 10000, 1},
    {"CheapIndices", 4, 1 << 20, 1},
    {"CostlyIndices", 4, 20000, 200},
    {"FewCostlyIndices", 8, 64, 20000},
};
// clang-format on
INSTANTIATE_TEST_SUITE_P(Table, BlockStatistics, ::testing::ValuesIn(statisticsCases),
                         TrelmTest::ByName());

// A pool nobody can join runs a blocking loop as one block, and the
// statistics say so; tasks are blocks of one; a block that threw counts.
TEST(BlockStatisticsEdges, OneBlockTasksAndFailures)
{
    TrelmThreadPool single(1);
    TrelmConcurrent::ParallelLoopStatistics stats;
    TrelmConcurrent::parallelFor(single, 0, 12345, [](int, int) {}, {.statistics = &stats});
    EXPECT_EQ(stats.blocks, 1);
    EXPECT_EQ(stats.minBlockSize, 12345);
    EXPECT_EQ(stats.medianBlockSize, 12345);
    EXPECT_EQ(stats.maxBlockSize, 12345);

    TrelmThreadPool pool(3);
    CountingEngine tasks(&pool, 7, Scheduling::EachIndexATask);
    tasks.runBlocking();
    EXPECT_EQ(tasks.statistics().blocks, 7);
    EXPECT_EQ(tasks.statistics().minBlockSize, 1);
    EXPECT_EQ(tasks.statistics().medianBlockSize, 1);
    EXPECT_EQ(tasks.statistics().maxBlockSize, 1);

    TrelmConcurrent::ParallelLoopStatistics failed;
    EXPECT_THROW(TrelmConcurrent::parallelFor(single, 0, 100,
                                              [](int, int) { throw std::runtime_error("no"); },
                                              {.statistics = &failed}),
                 std::runtime_error);
    EXPECT_EQ(failed.blocks, 1);
    EXPECT_EQ(failed.maxBlockSize, 100);

    TrelmConcurrent::ParallelLoopStatistics empty;
    TrelmConcurrent::parallelFor(pool, 0, 0, [](int, int) {}, {.statistics = &empty});
    EXPECT_EQ(empty.blocks, 0);
    EXPECT_EQ(empty.minBlockSize, 0);
    EXPECT_EQ(empty.medianBlockSize, 0);
    EXPECT_EQ(empty.maxBlockSize, 0);
}

// ---- how long a block may run ---------------------------------------------

// About a third of a microsecond of arithmetic that the compiler cannot fold.
double costlyIndex(int i)
{
    double x = 1.0 + double(i & 7);
    for (int step = 0; step < 64; ++step)
        x = std::sqrt(x + double(step));
    return x;
}

// An asynchronous loop whose indices turn dear halfway (the blocks grew on
// the cheap ones) must not keep its large blocks: a cancellation or a
// suspension waits for the blocks in progress. Once a block of the dear
// indices has been timed, no block holds more than about a millisecond of
// them. The bound below is four milliseconds of the work as this test
// measures it, and the first two blocks of each participant that meet the
// dear indices (the first sized by the cheap ones, the second by a block
// that held both kinds) are allowed to exceed it. Without the bound the
// guided share keeps ten or more blocks above it.
TEST(BlockCap, BlocksFollowIndicesThatGrowDear)
{
    constexpr int cheap = 1 << 20;
    constexpr int dear = 1 << 19;
    std::atomic<double> sink{0.0};
    // What one dear index costs here, alone: the fastest of several short
    // runs, since a run that was preempted looks dearer and would tighten
    // the bound. Preemption during the loop only makes its indices look
    // dearer to the loop, which sizes its blocks smaller.
    double dearNs = std::numeric_limits<double>::max();
    for (int run = 0; run < 10; ++run) {
        const auto calibrationStart = std::chrono::steady_clock::now();
        double x = 0.0;
        for (int i = 0; i < 2000; ++i)
            x += costlyIndex(i);
        sink.store(x);
        const auto took = std::chrono::duration_cast<std::chrono::nanoseconds>(
            std::chrono::steady_clock::now() - calibrationStart);
        dearNs = std::min(dearNs, double(took.count()) / 2000.0);
    }
    const std::int64_t bound = std::max<std::int64_t>(1, std::int64_t(4e6 / dearNs));

    for (const int threads : {1, 3}) {
        TrelmThreadPool pool(threads);
        BlockLog dearBlocks;
        TrelmConcurrent::ParallelHandle<void> job =
            TrelmConcurrent::parallelForAsync(pool, 0, cheap + dear, [&](int b, int e) {
                double y = 0.0;
                for (int i = std::max(b, cheap); i < e; ++i)
                    y += costlyIndex(i);
                if (e > cheap)
                    dearBlocks.add(e - std::max(b, cheap));
                sink.store(y, std::memory_order_relaxed);
            });
        job.result();
        const std::vector<std::int64_t> sizes = dearBlocks.sorted();
        const auto above = std::count_if(sizes.begin(), sizes.end(),
                                         [&](std::int64_t size) { return size > bound; });
        EXPECT_LE(above, 2 * job.statistics().workers)
            << "pool of " << threads << ": " << above << " blocks above " << bound
            << " dear indices, the largest " << (sizes.empty() ? 0 : sizes.back());
    }
}

} // namespace
