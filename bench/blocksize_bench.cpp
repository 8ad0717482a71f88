// The cost a parallel loop pays per block for adaptive block sizing: one
// timeBeforeUser()/timeAfterUser() pair around an empty user part.

#include <concurrent/blocksize>

#include <core/deadlinetimer>
#include <core/threadpool>

#include <benchmark/benchmark.h>

#include <climits>

using TrelmConcurrent::BlockSizeManager;

namespace {

// Below the limit: two clock reads and two samples per pair, plus the medians
// and the doubling on every seventh pair. With an empty user part every
// decision doubles, so the manager is restarted before it can reach its
// limit (about 2^30 here, reached after 31 * 7 pairs); the copy costs a few
// nanoseconds over 128 pairs.
void BM_PairBelowLimit(benchmark::State& state)
{
    TrelmThreadPool pool(1);
    const BlockSizeManager fresh(&pool, INT_MAX);
    BlockSizeManager sizer = fresh;
    int pairs = 0;
    for (auto _ : state) {
        if (++pairs == 128) {
            pairs = 0;
            sizer = fresh;
        }
        sizer.timeBeforeUser();
        benchmark::ClobberMemory();
        sizer.timeAfterUser();
        benchmark::DoNotOptimize(sizer);
    }
    state.counters["blockSize"] = sizer.blockSize();
}
BENCHMARK(BM_PairBelowLimit);

// At the limit: one comparison per call and no clock.
void BM_PairAtLimit(benchmark::State& state)
{
    TrelmThreadPool pool(4);
    BlockSizeManager sizer(&pool, 7); // limit 0: at the limit from the start
    for (auto _ : state) {
        sizer.timeBeforeUser();
        benchmark::ClobberMemory();
        sizer.timeAfterUser();
        benchmark::DoNotOptimize(sizer);
    }
    state.counters["blockSize"] = sizer.blockSize();
}
BENCHMARK(BM_PairAtLimit);

// For reference: the two clock reads that a pair below the limit makes.
void BM_TwoClockReads(benchmark::State& state)
{
    for (auto _ : state) {
        benchmark::DoNotOptimize(TrelmDeadlineTimer::current(Trelm::PreciseTimer).deadlineNSecs());
        benchmark::DoNotOptimize(TrelmDeadlineTimer::current(Trelm::PreciseTimer).deadlineNSecs());
    }
}
BENCHMARK(BM_TwoClockReads);

} // namespace
