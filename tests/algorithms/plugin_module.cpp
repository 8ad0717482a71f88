// A module that uses every asynchronous form and the options, built as a
// plugin would be; the test beside it checks that it holds no unique
// symbol (STB_GNU_UNIQUE), which would make dlclose() keep it loaded for
// the rest of the process.
#include <concurrent/algorithms>

#include <functional>

extern "C" __attribute__((visibility("default"))) long trelmPluginWork()
{
    using namespace TrelmConcurrent;
    ParallelOptions options;
    options.cancellation = CancellationToken();
    auto loop = parallelForAsync(
        0, 1000, [](int) {}, options);
    auto reduce = parallelReduceAsync(
        0, 1000, 0L, [](int) { return 1L; }, std::plus<>(), options);
    auto invoke = parallelInvokeAsync([] {}, [] {}, options);
    options.reproducible = true;
    auto reproducible = parallelReduceAsync(
        0, 1000, 0L, [](int first, int last) { return long(last - first); }, std::plus<>(),
        options);
    loop.result();
    invoke.result();
    return reduce.result() + reproducible.result();
}
