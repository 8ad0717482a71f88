// Parallel loops through the algorithms layer (<concurrent/algorithms>) against the
// same loops written with OpenMP, oneTBB and the naive pool:
//   c4_uniform     10^7 indices of a ~3 ns body whose result is stored;
//   c5_mandelbrot  the 2048 rows of a 2048 x 2048 Mandelbrot picture at 256
//                  iterations: a few cheap rows above and below the set, and
//                  rows through it that cost many times more;
//   c6_nested      64 outer indices, each running an inner loop of 10^5 tiny
//                  indices on the same pool.
//   c12_cancel     how long an asynchronous loop takes to answer cancel():
//                  2^20 tiny indices, on which the blocks grow, then 2^16
//                  indices of about a microsecond each; cancelled once
//                  three quarters of those are done, when the first blocks
//                  that met them, still sized by the cheap ones, have
//                  ended. p50_ns and p99_ns are the time from cancel()
//                  until the handle reads finished.
//
// Names are <case>/<implementation>/<threads>. T threads means T in all: our
// pool of T threads with the caller taking part (the engine recruits T - 1
// workers), an OpenMP team of T, a oneTBB arena of T slots, the naive pool of
// T - 1 threads plus the caller. The serial loop runs once, as "1".

#include "bench_common.h"
#include "kernels.h"
#include "peers.h"

#include <concurrent/algorithms>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

using namespace TrelmBench;

namespace {

constexpr int UniformCount = 10'000'000;
constexpr int PictureSize = 2048;
constexpr int PictureIterations = 256;
constexpr int NestedOuter = 64;
constexpr int NestedInner = 100'000;

std::vector<float>& uniformOut()
{
    static std::vector<float> out(UniformCount, 0.0f);
    return out;
}

MandelbrotRows& picture()
{
    static MandelbrotRows rows(PictureSize, PictureSize, PictureIterations);
    return rows;
}

std::vector<float>& nestedOut()
{
    static std::vector<float> out(std::size_t(NestedOuter) * NestedInner, 0.0f);
    return out;
}

// ------------------------------------------------------------ the loops

// Every implementation gets the same callable work(first, last), inlined
// where the implementation allows it.

template <class Work>
void loopSerial(int, int count, const Work& work)
{
    work(0, count);
}

// Statistics of the last job, for the counters.
TrelmConcurrent::ParallelLoopStatistics lastStatistics;

template <class Work>
void loopOurs(int threads, int count, const Work& work)
{
    TrelmConcurrent::parallelFor(trelmPool(threads), 0, count,
                                 [&work](int first, int last) { work(first, last); },
                                 {.statistics = &lastStatistics});
}

template <class Work>
void loopNaive(int threads, int count, const Work& work)
{
    naiveParallelFor(naivePool(threads - 1), 0, count, work);
}

#ifdef TRELM_BENCH_HAVE_OPENMP
template <class Work>
void loopOmpStatic(int threads, int count, const Work& work)
{
#pragma omp parallel for schedule(static) num_threads(threads)
    for (int i = 0; i < count; ++i)
        work(i, i + 1);
}

template <class Work>
void loopOmpDynamic1(int threads, int count, const Work& work)
{
#pragma omp parallel for schedule(dynamic, 1) num_threads(threads)
    for (int i = 0; i < count; ++i)
        work(i, i + 1);
}

template <class Work>
void loopOmpDynamic1024(int threads, int count, const Work& work)
{
#pragma omp parallel for schedule(dynamic, 1024) num_threads(threads)
    for (int i = 0; i < count; ++i)
        work(i, i + 1);
}

template <class Work>
void loopOmpGuided(int threads, int count, const Work& work)
{
#pragma omp parallel for schedule(guided) num_threads(threads)
    for (int i = 0; i < count; ++i)
        work(i, i + 1);
}
#endif

#ifdef TRELM_BENCH_HAVE_TBB
template <class Work>
void loopTbbAuto(int threads, int count, const Work& work)
{
    tbbArena(threads).execute([&] {
        tbb::parallel_for(
            tbb::blocked_range<int>(0, count),
            [&](const tbb::blocked_range<int>& range) { work(range.begin(), range.end()); },
            tbb::auto_partitioner());
    });
}

template <class Work>
void loopTbbStatic(int threads, int count, const Work& work)
{
    tbbArena(threads).execute([&] {
        tbb::parallel_for(
            tbb::blocked_range<int>(0, count),
            [&](const tbb::blocked_range<int>& range) { work(range.begin(), range.end()); },
            tbb::static_partitioner());
    });
}
#endif

// ------------------------------------------------------------ the cases

struct UniformWork
{
    float* out;
    void operator()(int first, int last) const noexcept { tinyKernel(first, last, out); }
};

struct PictureWork
{
    MandelbrotRows* rows;
    void operator()(int first, int last) const noexcept { rows->renderRows(first, last); }
};

// Each case: fresh output before the run, checked after it, so that a loop
// that skips or repeats indices is reported instead of timed.
struct UniformCase
{
    static constexpr const char* name = "c4_uniform";
    static int count() { return UniformCount; }
    static UniformWork work() { return UniformWork{uniformOut().data()}; }
    static void clear() { std::fill(uniformOut().begin(), uniformOut().end(), 0.0f); }
    static bool check()
    {
        const std::vector<float>& out = uniformOut();
        for (int i = 0; i < UniformCount; ++i) {
            if (out[std::size_t(i)] != tinyValue(i))
                return false;
        }
        return true;
    }
};

struct PictureCase
{
    static constexpr const char* name = "c5_mandelbrot";
    static int count() { return PictureSize; }
    static PictureWork work() { return PictureWork{&picture()}; }
    static void clear() { picture().clear(); }
    static bool check()
    {
        // The serial render, once, is the reference.
        static const std::uint64_t expected = [] {
            MandelbrotRows reference(PictureSize, PictureSize, PictureIterations);
            reference.renderRows(0, PictureSize);
            return reference.checksum();
        }();
        return picture().checksum() == expected;
    }
};

template <class Case>
using LoopFunction = void (*)(int threads, int count, const decltype(Case::work())& work);

// The loop is called through a pointer once per run of the whole loop; the
// work itself is inlined into each implementation's instantiation.
template <class Case>
void runLoop(benchmark::State& state, LoopFunction<Case> loop, int threads, bool ours)
{
    const auto work = Case::work();
    Case::clear();
    for (auto _ : state) {
        loop(threads, Case::count(), work);
        benchmark::ClobberMemory();
    }
    if (!Case::check()) {
        state.SkipWithError("the loop did not produce the expected output");
        return;
    }
    state.SetItemsProcessed(std::int64_t(state.iterations()) * Case::count());
    if (ours) {
        state.counters["workers"] = lastStatistics.workers;
        state.counters["block_min"] = lastStatistics.minBlockSize;
        state.counters["block_median"] = lastStatistics.medianBlockSize;
        state.counters["block_max"] = lastStatistics.maxBlockSize;
    }
}

std::string named(const char* caseName, const char* implementation, int threads)
{
    return std::string(caseName) + "/" + implementation + "/" + std::to_string(threads);
}

template <class Case>
void registerLoopCase(const std::vector<int>& counts)
{
    using Work = decltype(Case::work());
    enum Kind { Ours, Peer, Other };
    auto add = [](const char* implementation, int threads, LoopFunction<Case> loop, Kind kind) {
        auto* bench =
            benchmark::RegisterBenchmark(named(Case::name, implementation, threads).c_str(),
                                         [loop, threads, kind](benchmark::State& state) {
                                             runLoop<Case>(state, loop, threads, kind == Ours);
                                         });
        bench->UseRealTime()->Unit(benchmark::kMicrosecond);
        if (kind == Peer)
            bench->Teardown(letPeersSleep);
    };
    add("serial", 1, &loopSerial<Work>, Other);
    for (int threads : counts) {
        add("ours", threads, &loopOurs<Work>, Ours);
#ifdef TRELM_BENCH_HAVE_OPENMP
        add("omp_static", threads, &loopOmpStatic<Work>, Peer);
        add("omp_dynamic_1", threads, &loopOmpDynamic1<Work>, Peer);
        add("omp_dynamic_1024", threads, &loopOmpDynamic1024<Work>, Peer);
        add("omp_guided", threads, &loopOmpGuided<Work>, Peer);
#endif
#ifdef TRELM_BENCH_HAVE_TBB
        add("tbb_auto", threads, &loopTbbAuto<Work>, Peer);
        add("tbb_static", threads, &loopTbbStatic<Work>, Peer);
#endif
        add("naive", threads, &loopNaive<Work>, Other);
    }
}

// ------------------------------------------------------------ case 6

void nestedInner(int outer, int first, int last)
{
    tinyKernel(first, last, nestedOut().data() + std::size_t(outer) * NestedInner);
}

bool nestedCheck()
{
    const std::vector<float>& out = nestedOut();
    for (int outer = 0; outer < NestedOuter; ++outer) {
        for (int i = 0; i < NestedInner; ++i) {
            if (out[std::size_t(outer) * NestedInner + std::size_t(i)] != tinyValue(i))
                return false;
        }
    }
    return true;
}

template <class Nested>
void runNested(benchmark::State& state, Nested nested)
{
    std::fill(nestedOut().begin(), nestedOut().end(), 0.0f);
    for (auto _ : state) {
        nested();
        benchmark::ClobberMemory();
    }
    if (!nestedCheck()) {
        state.SkipWithError("the nested loop did not produce the expected output");
        return;
    }
    state.SetItemsProcessed(std::int64_t(state.iterations()) * NestedOuter * NestedInner);
}

void nestedSerial(benchmark::State& state)
{
    runNested(state, [] {
        for (int outer = 0; outer < NestedOuter; ++outer)
            nestedInner(outer, 0, NestedInner);
    });
}

// The inner loops run on the pool that runs the outer one: an inner
// parallelFor() called from a pool thread finds the other threads busy with
// outer indices and runs on whatever it can recruit, itself at least.
//
// The counters say how the threads spread: outer_workers is how many threads
// took part in the outer loop, inner_workers the mean over the inner loops.
void nestedOurs(benchmark::State& state, int threads)
{
    TrelmThreadPool& pool = trelmPool(threads);
    TrelmConcurrent::ParallelLoopStatistics outerStatistics;
    std::atomic<int> innerWorkers{0};
    std::atomic<int> innerLoops{0};
    runNested(state, [&] {
        TrelmConcurrent::parallelFor(
            pool, 0, NestedOuter,
            [&](int first, int last) {
                for (int outer = first; outer < last; ++outer) {
                    TrelmConcurrent::ParallelLoopStatistics inner;
                    TrelmConcurrent::parallelFor(
                        pool, 0, NestedInner,
                        [outer](int begin, int end) { nestedInner(outer, begin, end); },
                        {.statistics = &inner});
                    innerWorkers.fetch_add(inner.workers, std::memory_order_relaxed);
                    innerLoops.fetch_add(1, std::memory_order_relaxed);
                }
            },
            {.statistics = &outerStatistics});
    });
    state.counters["outer_workers"] = outerStatistics.workers;
    if (innerLoops.load() > 0)
        state.counters["inner_workers"] = double(innerWorkers.load()) / innerLoops.load();
}

#ifdef TRELM_BENCH_HAVE_TBB
void nestedTbb(benchmark::State& state, int threads)
{
    tbb::task_arena& arena = tbbArena(threads);
    runNested(state, [&arena] {
        arena.execute([] {
            tbb::parallel_for(
                tbb::blocked_range<int>(0, NestedOuter),
                [](const tbb::blocked_range<int>& outerRange) {
                    for (int outer = outerRange.begin(); outer < outerRange.end(); ++outer) {
                        tbb::parallel_for(tbb::blocked_range<int>(0, NestedInner),
                                          [outer](const tbb::blocked_range<int>& range) {
                                              nestedInner(outer, range.begin(), range.end());
                                          });
                    }
                });
        });
    });
}
#endif

void registerNested(const std::vector<int>& counts)
{
    // A pool of one thread must work too: the inner loops then never get a
    // second thread while the outer one holds it.
    std::vector<int> nestedThreads{1};
    nestedThreads.insert(nestedThreads.end(), counts.begin(), counts.end());
    if (std::find(nestedThreads.begin(), nestedThreads.end(), 2) == nestedThreads.end())
        nestedThreads.insert(nestedThreads.begin() + 1, 2);

    benchmark::RegisterBenchmark("c6_nested/serial/1", nestedSerial)
        ->UseRealTime()
        ->Unit(benchmark::kMicrosecond);
    for (int threads : nestedThreads) {
        benchmark::RegisterBenchmark(named("c6_nested", "ours", threads).c_str(), nestedOurs,
                                     threads)
            ->UseRealTime()
            ->Unit(benchmark::kMicrosecond);
#ifdef TRELM_BENCH_HAVE_TBB
        benchmark::RegisterBenchmark(named("c6_nested", "tbb", threads).c_str(), nestedTbb, threads)
            ->UseRealTime()
            ->Unit(benchmark::kMicrosecond)
            ->Teardown(letPeersSleep);
#endif
    }
}

// ------------------------------------------------------------ case 12

constexpr int CancelCheap = 1 << 20;
constexpr int CancelDear = 1 << 16;

// About a microsecond of arithmetic per index from CancelCheap on; next to
// nothing before.
float cancelWork(int first, int last) noexcept
{
    float sum = 0.0f;
    for (int i = std::max(first, CancelCheap); i < last; ++i) {
        double x = 1.0 + double(i & 7);
        for (int step = 0; step < 200; ++step)
            x = std::sqrt(x + double(step));
        sum += float(x);
    }
    return sum;
}

void cancelOurs(benchmark::State& state, int threads)
{
    TrelmThreadPool& pool = trelmPool(threads);
    Latencies latencies;
    std::atomic<float> sink{0.0f};
    const int cancelAt = CancelCheap + CancelDear * 3 / 4;
    for (auto _ : state) {
        TrelmConcurrent::ParallelHandle<void> job = TrelmConcurrent::parallelForAsync(
            pool, 0, CancelCheap + CancelDear, [&sink](int first, int last) {
                sink.store(cancelWork(first, last), std::memory_order_relaxed);
            });
        while (job.progressValue() < cancelAt && !job.isFinished())
            std::this_thread::yield();
        const std::int64_t cancelledAt = nowNs();
        job.cancel();
        job.waitForFinished();
        latencies.add(nowNs() - cancelledAt);
        lastStatistics = job.statistics();
    }
    latencies.report(state);
    state.counters["workers"] = lastStatistics.workers;
    state.counters["block_median"] = lastStatistics.medianBlockSize;
    state.counters["block_max"] = lastStatistics.maxBlockSize;
}

void registerCancel(const std::vector<int>& counts)
{
    for (int threads : counts) {
        benchmark::RegisterBenchmark(named("c12_cancel", "ours", threads).c_str(), cancelOurs,
                                     threads)
            ->UseRealTime()
            ->Unit(benchmark::kMicrosecond)
            ->Iterations(50);
    }
}

} // namespace

int main(int argc, char** argv)
{
    return TrelmBench::runBenchmarks(argc, argv, [] {
        const std::vector<int> counts = threadCounts();
        registerLoopCase<UniformCase>(counts);
        registerLoopCase<PictureCase>(counts);
        registerNested(counts);
        registerCancel(counts);
    });
}
