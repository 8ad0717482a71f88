// bench_common.h: what the benchmark programs share. The thread counts to
// measure, one pool of each kind per size kept for the whole run, latency
// percentiles, and a pause that lets the peers' threads fall asleep.
#ifndef TRELM_BENCH_COMMON_H
#define TRELM_BENCH_COMMON_H

#include "naive_pool.h"

#include <core/threadpool>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#ifdef TRELM_BENCH_HAVE_TBB
#include <tbb/task_arena.h>
#endif

namespace TrelmBench {

inline int hardwareThreads()
{
    return TrelmThreadPool::idealThreadCount();
}

// The positive numbers of a comma-separated list in environment variable
// `name`, in order; empty when it is not set.
inline std::vector<int> positiveIntsFromEnvironment(const char* name)
{
    std::vector<int> values;
    if (const char* list = std::getenv(name)) {
        const std::string text(list);
        std::size_t at = 0;
        while (at < text.size()) {
            const std::size_t comma = std::min(text.find(',', at), text.size());
            const int value = std::atoi(text.substr(at, comma - at).c_str());
            if (value > 0)
                values.push_back(value);
            at = comma + 1;
        }
    }
    return values;
}

// 2, 4 and every hardware thread, without the counts the machine cannot run
// at once: spinning threads that share a core measure the scheduler, not the
// library. TRELM_BENCH_THREADS="2,8" overrides the list.
inline std::vector<int> threadCounts()
{
    std::vector<int> counts = positiveIntsFromEnvironment("TRELM_BENCH_THREADS");
    if (counts.empty()) {
        const int all = hardwareThreads();
        for (int count : {2, 4, all}) {
            if (count <= all)
                counts.push_back(count);
        }
        if (counts.empty())
            counts.push_back(all); // a one-core machine
    }
    std::sort(counts.begin(), counts.end());
    counts.erase(std::unique(counts.begin(), counts.end()), counts.end());
    return counts;
}

// One pool per size for the whole run, so that no measurement pays for
// creating threads, and idle threads never expire between benchmarks.
inline TrelmThreadPool& trelmPool(int threads)
{
    static std::map<int, std::unique_ptr<TrelmThreadPool>> pools;
    auto& pool = pools[threads];
    if (!pool) {
        pool = std::make_unique<TrelmThreadPool>(threads);
        pool->setExpiryTimeout(-1);
    }
    return *pool;
}

inline NaivePool& naivePool(int threads)
{
    static std::map<int, std::unique_ptr<NaivePool>> pools;
    auto& pool = pools[threads];
    if (!pool)
        pool = std::make_unique<NaivePool>(threads);
    return *pool;
}

#ifdef TRELM_BENCH_HAVE_TBB
// oneTBB's counterpart: an arena of T slots, the calling thread taking one.
inline tbb::task_arena& tbbArena(int threads)
{
    static std::map<int, std::unique_ptr<tbb::task_arena>> arenas;
    auto& arena = arenas[threads];
    if (!arena) {
        arena = std::make_unique<tbb::task_arena>(threads);
        arena->initialize();
    }
    return *arena;
}
#endif

// The processor's hint that the thread is spinning; nothing on processors
// that have none.
inline void cpuPause() noexcept
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

inline std::int64_t nowNs() noexcept
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Per-operation times of one repetition, reported as the counters p50_ns
// and p99_ns next to Google Benchmark's mean.
class Latencies
{
public:
    Latencies() { samples.reserve(1 << 16); }

    void add(std::int64_t ns) { samples.push_back(double(ns)); }

    void report(benchmark::State& state)
    {
        if (samples.empty())
            return;
        std::sort(samples.begin(), samples.end());
        auto at = [&](double fraction) {
            const auto index = std::size_t(fraction * double(samples.size() - 1) + 0.5);
            return samples[std::min(index, samples.size() - 1)];
        };
        state.counters["p50_ns"] = at(0.50);
        state.counters["p99_ns"] = at(0.99);
    }

private:
    std::vector<double> samples;
};

// Teardown of every peer benchmark. OpenMP and oneTBB keep their threads
// spinning for a while after a parallel region; left alone, they would
// compete with whatever runs next. 20 ms is well past their spin phases.
inline void letPeersSleep(const benchmark::State&)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

// Registers one case, timed by the wall clock (the work runs on other
// threads than the benchmark's) and reported in `unit`.
template <class Function, class... Args>
benchmark::internal::Benchmark* registerCase(const std::string& name, benchmark::TimeUnit unit,
                                             Function&& function, Args&&... args)
{
    return benchmark::RegisterBenchmark(name.c_str(), std::forward<Function>(function),
                                        std::forward<Args>(args)...)
        ->UseRealTime()
        ->Unit(unit);
}

// registerCase() for a peer's case, which lets the peer's threads sleep
// afterwards (see letPeersSleep()).
template <class Function, class... Args>
benchmark::internal::Benchmark* registerPeerCase(const std::string& name, benchmark::TimeUnit unit,
                                                 Function&& function, Args&&... args)
{
    return registerCase(name, unit, std::forward<Function>(function), std::forward<Args>(args)...)
        ->Teardown(letPeersSleep);
}

// Every program's main(): Google Benchmark's flags, then the cases that
// `registerCases` registers, run and reported.
template <class RegisterCases>
int runBenchmarks(int argc, char** argv, RegisterCases registerCases)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    registerCases();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

} // namespace TrelmBench

#endif // TRELM_BENCH_COMMON_H
