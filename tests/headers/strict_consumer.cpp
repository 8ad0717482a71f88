// A user's program built with warnings beyond the project's own
// (-Wshadow -Wconversion and -Werror): every public header, and every
// template of the algorithms instantiated with several index and result
// types, since a template warns only where it is instantiated. Building it
// is the test; running it checks that the instantiations work.
#include <concurrent/algorithms>
#include <concurrent/blocksize>
#include <concurrent/sort>
#include <concurrent/taskgroup>
#include <concurrent/threadengine>
#include <core/deadlinetimer>
#include <core/exception>
#include <core/futureinterface>
#include <core/mutex>
#include <core/runnable>
#include <core/semaphore>
#include <core/threadpool>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <type_traits>
#include <vector>

namespace {

template <class Index>
bool loopsOver(TrelmThreadPool& pool, Index begin, Index end)
{
    std::atomic<long long> perIndex{0};
    std::atomic<long long> perBlock{0};
    TrelmConcurrent::parallelFor(pool, begin, end, [&](Index) { ++perIndex; });
    TrelmConcurrent::parallelFor(begin, end, [&](Index first, Index last) {
        perBlock += static_cast<long long>(last - first);
    });
    auto job = TrelmConcurrent::parallelForAsync(pool, begin, end, [&](Index) { ++perIndex; });
    job.result();
    const long long n = static_cast<long long>(end - begin);
    const long long sum = TrelmConcurrent::parallelReduce(
        pool, begin, end, 0LL, [](Index) { return 1LL; }, std::plus<>());
    auto reduced = TrelmConcurrent::parallelReduceAsync(
        begin, end, 0LL,
        [](Index first, Index last) { return static_cast<long long>(last - first); },
        std::plus<>());
    return perIndex == 2 * n && perBlock == n && sum == n && reduced.result() == n
           && job.statistics().workers >= 1;
}

// Both sorts over an element type, on both paths (serial and parallel), with
// and without a comparison, blocking and asynchronous.
template <class T>
bool sorts(TrelmThreadPool& pool, std::size_t n)
{
    std::vector<T> v;
    for (std::size_t i = 0; i < n; ++i)
        if constexpr (std::is_same_v<T, std::string>)
            v.push_back(std::to_string((i * 7919) % 1000));
        else
            v.push_back(static_cast<T>((i * 7919) % 1000));
    auto w = v;
    TrelmConcurrent::parallelSort(v.begin(), v.end());
    TrelmConcurrent::parallelStableSort(pool, w.begin(), w.end(), std::less<>());
    bool ok = std::is_sorted(v.begin(), v.end()) && v == w;
    TrelmConcurrent::parallelSort(pool, v.begin(), v.end(), std::greater<>());
    TrelmConcurrent::parallelStableSort(w.begin(), w.end(), std::greater<>(), {.pool = &pool});
    ok = ok && v == w;
    TrelmConcurrent::parallelSortAsync(pool, v.begin(), v.end()).result();
    TrelmConcurrent::parallelStableSortAsync(w.begin(), w.end()).result();
    return ok && std::is_sorted(v.begin(), v.end()) && v == w;
}

long groupSum(TrelmThreadPool& pool, int depth)
{
    if (depth == 0)
        return 1;
    long left = 0;
    TrelmConcurrent::TaskGroup group(&pool);
    group.run([&] { left = groupSum(pool, depth - 1); });
    const long right = groupSum(pool, depth - 1);
    group.wait();
    return left + right;
}

} // namespace

int main()
{
    TrelmThreadPool pool(2);
    bool ok = loopsOver<int>(pool, -100, 100) && loopsOver<std::size_t>(pool, 0, 300)
              && loopsOver<std::int64_t>(pool, 5, 900) && loopsOver<short>(pool, -3, 60)
              && loopsOver<unsigned char>(pool, 1, 200);

    std::atomic<int> calls{0};
    TrelmConcurrent::parallelInvoke([&] { ++calls; }, [&] { ++calls; });
    TrelmConcurrent::parallelInvoke(pool, [&] { ++calls; });
    TrelmConcurrent::parallelInvokeAsync(
        pool, [&] { ++calls; }, [&] { ++calls; })
        .result();
    TrelmConcurrent::ParallelHandle<double> none;
    ok = ok && calls == 5 && none.isFinished() && none.progressValue() == 0;

    pool.start([&] { ++calls; });
    ok = ok && pool.waitForDone(60'000) && calls == 6;

    TrelmConcurrent::ParallelLoopHistory history;
    TrelmConcurrent::ParallelLoopStatistics statistics;
    std::vector<float> out(1000);
    TrelmConcurrent::parallelFor(std::size_t(0), out.size(),
                                 [&](std::size_t i) { out[i] = static_cast<float>(i); },
                                 {.pool = &pool, .history = &history, .statistics = &statistics});
    ok = ok && out[999] == 999.0f && statistics.workers >= 1;

    ok = ok && sorts<int>(pool, 100) && sorts<double>(pool, 20'000)
         && sorts<std::uint16_t>(pool, 50'000) && sorts<std::string>(pool, 10'000);
    TrelmConcurrent::TaskGroup group;
    ok = ok && groupSum(pool, 8) == 256 && !group.isCanceled();
    group.cancel();
    group.wait();

    std::puts(ok ? "strict consumer: ok" : "strict consumer: wrong results");
    return ok ? 0 : 1;
}
