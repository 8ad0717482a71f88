// A user's program built with warnings beyond the project's own
// (-Wshadow -Wconversion and -Werror): every public header, and every
// template of the algorithms instantiated with several index and result
// types, since a template warns only where it is instantiated. Building it
// is the test; running it checks that the instantiations work.
#include <concurrent/algorithms>
#include <concurrent/blocksize>
#include <concurrent/threadengine>
#include <core/deadlinetimer>
#include <core/exception>
#include <core/futureinterface>
#include <core/mutex>
#include <core/runnable>
#include <core/semaphore>
#include <core/threadpool>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <vector>

namespace {

// Both per-index loops add to one counter, so it must end at twice the range length, while the
// block loop and both reductions must each give the length once. For int from -100 to 100 that is
// 400 and 200.
template <class Index>
bool loopsOver(TrelmThreadPool& pool, Index begin, Index end)
{
    std::atomic<long long> perIndex{0};
    std::atomic<long long> perBlock{0};
    TrelmConcurrent::parallelFor(pool, begin, end, [&](Index) { ++perIndex; });
    // A body taking two indices receives a half-open block, so summing last - first counts its
    // indices without visiting them.
    TrelmConcurrent::parallelFor(begin, end, [&](Index first, Index last) {
        perBlock += static_cast<long long>(last - first);
    });
    auto job = TrelmConcurrent::parallelForAsync(pool, begin, end, [&](Index) { ++perIndex; });
    // The asynchronous loop increments perIndex through a reference, so its result is collected
    // before the counter is compared.
    job.result();
    // The subtraction happens in Index's own arithmetic before widening, so begin must not exceed
    // end: an unsigned type would wrap.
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

} // namespace

int main()
{
    TrelmThreadPool pool(2);
    // The && chain stops at the first index type that fails, leaving later ones compiled but not
    // run.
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
    // The three invocations above contribute 2 + 1 + 2 calls. The default-constructed handle, with
    // no loop behind it, must report finished and zero progress.
    ok = ok && calls == 5 && none.isFinished() && none.progressValue() == 0;

    pool.start([&] { ++calls; });
    // The wait comes before the read of calls, so the sixth increment is in.
    ok = ok && pool.waitForDone(60'000) && calls == 6;

    TrelmConcurrent::ParallelLoopHistory history;
    TrelmConcurrent::ParallelLoopStatistics statistics;
    std::vector<float> out(1000);
    // Each index writes only its own element, so the vector needs no lock.
    TrelmConcurrent::parallelFor(std::size_t(0), out.size(),
                                 [&](std::size_t i) { out[i] = static_cast<float>(i); },
                                 {.pool = &pool, .history = &history, .statistics = &statistics});
    // Elements start at zero, so 999 shows the last index ran; float holds it exactly.
    ok = ok && out[999] == 999.0f && statistics.workers >= 1;

    std::puts(ok ? "strict consumer: ok" : "strict consumer: wrong results");
    return ok ? 0 : 1;
}
