// Tests of ParallelLoopEngine used directly, as a derived engine of one's own
// uses it, on the edges the algorithms rarely reach.
//
// No test measures time; the assertions are on states and counts.
#include <concurrent/algorithms>

#include <core/threadpool>

#include <gtest/gtest.h>

#include "testnames.h"

#include <atomic>
#include <cstdint>
#include <memory>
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

} // namespace
