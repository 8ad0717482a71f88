// Every algorithm, when the default pool cannot be had: made for want of
// memory it is not, and globalInstance() returns null. Each algorithm must
// then run on the calling thread and give its usual result.
//
// A program of its own, since it must run before anything makes the default
// pool. It replaces the global operator new so that the next allocation of
// the calling thread fails: the one of the default pool, which
// globalInstance() tries again on every call until it succeeds. Exits with 0,
// or prints what failed and exits with 1.
#include <concurrent/algorithms>

#include <core/threadpool>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <new>
#include <thread>

namespace {

thread_local bool failNextAllocation = false;

[[noreturn]] void fail(const char* why)
{
    std::fprintf(stderr, "FAIL: %s\n", why);
    std::fflush(stderr);
    std::_Exit(1);
}

// The next call of TrelmThreadPool::globalInstance() on this thread finds no
// pool; checked first, so that a default pool made meanwhile shows.
void withoutDefaultPool()
{
    failNextAllocation = true;
    if (TrelmThreadPool::globalInstance() != nullptr)
        fail("the default pool was made although its allocation failed");
    failNextAllocation = true;
}

void check(bool ok, const char* what)
{
    if (!ok)
        fail(what);
}

} // namespace

// Out of line, so that g++ does not pair an inlined free() with the new
// expressions of the callers and warn (-Wmismatched-new-delete): these
// operators are the program's new and delete, malloc() and free() beneath.
[[gnu::noinline]] void* operator new(std::size_t size)
{
    if (failNextAllocation) {
        failNextAllocation = false;
        throw std::bad_alloc();
    }
    if (void* p = std::malloc(size ? size : 1))
        return p;
    throw std::bad_alloc();
}

[[gnu::noinline]] void operator delete(void* p) noexcept
{
    std::free(p);
}

[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept
{
    std::free(p);
}

int main()
{
    using namespace TrelmConcurrent;
    const std::thread::id caller = std::this_thread::get_id();
    std::atomic<bool> elsewhere{false};
    const auto onCaller = [&] {
        if (std::this_thread::get_id() != caller)
            elsewhere.store(true);
    };

    constexpr int n = 100000;
    std::atomic<long long> sum{0};
    withoutDefaultPool();
    parallelFor(0, n, [&](int i) {
        onCaller();
        sum += i;
    });
    check(sum.load() == 1LL * n * (n - 1) / 2, "parallelFor missed indices");

    withoutDefaultPool();
    const long long reduced = parallelReduce(
        0, n, 0LL,
        [&](int first, int last) {
            onCaller();
            long long s = 0;
            for (int i = first; i < last; ++i)
                s += i;
            return s;
        },
        std::plus<>());
    check(reduced == 1LL * n * (n - 1) / 2, "parallelReduce gave a wrong result");

    int invoked = 0;
    withoutDefaultPool();
    parallelInvoke([&] { onCaller(), ++invoked; }, [&] { onCaller(), ++invoked; });
    check(invoked == 2, "parallelInvoke skipped a function");

    sum = 0;
    withoutDefaultPool();
    {
        ParallelHandle<void> job = parallelForAsync(0, n, [&](int i) {
            onCaller();
            sum += i;
        });
        check(job.isFinished(), "parallelForAsync with no pool ends before it returns");
        job.result();
    }
    check(sum.load() == 1LL * n * (n - 1) / 2, "parallelForAsync missed indices");

    withoutDefaultPool();
    {
        ParallelHandle<long long> job = parallelReduceAsync(
            0, n, 0LL,
            [&](int i) {
                onCaller();
                return 1LL * i;
            },
            std::plus<>());
        check(job.result() == 1LL * n * (n - 1) / 2, "parallelReduceAsync gave a wrong result");
    }

    invoked = 0;
    withoutDefaultPool();
    {
        ParallelHandle<void> job =
            parallelInvokeAsync([&] { onCaller(), ++invoked; }, [&] { onCaller(), ++invoked; });
        job.result();
    }
    check(invoked == 2, "parallelInvokeAsync skipped a function");

    withoutDefaultPool();
    bool threw = false;
    try {
        parallelFor(0, 10, [](int i) {
            if (i == 5)
                throw std::out_of_range("five");
        });
    } catch (const std::out_of_range&) {
        threw = true;
    }
    check(threw, "an exception with no pool did not arrive with its type");

    check(!elsewhere.load(), "with no pool, work ran on another thread");
    return 0;
}
