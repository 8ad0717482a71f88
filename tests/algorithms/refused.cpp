// Uses of the algorithms that must not compile, one per value of
// TRELM_REFUSED_CASE, each refused with a message that says what to change
// (see CMakeLists.txt, which compiles each and matches the message). Case 0
// is the same code made right, which must compile: it shows that the others
// fail for the reason given and not for a mistake of their own.
#include <concurrent/algorithms>

#include <cstddef>
#include <functional>
#include <vector>

using namespace TrelmConcurrent;

int main()
{
#if TRELM_REFUSED_CASE == 0
    int last = 0;
    parallelFor(0, 10, [&last](int i) { (void)i, (void)last; });
    double sum = parallelReduce(
        0, 10, 0.0, [](int) { return 0.5; }, std::plus<>());
    std::vector<int> all = parallelReduce(
        0, 10, std::vector<int>{}, [](int i) { return std::vector<int>(1, i); },
        [](std::vector<int> a, const std::vector<int>& b) {
            a.insert(a.end(), b.begin(), b.end());
            return a;
        });
    long wide = parallelReduce(
        0, 10, 0L, [](int) { return 1; }, std::plus<>());
    parallelInvoke([] {}, [] {});
    auto job = parallelForAsync(0, 10, [](int) {});
    return int(sum + double(all.size()) + double(wide) + last);
#elif TRELM_REFUSED_CASE == 1
    // A body that changes its own state from several threads at once.
    int last = 0;
    parallelFor(0, 10, [last](int i) mutable { last = i; });
#elif TRELM_REFUSED_CASE == 2
    // A double partial into an int identity: the sum would be cut to int.
    return parallelReduce(
        0, 10, 0, [](int) { return 0.5; }, std::plus<>());
#elif TRELM_REFUSED_CASE == 3
    // A count for a vector: only an explicit constructor would take it.
    return int(parallelReduce(
                   0, 10, std::vector<int>{}, [](int) { return std::size_t(3); },
                   [](std::vector<int> a, const std::vector<int>&) { return a; })
                   .size());
#elif TRELM_REFUSED_CASE == 4
    // A combine whose result is cut to the identity's type.
    return parallelReduce(
        0, 10, 0, [](int) { return 1; }, [](int a, int b) { return double(a) + b; });
#elif TRELM_REFUSED_CASE == 5
    // A stateful function of an invocation.
    int calls = 0;
    parallelInvoke([calls]() mutable { ++calls; }, [] {});
#elif TRELM_REFUSED_CASE == 6
    // A handle thrown away at once: its destructor would wait for the job,
    // which so runs blocking without anyone seeing it.
    parallelForAsync(0, 10, [](int) {});
#endif
    return 0;
}
