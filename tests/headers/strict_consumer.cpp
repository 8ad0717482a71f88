// A user's program built with warnings beyond the project's own
// (-Wshadow -Wconversion and -Werror): every public header, and every
// template of the algorithms instantiated with several index and result
// types, since a template warns only where it is instantiated. Building it
// is the test; running it checks that the instantiations work.
#include <concurrent/algorithms>
#include <concurrent/blocksize>
#include <concurrent/foreach>
#include <concurrent/scan>
#include <concurrent/sort>
#include <concurrent/taskgroup>
#include <concurrent/threadengine>
#include <concurrent/transform>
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
#include <list>
#include <map>
#include <string>
#include <type_traits>
#include <vector>

namespace {

// Runs one range through four loop forms and checks each by counting, so a skipped or repeated
// index shows up. With n = end - begin, the two per-index loops share one counter and leave it at
// 2 * n, while block lengths and both reductions each come to n. For the short range [-3, 60), n
// is 63 and perIndex must end at 126.
template <class Index>
bool loopsOver(TrelmThreadPool& pool, Index begin, Index end)
{
    std::atomic<long long> perIndex{0};
    std::atomic<long long> perBlock{0};
    TrelmConcurrent::parallelFor(pool, begin, end, [&](Index) { ++perIndex; });
    TrelmConcurrent::parallelFor(begin, end, [&](Index first, Index last) {
        // Subtracting two short or unsigned char values yields int, and two std::size_t values
        // yield an unsigned type, so the cast makes the addition to long long explicit for every
        // Index.
        perBlock += static_cast<long long>(last - first);
    });
    auto job = TrelmConcurrent::parallelForAsync(pool, begin, end, [&](Index) { ++perIndex; });
    // The job's lambda holds a reference to perIndex, so it has to finish before the counter is
    // read below and before this frame ends.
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

// The container algorithms over each iterator category, with element types
// that convert (float to double, int to long long), where -Wconversion
// would catch a narrowing inside a template.
bool containersWork(TrelmThreadPool& pool)
{
    std::vector<float> values(3000, 1.5f);
    std::list<int> list(3000, 2);
    std::map<int, short> map{{1, 1}, {2, 2}, {3, 3}};
    // Every element goes from 1.5 to 2.5, a value float holds exactly; the filter and the
    // truncating sum further down depend on it.
    TrelmConcurrent::parallelForEach(pool, values, [](float& v) { v += 1.0f; });
    TrelmConcurrent::parallelForEach(list.begin(), list.end(), [](int& v) { ++v; });
    // The key is const in a map's value type, so the lambda must take std::pair<const int, short>&
    // to bind to the stored entry and change it in place.
    TrelmConcurrent::parallelForEach(map, [](std::pair<const int, short>& entry) {
        entry.second = static_cast<short>(entry.second + 1);
    });
    // The list has gone from 2 to 3 and now becomes 4. Waiting here matters, since the following
    // calls read the same elements.
    TrelmConcurrent::parallelForEachAsync(pool, list, [](int& v) { ++v; }).result();
    std::vector<double> doubled(values.size());
    TrelmConcurrent::parallelTransform(values.begin(), values.end(), doubled.begin(),
                                       [](float v) { return 2.0 * double(v); });
    std::list<long long> widened(list.size());
    auto widenedEnd = TrelmConcurrent::parallelTransformAsync(
        pool, list.begin(), list.end(), widened.begin(), [](int v) { return 3LL * v; });
    const bool widenedAll = widenedEnd.result() == widened.end();
    // The second input is also the output: each 5.0 is read and then overwritten with 2.5 + 5.0 =
    // 7.5.
    TrelmConcurrent::parallelTransform(pool, values.begin(), values.end(), doubled.begin(),
                                       doubled.begin(),
                                       [](float v, double d) { return double(v) + d; });
    const std::vector<int> even =
        TrelmConcurrent::parallelFilter(pool, list, [](int v) { return v % 2 == 0; });
    const std::vector<float> big =
        TrelmConcurrent::parallelFilterAsync(values, [](float v) { return v > 2.0f; }).result();
    const double sum = TrelmConcurrent::parallelTransformReduce(
        pool, list.begin(), list.end(), 0.0, [](int v) { return double(v); }, std::plus<>());
    // Each 2.5 is cut to 2 before it is added, giving 2 * 3000 = 6000; adding first and converting
    // afterwards would give 7500.
    const long long total = TrelmConcurrent::parallelTransformReduceAsync(
                                values.begin(), values.end(), 0LL,
                                [](float v) { return static_cast<long long>(v); }, std::plus<>())
                                .result();
    std::vector<long long> prefix(20000, 1);
    TrelmConcurrent::parallelInclusiveScan(pool, prefix.begin(), prefix.end(), prefix.begin());
    std::vector<std::string> words(100, "ab");
    std::vector<std::string> joined(words.size());
    // An exclusive scan leaves out the element at its own position, so the last string joins 99
    // words of two characters, 198 in all.
    TrelmConcurrent::parallelExclusiveScan(words.begin(), words.end(), joined.begin(),
                                           std::string(), std::plus<>());
    return widenedAll && even.size() == list.size() && big.size() == values.size()
           && sum == 4.0 * double(list.size()) && total == 2LL * 3000 && prefix.back() == 20000
           && joined.back().size() == 198 && map.at(3) == 4;
}

// Both sorts over an element type, on both paths (serial and parallel), with
// and without a comparison, blocking and asynchronous.
template <class T>
bool sorts(TrelmThreadPool& pool, std::size_t n)
{
    std::vector<T> v;
    // 7919 and 1000 share no factor, so each run of 1000 indices yields every value from 0 to 999
    // once, in mixed order: 0, 919, 838 and so on. Larger n therefore brings duplicates, 20 of
    // each value for n = 20'000, and all values fit std::uint16_t.
    for (std::size_t i = 0; i < n; ++i)
        if constexpr (std::is_same_v<T, std::string>)
            v.push_back(std::to_string((i * 7919) % 1000));
        else
            v.push_back(static_cast<T>((i * 7919) % 1000));
    // Copied before the first sort, so that both algorithms start from the same unsorted input.
    // Equal elements here are indistinguishable, which is why the stable and the other sort must
    // agree exactly; the order among equals is not tested.
    auto w = v;
    TrelmConcurrent::parallelSort(v.begin(), v.end());
    TrelmConcurrent::parallelStableSort(pool, w.begin(), w.end(), std::less<>());
    bool ok = std::is_sorted(v.begin(), v.end()) && v == w;
    TrelmConcurrent::parallelSort(pool, v.begin(), v.end(), std::greater<>());
    TrelmConcurrent::parallelStableSort(w.begin(), w.end(), std::greater<>(), {.pool = &pool});
    ok = ok && v == w;
    // Both vectors are in descending order by now, so these calls have to reverse them. Each
    // result() waits before the vectors are read.
    TrelmConcurrent::parallelSortAsync(pool, v.begin(), v.end()).result();
    TrelmConcurrent::parallelStableSortAsync(w.begin(), w.end()).result();
    return ok && std::is_sorted(v.begin(), v.end()) && v == w;
}

// Counts the leaves of a binary tree of nested task groups, 2^depth of them: depth 2 gives (1 + 1)
// + (1 + 1) = 4. One half goes to the group, the other is computed by the caller.
long groupSum(TrelmThreadPool& pool, int depth)
{
    if (depth == 0)
        return 1;
    long left = 0;
    TrelmConcurrent::TaskGroup group(&pool);
    group.run([&] { left = groupSum(pool, depth - 1); });
    const long right = groupSum(pool, depth - 1);
    // The task writes left through a reference, so the sum may only be formed after this wait.
    group.wait();
    return left + right;
}

} // namespace

int main()
{
    TrelmThreadPool pool(2);
    // The ranges cover negative bounds, a start other than zero, and unsigned char values above
    // 127, where a detour through a signed 8-bit type would go wrong.
    bool ok = loopsOver<int>(pool, -100, 100) && loopsOver<std::size_t>(pool, 0, 300)
              && loopsOver<std::int64_t>(pool, 5, 900) && loopsOver<short>(pool, -3, 60)
              && loopsOver<unsigned char>(pool, 1, 200);

    std::atomic<int> calls{0};
    TrelmConcurrent::parallelInvoke([&] { ++calls; }, [&] { ++calls; });
    TrelmConcurrent::parallelInvoke(pool, [&] { ++calls; });
    TrelmConcurrent::parallelInvokeAsync(
        pool, [&] { ++calls; }, [&] { ++calls; })
        .result();
    // A default-constructed handle belongs to no loop and must still answer: finished, with no
    // progress. The count of 5 is 2 + 1 + 2 from the three invocations above.
    TrelmConcurrent::ParallelHandle<double> none;
    ok = ok && calls == 5 && none.isFinished() && none.progressValue() == 0;

    pool.start([&] { ++calls; });
    // The order within the condition matters: calls is compared with 6 only after waitForDone()
    // has reported success.
    ok = ok && pool.waitForDone(60'000) && calls == 6;

    TrelmConcurrent::ParallelLoopHistory history;
    TrelmConcurrent::ParallelLoopStatistics statistics;
    std::vector<float> out(1000);
    // Each index writes its own element, so the loop body needs no locking. The options carry
    // plain pointers, so history and statistics must outlive the call.
    TrelmConcurrent::parallelFor(std::size_t(0), out.size(),
                                 [&](std::size_t i) { out[i] = static_cast<float>(i); },
                                 {.pool = &pool, .history = &history, .statistics = &statistics});
    ok = ok && out[999] == 999.0f && statistics.workers >= 1;

    ok = ok && containersWork(pool);
    ok = ok && sorts<int>(pool, 100) && sorts<double>(pool, 20'000)
         && sorts<std::uint16_t>(pool, 50'000) && sorts<std::string>(pool, 10'000);
    TrelmConcurrent::TaskGroup group;
    // Depth 8 gives 2^8 = 256 leaves. The separate group here has been given no tasks, and
    // isCanceled() is read before cancel() is called.
    ok = ok && groupSum(pool, 8) == 256 && !group.isCanceled();
    group.cancel();
    group.wait();

    std::puts(ok ? "strict consumer: ok" : "strict consumer: wrong results");
    return ok ? 0 : 1;
}
