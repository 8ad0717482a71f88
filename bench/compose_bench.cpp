// Parallel work composed the way applications compose it, against oneTBB:
//   c10_external    eight threads of the program's own, outside every pool,
//                   each running 4 blocking loops of 10^5 tiny indices per
//                   round on one shared pool, as the request threads of a
//                   server that all parallelise their own work would;
//   c11_invoke_fib  fib(32) by a recursive parallelInvoke of its two halves
//                   down to fib(18), below which it recurses serially: 986
//                   nested invocations over 987 leaves of a few microseconds
//                   each.
//
// Names are <case>/<implementation>/<threads>, as in loop_bench.cpp. For
// c10, T threads is the shared pool: our pool of T threads, to which each
// external thread's loop recruits while the external thread works along; a
// oneTBB arena of T slots that the external threads enter with execute()
// (tbb), which lets at most T threads work, the external ones included, and
// the same with 8 more slots reserved for the external threads
// (tbb_reserved), which shares T oneTBB workers among them as our pool is
// shared. "serial" is the external threads running their loops themselves,
// with no pool: the parallelism they bring on their own. One iteration is
// one round; items are loops, so items_per_second is loops per second.
//
// For c11, T threads is as in c6_nested: our pool of T threads with the
// caller taking part, where an invocation made on a pool thread recruits
// whatever pool threads are idle, so that up to T + 1 threads may work; a
// oneTBB arena of T slots.

#include "bench_common.h"
#include "kernels.h"
#include "peers.h"

#include <concurrent/algorithms>

#include <benchmark/benchmark.h>

#ifdef TRELM_BENCH_HAVE_TBB
#include <tbb/parallel_invoke.h>
#endif

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace TrelmBench;

namespace {

constexpr int ExternalThreads = 8;
constexpr int LoopsPerRound = 4;
constexpr int LoopIndices = 100'000;
constexpr int FibN = 32;
constexpr int FibCutoff = 18;

std::string named(const char* caseName, const char* implementation, int threads)
{
    return std::string(caseName) + "/" + implementation + "/" + std::to_string(threads);
}

// ------------------------------------------------------------ case 10

// The external threads. They live for the whole run, so that no measurement
// pays for creating them or finds them cold from a fresh start; between
// rounds they wait on an atomic, which spins briefly and then sleeps in the
// kernel, so that a waiting thread does not take a core from the pool that
// is measured next. A round hands every member the same job and returns
// once the last has done it.
class Crew
{
public:
    Crew()
    {
        for (int member = 0; member < ExternalThreads; ++member)
            m_threads.emplace_back([this, member] { serve(member); });
    }
    ~Crew()
    {
        m_stop.store(true, std::memory_order_relaxed);
        m_round.fetch_add(1, std::memory_order_release);
        m_round.notify_all();
        for (std::thread& thread : m_threads)
            thread.join();
    }
    Crew(const Crew&) = delete;
    Crew& operator=(const Crew&) = delete;

    // Runs job(member) on every member once. The job is read by the members
    // only during the round, so it may live on the caller's stack.
    template <class Job>
    void runRound(const Job& job)
    {
        m_context = &job;
        m_job = [](const void* context, int member) {
            (*static_cast<const Job*>(context))(member);
        };
        m_left.store(ExternalThreads, std::memory_order_relaxed);
        // Release: the members see the job with the new round.
        m_round.fetch_add(1, std::memory_order_release);
        m_round.notify_all();
        for (int left = m_left.load(std::memory_order_acquire); left != 0;
             left = m_left.load(std::memory_order_acquire))
            m_left.wait(left, std::memory_order_acquire);
    }

private:
    void serve(int member)
    {
        unsigned seen = 0;
        for (;;) {
            m_round.wait(seen, std::memory_order_acquire);
            seen = m_round.load(std::memory_order_acquire);
            if (m_stop.load(std::memory_order_relaxed))
                return;
            m_job(m_context, member);
            // The last one wakes the caller; acq_rel orders every member's
            // work before the caller's next look at the results.
            if (m_left.fetch_sub(1, std::memory_order_acq_rel) == 1)
                m_left.notify_one();
        }
    }

    std::vector<std::thread> m_threads;
    const void* m_context = nullptr;
    void (*m_job)(const void*, int) = nullptr;
    std::atomic<unsigned> m_round{0};
    std::atomic<int> m_left{0};
    std::atomic<bool> m_stop{false};
};

Crew& crew()
{
    static Crew instance;
    return instance;
}

// Every loop of every member writes an array of its own, so that a loop
// that skips indices is caught even though the rounds repeat the loops.
std::vector<float>& externalOut()
{
    static std::vector<float> out(std::size_t(ExternalThreads) * LoopsPerRound * LoopIndices, 0.0f);
    return out;
}

float* externalLoopOut(int member, int loop)
{
    return externalOut().data()
           + (std::size_t(member) * LoopsPerRound + std::size_t(loop)) * std::size_t(LoopIndices);
}

bool externalCheck()
{
    for (int member = 0; member < ExternalThreads; ++member) {
        for (int loop = 0; loop < LoopsPerRound; ++loop) {
            const float* out = externalLoopOut(member, loop);
            for (int i = 0; i < LoopIndices; ++i) {
                if (out[i] != tinyValue(i))
                    return false;
            }
        }
    }
    return true;
}

// The counters of one member, apart from the others' so that the members do
// not share a cache line while they run.
struct alignas(64) MemberCounters
{
    std::int64_t workers = 0;
    std::int64_t loops = 0;
};

// oneLoop(member, loop) runs one blocking loop over LoopIndices; the round
// is every member running LoopsPerRound of them, one after another.
template <class OneLoop>
void runExternal(benchmark::State& state, const OneLoop& oneLoop)
{
    Crew& members = crew();
    std::fill(externalOut().begin(), externalOut().end(), 0.0f);
    const auto round = [&oneLoop](int member) {
        for (int loop = 0; loop < LoopsPerRound; ++loop)
            oneLoop(member, loop);
    };
    for (auto _ : state) {
        members.runRound(round);
        benchmark::ClobberMemory();
    }
    if (!externalCheck()) {
        state.SkipWithError("a loop of an external thread did not produce the expected output");
        return;
    }
    state.SetItemsProcessed(std::int64_t(state.iterations()) * ExternalThreads * LoopsPerRound);
}

void externalSerial(benchmark::State& state)
{
    runExternal(state, [](int member, int loop) {
        tinyKernel(0, LoopIndices, externalLoopOut(member, loop));
    });
}

// The counter `workers` is the mean number of threads that took part in one
// loop, its external thread included.
void externalOurs(benchmark::State& state, int threads)
{
    TrelmThreadPool& pool = trelmPool(threads);
    std::array<MemberCounters, ExternalThreads> counters{};
    runExternal(state, [&pool, &counters](int member, int loop) {
        float* out = externalLoopOut(member, loop);
        TrelmConcurrent::ParallelLoopStatistics statistics;
        TrelmConcurrent::parallelFor(pool, 0, LoopIndices,
                                     [out](int first, int last) { tinyKernel(first, last, out); },
                                     {.statistics = &statistics});
        counters[std::size_t(member)].workers += statistics.workers;
        counters[std::size_t(member)].loops += 1;
    });
    std::int64_t workers = 0;
    std::int64_t loops = 0;
    for (const MemberCounters& c : counters) {
        workers += c.workers;
        loops += c.loops;
    }
    if (loops > 0)
        state.counters["workers"] = double(workers) / double(loops);
}

#ifdef TRELM_BENCH_HAVE_TBB
void externalTbbIn(benchmark::State& state, tbb::task_arena& arena)
{
    runExternal(state, [&arena](int member, int loop) {
        float* out = externalLoopOut(member, loop);
        arena.execute([out] {
            tbb::parallel_for(tbb::blocked_range<int>(0, LoopIndices),
                              [out](const tbb::blocked_range<int>& range) {
                                  tinyKernel(range.begin(), range.end(), out);
                              });
        });
    });
}

void externalTbb(benchmark::State& state, int threads)
{
    externalTbbIn(state, tbbArena(threads));
}

// An arena of T + 8 slots of which 8 only external threads may take: each
// external thread always gets in and works on its own loop, and T oneTBB
// workers at most help them, the budget our pool of T threads has.
tbb::task_arena& reservedArena(int threads)
{
    static std::map<int, std::unique_ptr<tbb::task_arena>> arenas;
    auto& arena = arenas[threads];
    if (!arena) {
        arena = std::make_unique<tbb::task_arena>(threads + ExternalThreads, ExternalThreads);
        arena->initialize();
    }
    return *arena;
}

void externalTbbReserved(benchmark::State& state, int threads)
{
    externalTbbIn(state, reservedArena(threads));
}
#endif

void registerExternal(const std::vector<int>& counts)
{
    registerCase("c10_external/serial/1", benchmark::kMicrosecond, externalSerial);
    for (int threads : counts) {
        registerCase(named("c10_external", "ours", threads), benchmark::kMicrosecond, externalOurs,
                     threads);
#ifdef TRELM_BENCH_HAVE_TBB
        registerPeerCase(named("c10_external", "tbb", threads), benchmark::kMicrosecond,
                         externalTbb, threads);
        registerPeerCase(named("c10_external", "tbb_reserved", threads), benchmark::kMicrosecond,
                         externalTbbReserved, threads);
#endif
    }
}

// ------------------------------------------------------------ case 11

// Not inlined, so that every side calls the very same serial code for the
// leaves, however its own recursion gets compiled.
[[gnu::noinline]] std::int64_t fibSerial(int n)
{
    return n < 2 ? n : fibSerial(n - 1) + fibSerial(n - 2);
}

std::int64_t fibOurs(TrelmThreadPool& pool, int n)
{
    if (n <= FibCutoff)
        return fibSerial(n);
    std::int64_t a = 0;
    std::int64_t b = 0;
    TrelmConcurrent::parallelInvoke(
        pool, [&] { a = fibOurs(pool, n - 1); }, [&] { b = fibOurs(pool, n - 2); });
    return a + b;
}

#ifdef TRELM_BENCH_HAVE_TBB
std::int64_t fibTbb(int n)
{
    if (n <= FibCutoff)
        return fibSerial(n);
    std::int64_t a = 0;
    std::int64_t b = 0;
    tbb::parallel_invoke([&] { a = fibTbb(n - 1); }, [&] { b = fibTbb(n - 2); });
    return a + b;
}
#endif

template <class Fib>
void runFib(benchmark::State& state, const Fib& fib)
{
    const std::int64_t expected = fibSerial(FibN);
    bool right = true;
    for (auto _ : state) {
        const std::int64_t value = fib();
        benchmark::DoNotOptimize(value);
        right = right && value == expected;
    }
    if (!right)
        state.SkipWithError("the recursion did not produce fib(n)");
}

void fibSerialCase(benchmark::State& state)
{
    runFib(state, [] {
        // Opaque, or the compiler computes the pure call once for the whole
        // loop.
        int n = FibN;
        benchmark::DoNotOptimize(n);
        return fibSerial(n);
    });
}

void fibOursCase(benchmark::State& state, int threads)
{
    TrelmThreadPool& pool = trelmPool(threads);
    runFib(state, [&pool] { return fibOurs(pool, FibN); });
}

#ifdef TRELM_BENCH_HAVE_TBB
void fibTbbCase(benchmark::State& state, int threads)
{
    tbb::task_arena& arena = tbbArena(threads);
    runFib(state, [&arena] {
        std::int64_t value = 0;
        arena.execute([&value] { value = fibTbb(FibN); });
        return value;
    });
}
#endif

void registerFib(const std::vector<int>& counts)
{
    // A pool of one thread, as in c6_nested: the recursion must finish there
    // too, with every invocation run by the threads already in it.
    std::vector<int> fibThreads{1, 2};
    fibThreads.insert(fibThreads.end(), counts.begin(), counts.end());
    std::sort(fibThreads.begin(), fibThreads.end());
    fibThreads.erase(std::unique(fibThreads.begin(), fibThreads.end()), fibThreads.end());

    registerCase("c11_invoke_fib/serial/1", benchmark::kMicrosecond, fibSerialCase);
    for (int threads : fibThreads) {
        registerCase(named("c11_invoke_fib", "ours", threads), benchmark::kMicrosecond, fibOursCase,
                     threads);
#ifdef TRELM_BENCH_HAVE_TBB
        registerPeerCase(named("c11_invoke_fib", "tbb", threads), benchmark::kMicrosecond,
                         fibTbbCase, threads);
#endif
    }
}

} // namespace

int main(int argc, char** argv)
{
    return TrelmBench::runBenchmarks(argc, argv, [] {
        const std::vector<int> counts = threadCounts();
        registerExternal(counts);
        registerFib(counts);
    });
}
