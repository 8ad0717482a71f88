// Sorting and task groups against oneTBB, std::execution::par and serial std::
//   c12_sort_<n>          n random 32-bit keys: parallelSort, oneTBB's
//                         parallel_sort, std::sort(std::execution::par) (on
//                         oneTBB in libstdc++) and serial std::sort;
//   c13_stable_sort_<n>   the same keys: parallelStableSort, oneTBB's
//                         parallel_sort (it has no stable sort: the peer a
//                         stable sort is held against), std::stable_sort with
//                         std::execution::par, and serial std::stable_sort;
//   c14_task_group_fib    fib(32) with a task group per level down to fib(18),
//                         below which it recurses serially: TaskGroup against
//                         oneTBB's task_group, the same code;
//   c15_task_group_tree   a binary tree of 2^20 - 1 tiny tasks, each spawning
//                         its two children into one group.
//
// Names are <case>/<implementation>/<threads>, as in loop_bench.cpp: our pool
// of T threads, a oneTBB arena of T slots (std::execution::par runs in it
// too). For the sorts, one iteration sorts a fresh copy of the same keys; the
// copy is not timed. n is 10^4, 10^6 and 10^8 (TRELM_BENCH_SORT_SIZES="4,6"
// picks the powers of ten).

#include "bench_common.h"
#include "peers.h"

#include <concurrent/sort>
#include <concurrent/taskgroup>

#include <benchmark/benchmark.h>

#ifdef TRELM_BENCH_HAVE_TBB
#include <tbb/parallel_sort.h>
#include <tbb/task_group.h>
#if __has_include(<execution>)
#include <execution>
#if defined(__cpp_lib_execution) || defined(__cpp_lib_parallel_algorithm)
// Sits inside the oneTBB branch because the std_par cases run through tbbArena(); either feature
// macro is enough to enable them.
#define TRELM_BENCH_HAVE_STD_PAR 1
#endif
#endif
#endif

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

using namespace TrelmBench;

namespace {

constexpr int FibN = 32;
// Calls with n from 18 to 32 create a group; fib(18) still forks fib(17), which then runs
// serially. Both implementations share this value, so they split the work into the same tasks.
constexpr int FibCutoff = 18;
// The root has depth 19 and the leaves depth 0, which makes 20 levels and 2^20 - 1 tasks. A depth
// of 1 would give 3 tasks.
constexpr int TreeDepth = 19; // 2^20 - 1 tasks

std::string named(const std::string& caseName, const char* implementation, int threads)
{
    // For example "c12_sort_1e6/ours/8".
    return caseName + "/" + implementation + "/" + std::to_string(threads);
}

// Builds the keys for a size on first request and returns a reference into the cache, which stays
// valid because std::map does not move its elements on insertion. The map has no lock, so calls
// must not overlap.
const std::vector<std::uint32_t>& keysOf(std::size_t n)
{
    static std::map<std::size_t, std::vector<std::uint32_t>> cache;
    auto& keys = cache[n];
    if (keys.empty()) {
        // The fixed seed gives every implementation the same sequence, in this run and the next;
        // without it, their times would not be comparable.
        std::mt19937 random(12345);
        keys.resize(n);
        for (auto& key : keys)
            key = std::uint32_t(random());
    }
    return keys;
}

// Sorts a fresh copy per iteration; only the sort is timed.
template <class Sort>
void runSort(benchmark::State& state, std::size_t n, Sort sort)
{
    // Fetched before the loop, so generating the keys on the first request is never timed.
    const auto& keys = keysOf(n);
    // Allocated once at full size, so the copy in the loop only overwrites elements.
    std::vector<std::uint32_t> work(n);
    for (auto _ : state) {
        state.PauseTiming();
        // The previous iteration left work sorted; without this copy, later iterations would time
        // sorting input that is already in order.
        std::copy(keys.begin(), keys.end(), work.begin());
        state.ResumeTiming();
        sort(work);
        benchmark::DoNotOptimize(work.data());
    }
    // Looks at the output of the last iteration, after the timed loop has ended.
    if (!std::is_sorted(work.begin(), work.end()))
        state.SkipWithError("not sorted");
    // Makes the reported rate keys per second: 50 iterations of 10^6 keys count as 50,000,000
    // items.
    state.SetItemsProcessed(state.iterations() * std::int64_t(n));
}

void registerSorts(const std::vector<int>& counts)
{
    // An empty result selects the default powers 4, 6 and 8.
    std::vector<int> exponents = positiveIntsFromEnvironment("TRELM_BENCH_SORT_SIZES");
    if (exponents.empty())
        exponents = {4, 6, 8};
    for (int exponent : exponents) {
        // Integer multiplication gives the exact power: exponent 4 goes 10, 100, 1000, 10000.
        std::size_t n = 1;
        for (int i = 0; i < exponent; ++i)
            n *= 10;
        const std::string suffix = "_1e" + std::to_string(exponent);
        const std::string sortCase = "c12_sort" + suffix;
        const std::string stableCase = "c13_stable_sort" + suffix;
        // 10^8 keys are reported in milliseconds, 10^4 and 10^6 in microseconds.
        const auto unit = exponent >= 7 ? benchmark::kMillisecond : benchmark::kMicrosecond;

        // n is captured by value because the loop variable it comes from is gone by the time a
        // stored benchmark runs. The serial cases are registered once per size, outside the loop
        // over thread counts.
        registerCase(named(sortCase, "serial", 1), unit, [n](benchmark::State& state) {
            runSort(state, n, [](auto& v) { std::sort(v.begin(), v.end()); });
        });
        registerCase(named(stableCase, "serial", 1), unit, [n](benchmark::State& state) {
            runSort(state, n, [](auto& v) { std::stable_sort(v.begin(), v.end()); });
        });
        for (int threads : counts) {
            registerCase(named(sortCase, "ours", threads), unit,
                         [n, threads](benchmark::State& state) {
                             // The pool is requested when the case runs, not at registration, and
                             // before runSort() starts timing.
                             TrelmThreadPool& pool = trelmPool(threads);
                             runSort(state, n, [&pool](auto& v) {
                                 TrelmConcurrent::parallelSort(pool, v.begin(), v.end());
                             });
                         });
            registerCase(named(stableCase, "ours", threads), unit,
                         [n, threads](benchmark::State& state) {
                             TrelmThreadPool& pool = trelmPool(threads);
                             runSort(state, n, [&pool](auto& v) {
                                 TrelmConcurrent::parallelStableSort(pool, v.begin(), v.end());
                             });
                         });
#ifdef TRELM_BENCH_HAVE_TBB
            // Both names get the same body, so each of the two sort cases has a oneTBB result
            // under its own prefix.
            for (const std::string& caseName : {sortCase, stableCase}) {
                registerPeerCase(
                    named(caseName, "tbb", threads), unit, [n, threads](benchmark::State& state) {
                        tbb::task_arena& arena = tbbArena(threads);
                        runSort(state, n, [&arena](auto& v) {
                            // execute() returns only once the sort has finished, so the timing
                            // covers all of it, and the arena limits how many threads take part.
                            arena.execute([&v] { tbb::parallel_sort(v.begin(), v.end()); });
                        });
                    });
            }
#ifdef TRELM_BENCH_HAVE_STD_PAR
            registerPeerCase(
                named(sortCase, "std_par", threads), unit, [n, threads](benchmark::State& state) {
                    tbb::task_arena& arena = tbbArena(threads);
                    runSort(state, n, [&arena](auto& v) {
                        arena.execute([&v] { std::sort(std::execution::par, v.begin(), v.end()); });
                    });
                });
            registerPeerCase(named(stableCase, "std_par", threads), unit,
                             [n, threads](benchmark::State& state) {
                                 tbb::task_arena& arena = tbbArena(threads);
                                 runSort(state, n, [&arena](auto& v) {
                                     arena.execute([&v] {
                                         std::stable_sort(std::execution::par, v.begin(), v.end());
                                     });
                                 });
                             });
#endif
#endif
        }
    }
}

// ---- task groups ------------------------------------------------------------------

std::int64_t serialFib(int n)
{
    // The doubly recursive form is the workload itself; a faster formula would leave the tasks
    // with nothing to do.
    return n < 2 ? n : serialFib(n - 1) + serialFib(n - 2);
}

// Forks fib(n - 1) into a group, computes fib(n - 2) on the calling thread, then joins. Each level
// has its own group, so a wait covers only that level's fork.
std::int64_t fibOurs(TrelmThreadPool& pool, int n)
{
    if (n < FibCutoff)
        return serialFib(n);
    std::int64_t x = 0;
    std::int64_t y = 0;
    TrelmConcurrent::TaskGroup group(&pool);
    // The task writes to x and reads n in this stack frame by reference, so the frame must not be
    // left before wait() returns.
    group.run([&] { x = fibOurs(pool, n - 1); });
    y = fibOurs(pool, n - 2);
    // x may be read only after this; until then the task may still be writing it.
    group.wait();
    return x + y;
}

// Returns without waiting for the children it spawns. They join the caller's group, so a single
// wait() at the root covers the whole tree, and the group must outlive every task.
void treeOurs(TrelmConcurrent::TaskGroup& group, int depth)
{
    if (depth == 0)
        return;
    // depth is copied because this call may have returned before the child starts.
    group.run([&group, depth] { treeOurs(group, depth - 1); });
    group.run([&group, depth] { treeOurs(group, depth - 1); });
}

#ifdef TRELM_BENCH_HAVE_TBB
// Needs no arena argument: nested groups work in the arena the caller entered through execute().
std::int64_t fibTbb(int n)
{
    if (n < FibCutoff)
        return serialFib(n);
    std::int64_t x = 0;
    std::int64_t y = 0;
    tbb::task_group group;
    group.run([&] { x = fibTbb(n - 1); });
    y = fibTbb(n - 2);
    group.wait();
    return x + y;
}

void treeTbb(tbb::task_group& group, int depth)
{
    if (depth == 0)
        return;
    group.run([&group, depth] { treeTbb(group, depth - 1); });
    group.run([&group, depth] { treeTbb(group, depth - 1); });
}
#endif

void registerTaskGroups(const std::vector<int>& counts)
{
    // Adds 1 and 2 threads to the requested counts, for the task group cases only.
    std::vector<int> threadList{1, 2};
    threadList.insert(threadList.end(), counts.begin(), counts.end());
    // std::unique drops only adjacent duplicates, so the list is sorted first: counts of {4, 1}
    // give {1, 1, 2, 4}, then {1, 2, 4}.
    std::sort(threadList.begin(), threadList.end());
    threadList.erase(std::unique(threadList.begin(), threadList.end()), threadList.end());

    registerCase("c14_task_group_fib/serial/1", benchmark::kMicrosecond,
                 [](benchmark::State& state) {
                     for (auto _ : state)
                         benchmark::DoNotOptimize(serialFib(FibN));
                 });
    for (int threads : threadList) {
        registerCase(named("c14_task_group_fib", "ours", threads), benchmark::kMicrosecond,
                     [threads](benchmark::State& state) {
                         TrelmThreadPool& pool = trelmPool(threads);
                         for (auto _ : state)
                             benchmark::DoNotOptimize(fibOurs(pool, FibN));
                     });
        registerCase(named("c15_task_group_tree", "ours", threads), benchmark::kMicrosecond,
                     [threads](benchmark::State& state) {
                         TrelmThreadPool& pool = trelmPool(threads);
                         for (auto _ : state) {
                             // Made anew in each iteration, so its construction and destruction
                             // are part of the measured time.
                             TrelmConcurrent::TaskGroup group(&pool);
                             // The root is itself spawned as a task, which brings the total to
                             // 2^20 - 1 rather than one fewer.
                             group.run([&group] { treeOurs(group, TreeDepth); });
                             group.wait();
                         }
                     });
#ifdef TRELM_BENCH_HAVE_TBB
        registerPeerCase(named("c14_task_group_fib", "tbb", threads), benchmark::kMicrosecond,
                         [threads](benchmark::State& state) {
                             tbb::task_arena& arena = tbbArena(threads);
                             for (auto _ : state) {
                                 std::int64_t value = 0;
                                 // value can be read right after this call, since execute()
                                 // returns only when the function has completed.
                                 arena.execute([&value] { value = fibTbb(FibN); });
                                 benchmark::DoNotOptimize(value);
                             }
                         });
        registerPeerCase(named("c15_task_group_tree", "tbb", threads), benchmark::kMicrosecond,
                         [threads](benchmark::State& state) {
                             tbb::task_arena& arena = tbbArena(threads);
                             for (auto _ : state) {
                                 // The group is created, filled and waited on inside the arena, so
                                 // the whole tree runs there and not in the calling thread's
                                 // default arena.
                                 arena.execute([] {
                                     tbb::task_group group;
                                     group.run([&group] { treeTbb(group, TreeDepth); });
                                     group.wait();
                                 });
                             }
                         });
#endif
    }
}

} // namespace

int main(int argc, char** argv)
{
    return TrelmBench::runBenchmarks(argc, argv, [] {
        // Read once, so the sorts and the task groups start from the same list.
        const std::vector<int> counts = threadCounts();
        registerSorts(counts);
        registerTaskGroups(counts);
    });
}
