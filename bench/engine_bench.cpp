// The engine's own costs, next to the floor and the peers:
//   c1_barrier    one acquire() + release() pair on a ThreadBarrier, from one
//                 thread and from T threads on one barrier, against the same
//                 number of std::atomic fetch_add / fetch_sub;
//   c2_roundtrip  an empty job from start to the owner's wake-up, against an
//                 empty OpenMP parallel region, an empty oneTBB parallel_for
//                 and the naive pool. Ours runs as a ThreadEngineBase of its
//                 own (ours_owner_part, ours_owner_waits) and as a loop of
//                 the algorithms (ours_loop): a ParallelLoopEngine of T
//                 offsets, each a task, on our pool of T threads with the
//                 caller taking part, every offset returning once all T
//                 have begun, so that every thread joins as in the OpenMP
//                 region;
//   c3_handoff    tryStart() on an idle pool thread until run() begins, with
//                 the thread still spinning and with it asleep.
//
// Names are <case>/<implementation>/<threads>; the round trip and hand-off
// report the median and 99th percentile of the single operation as the
// counters p50_ns and p99_ns, and the round trip how many threads took part
// per job as `joined` (ours_loop also the share of jobs whose tasks stopped
// waiting for the others, as `gave_up`).

#include "bench_common.h"
#include "peers.h"

#include <concurrent/algorithms>
#include <concurrent/threadengine>
#include <core/runnable>
#include <core/threadpool>

#include <benchmark/benchmark.h>

#include <atomic>
#include <bit>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace TrelmBench;

namespace {

// ---------------------------------------------------------------- case 1

// Shared by the threads of one multi-threaded run; each on its own line so
// that the two never slow each other down.
alignas(64) TrelmConcurrent::ThreadBarrier sharedBarrier;
alignas(64) std::atomic<std::int32_t> sharedCounter{0};

void barrierPair(benchmark::State& state)
{
    for (auto _ : state) {
        sharedBarrier.acquire();
        benchmark::DoNotOptimize(sharedBarrier.release());
    }
}

void fetchAddPair(benchmark::State& state)
{
    for (auto _ : state) {
        sharedCounter.fetch_add(1, std::memory_order_seq_cst);
        benchmark::DoNotOptimize(sharedCounter.fetch_sub(1, std::memory_order_seq_cst));
    }
}

// ---------------------------------------------------------------- case 2

// A job with nothing to do: every worker returns Finished at once. It wants
// `target` threads: recruiting stops once that many are in, counting a
// worker from the moment it is recruited (registered in the barrier) rather
// than when its run() begins. Counting at run() would let the workers that
// are already recruited but not yet running be recruited again, and the
// empty job would then measure those extra hand-offs instead of its own.
class EmptyJob final : public TrelmConcurrent::ThreadEngineBase
{
public:
    EmptyJob(TrelmThreadPool* pool, int target) : ThreadEngineBase(pool), target(target) {}

    // The owner registers, starts the first worker, does its (empty) part,
    // leaves and waits for the rest.
    void runOwnerTakingPart()
    {
        joinedThreads.store(1, std::memory_order_relaxed);
        recruited.store(2, std::memory_order_relaxed); // the owner and the first worker
        acquireBarrierSemaphore();
        startThread();
        threadExit();
        barrier.wait();
    }

    // The owner starts the first worker and only waits.
    void runOwnerWaiting()
    {
        recruited.store(1, std::memory_order_relaxed);
        startThread();
        barrier.wait();
    }

    // The threads whose run() began, plus the owner when it took part.
    // Meaningful after the wait: the barrier orders every worker's count
    // before the owner's wake-up.
    int joined() const noexcept { return joinedThreads.load(std::memory_order_relaxed); }

    void run() override
    {
        joinedThreads.fetch_add(1, std::memory_order_relaxed);
        ThreadEngineBase::run();
    }

protected:
    TrelmConcurrent::WorkResult threadWork() override { return TrelmConcurrent::Finished; }
    // Asked right before each recruit; a refused start then stops this
    // worker's recruiting, and the slot it took stays unused.
    bool mayStartThread() override
    {
        return recruited.fetch_add(1, std::memory_order_relaxed) < target;
    }
    void onLastThreadExit() override {}

private:
    const int target;
    std::atomic<int> recruited{0};
    std::atomic<int> joinedThreads{0};
};

// The empty job through the algorithms' engine, with every thread joining:
// T offsets, each a task of its own (blocks of one, a recruit for every task
// that no participant holds yet, as parallelInvoke() schedules), and each
// task returns only once all T have begun, so that one thread cannot run
// them all before the others arrive, as an empty loop body would let it.
// A task that has waited GiveUpNs returns anyway and the job counts as
// given up: a recruit the pool refused must not hang the case. The times of
// such a job show in the p99, and the counter `gave_up` says how often.
class EmptyLoop final : public TrelmConcurrent::ParallelLoopEngine
{
public:
    static constexpr std::int64_t GiveUpNs = 1'000'000;

    EmptyLoop(TrelmThreadPool* pool, int threads)
        : ParallelLoopEngine(pool, threads, Scheduling::EachIndexATask), target(threads),
          deadline(nowNs() + GiveUpNs)
    {
    }

    bool gaveUp() const noexcept { return gaveUpFlag.load(std::memory_order_relaxed); }

protected:
    void runBlock(std::int64_t, std::int64_t) override
    {
        // Relaxed is enough: the tasks exchange nothing but the count, and
        // the owner reads the flag after runBlocking(), which orders every
        // task before its return.
        arrived.fetch_add(1, std::memory_order_relaxed);
        for (int spins = 1; arrived.load(std::memory_order_relaxed) < target; ++spins) {
            cpuPause();
            if (spins % 64 == 0 && nowNs() > deadline) {
                gaveUpFlag.store(true, std::memory_order_relaxed);
                return;
            }
        }
    }

private:
    const int target;
    const std::int64_t deadline;
    std::atomic<int> arrived{0};
    std::atomic<bool> gaveUpFlag{false};
};

// Runs `job()` once per iteration, timing each one; `job()` returns how
// many threads took part.
template <class Job>
void timeJobs(benchmark::State& state, Job job)
{
    Latencies latencies;
    double joined = 0;
    for (auto _ : state) {
        const std::int64_t start = nowNs();
        joined += job();
        const std::int64_t elapsed = nowNs() - start;
        state.SetIterationTime(double(elapsed) * 1e-9);
        latencies.add(elapsed);
    }
    latencies.report(state);
    state.counters["joined"] = benchmark::Counter(joined, benchmark::Counter::kAvgIterations);
}

void roundTripOwnerTakingPart(benchmark::State& state, int threads)
{
    TrelmThreadPool& pool = trelmPool(threads - 1);
    timeJobs(state, [&] {
        EmptyJob job(&pool, threads);
        job.runOwnerTakingPart();
        return job.joined();
    });
}

void roundTripOwnerWaiting(benchmark::State& state, int threads)
{
    // T - 1 workers and a sleeping owner: T threads on T cores, as above.
    TrelmThreadPool& pool = trelmPool(threads - 1);
    timeJobs(state, [&] {
        EmptyJob job(&pool, threads - 1);
        job.runOwnerWaiting();
        return job.joined();
    });
}

void roundTripLoop(benchmark::State& state, int threads)
{
    TrelmThreadPool& pool = trelmPool(threads);
    double gaveUp = 0;
    timeJobs(state, [&] {
        EmptyLoop job(&pool, threads);
        job.runBlocking();
        gaveUp += job.gaveUp() ? 1 : 0;
        return job.statistics().workers;
    });
    state.counters["gave_up"] = benchmark::Counter(gaveUp, benchmark::Counter::kAvgIterations);
}

void roundTripNaive(benchmark::State& state, int threads)
{
    NaivePool& pool = naivePool(threads - 1);
    timeJobs(state, [&] {
        NaiveLatch latch(threads - 1);
        for (int i = 0; i < threads - 1; ++i)
            pool.submit([&latch] { latch.countDown(); });
        latch.wait();
        return threads;
    });
}

#ifdef TRELM_BENCH_HAVE_OPENMP
void roundTripOpenMP(benchmark::State& state, int threads)
{
    timeJobs(state, [&] {
        std::atomic<int> joined{0};
#pragma omp parallel num_threads(threads)
        joined.fetch_add(1, std::memory_order_relaxed);
        return joined.load(std::memory_order_relaxed);
    });
}
#endif

#ifdef TRELM_BENCH_HAVE_TBB
void roundTripTBB(benchmark::State& state, int threads)
{
    tbb::task_arena& arena = tbbArena(threads);
    timeJobs(state, [&] {
        // The distinct threads that ran an element (arena slots below 64).
        std::atomic<std::uint64_t> slots{0};
        arena.execute([&] {
            tbb::parallel_for(
                tbb::blocked_range<int>(0, threads, 1),
                [&](const tbb::blocked_range<int>&) {
                    const int slot = tbb::this_task_arena::current_thread_index();
                    if (slot >= 0 && slot < 64)
                        slots.fetch_or(std::uint64_t{1} << slot, std::memory_order_relaxed);
                },
                tbb::simple_partitioner());
        });
        return std::popcount(slots.load(std::memory_order_relaxed));
    });
}
#endif

// ---------------------------------------------------------------- case 3

// Notes the moment its run() begins.
class HandOffProbe final : public TrelmRunnable
{
public:
    HandOffProbe() { setAutoDelete(false); }
    void run() override { startedAt.store(nowNs(), std::memory_order_release); }
    std::atomic<std::int64_t> startedAt{0};
};

// Idle time before each hand-off: short enough that our thread is still
// spinning (it spins for 50 us), or long enough that it sleeps.
constexpr auto HotGap = std::chrono::microseconds(2);
constexpr auto ColdGap = std::chrono::microseconds(300);

void pauseFor(std::chrono::microseconds gap)
{
    if (gap >= std::chrono::microseconds(100)) {
        std::this_thread::sleep_for(gap);
        return;
    }
    const std::int64_t until = nowNs() + std::chrono::nanoseconds(gap).count();
    while (nowNs() < until) {
    }
}

void handOffOurs(benchmark::State& state, std::chrono::microseconds gap)
{
    TrelmThreadPool& pool = trelmPool(1);
    HandOffProbe probe;
    Latencies latencies;
    for (auto _ : state) {
        // Wait until the thread is back on the idle list, then idle it.
        while (pool.activeThreadCount() != 0) {
        }
        pauseFor(gap);
        probe.startedAt.store(0, std::memory_order_relaxed);
        const std::int64_t start = nowNs();
        if (!pool.tryStart(&probe)) {
            state.SkipWithError("the idle pool refused a runnable");
            break;
        }
        std::int64_t began = 0;
        while ((began = probe.startedAt.load(std::memory_order_acquire)) == 0) {
        }
        state.SetIterationTime(double(began - start) * 1e-9);
        latencies.add(began - start);
    }
    pool.waitForDone();
    latencies.report(state);
}

void handOffNaive(benchmark::State& state, std::chrono::microseconds gap)
{
    NaivePool& pool = naivePool(1);
    Latencies latencies;
    std::atomic<std::int64_t> startedAt{0};
    std::atomic<bool> finished{true};
    for (auto _ : state) {
        while (!finished.load(std::memory_order_acquire)) {
        }
        pauseFor(gap);
        startedAt.store(0, std::memory_order_relaxed);
        finished.store(false, std::memory_order_relaxed);
        const std::int64_t start = nowNs();
        pool.submit([&] {
            startedAt.store(nowNs(), std::memory_order_release);
            finished.store(true, std::memory_order_release);
        });
        std::int64_t began = 0;
        while ((began = startedAt.load(std::memory_order_acquire)) == 0) {
        }
        state.SetIterationTime(double(began - start) * 1e-9);
        latencies.add(began - start);
    }
    while (!finished.load(std::memory_order_acquire)) {
    }
    latencies.report(state);
}

// ---------------------------------------------------------------- registry

std::string named(const char* caseName, const char* implementation, int threads)
{
    return std::string(caseName) + "/" + implementation + "/" + std::to_string(threads);
}

void registerAll()
{
    const std::vector<int> counts = threadCounts();

    // Case 1: the uncontended pair first, then T threads on one barrier.
    std::vector<int> barrierThreads{1};
    barrierThreads.insert(barrierThreads.end(), counts.begin(), counts.end());
    for (int threads : barrierThreads) {
        benchmark::RegisterBenchmark("c1_barrier/ours", barrierPair)
            ->Threads(threads)
            ->UseRealTime();
        benchmark::RegisterBenchmark("c1_barrier/fetch_add", fetchAddPair)
            ->Threads(threads)
            ->UseRealTime();
    }

    // Case 2.
    for (int threads : counts) {
        benchmark::RegisterBenchmark(named("c2_roundtrip", "ours_owner_part", threads).c_str(),
                                     roundTripOwnerTakingPart, threads)
            ->UseManualTime();
        benchmark::RegisterBenchmark(named("c2_roundtrip", "ours_owner_waits", threads).c_str(),
                                     roundTripOwnerWaiting, threads)
            ->UseManualTime();
        benchmark::RegisterBenchmark(named("c2_roundtrip", "ours_loop", threads).c_str(),
                                     roundTripLoop, threads)
            ->UseManualTime();
#ifdef TRELM_BENCH_HAVE_OPENMP
        benchmark::RegisterBenchmark(named("c2_roundtrip", "omp", threads).c_str(), roundTripOpenMP,
                                     threads)
            ->UseManualTime()
            ->Teardown(letPeersSleep);
#endif
#ifdef TRELM_BENCH_HAVE_TBB
        benchmark::RegisterBenchmark(named("c2_roundtrip", "tbb", threads).c_str(), roundTripTBB,
                                     threads)
            ->UseManualTime()
            ->Teardown(letPeersSleep);
#endif
        benchmark::RegisterBenchmark(named("c2_roundtrip", "naive", threads).c_str(),
                                     roundTripNaive, threads)
            ->UseManualTime();
    }

    // Case 3. A cold hand-off costs the gap before it as well, so those runs
    // have a fixed, small number of iterations.
    benchmark::RegisterBenchmark("c3_handoff_hot/ours/1", handOffOurs, HotGap)->UseManualTime();
    benchmark::RegisterBenchmark("c3_handoff_hot/naive/1", handOffNaive, HotGap)->UseManualTime();
    benchmark::RegisterBenchmark("c3_handoff_cold/ours/1", handOffOurs, ColdGap)
        ->UseManualTime()
        ->Iterations(400);
    benchmark::RegisterBenchmark("c3_handoff_cold/naive/1", handOffNaive, ColdGap)
        ->UseManualTime()
        ->Iterations(400);
}

} // namespace

int main(int argc, char** argv)
{
    return TrelmBench::runBenchmarks(argc, argv, [] { registerAll(); });
}
