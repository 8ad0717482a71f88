// The algorithms over containers (<concurrent/foreach>, <concurrent/transform>,
// <concurrent/scan>) against oneTBB's counterparts, the standard parallel
// algorithms (std::execution::par, which libstdc++ runs on oneTBB) and the
// serial standard algorithms:
//   c12_for_each_list_<n>   a std::list<double> of n elements, a body of about
//                           80 ns per element: parallelForEach against
//                           tbb::parallel_for_each on the same list;
//   c13_for_each_vector_<n> the same body over a std::vector;
//   c14_transform_<n>       y = f(x) over n floats, a body of a few ns:
//                           parallelTransform against tbb::parallel_for with
//                           std::transform per range;
//   c15_filter_<n>          keep the half of n ints that match: parallelFilter
//                           against a tbb::parallel_scan compaction and
//                           std::copy_if;
//   c16_scan_<n>            the inclusive prefix sum of n 64-bit ints:
//                           parallelInclusiveScan against tbb::parallel_scan;
//   c17_transform_reduce_<n> the sum of squares of n doubles:
//                           parallelTransformReduce against tbb::parallel_reduce.
//
// Names are <case>/<implementation>/<threads>, as in loop_bench.cpp: our pool
// of T threads with the caller taking part, a oneTBB arena of T slots (the
// standard parallel algorithms run inside it too). The serial algorithm runs
// once, as "1".

#include "bench_common.h"
#include "peers.h"

#include <concurrent/foreach>
#include <concurrent/scan>
#include <concurrent/transform>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <list>
#include <numeric>
#include <string>
#include <vector>

#ifdef TRELM_BENCH_HAVE_TBB
#include <tbb/parallel_for_each.h>
#include <tbb/parallel_reduce.h>
#include <tbb/parallel_scan.h>
#endif
#if defined(TRELM_BENCH_HAVE_TBB) && __has_include(<execution>)
#include <execution>
// The std_par cases run inside tbbArena(), so they need oneTBB as well as a standard library that
// ships <execution>.
#define TRELM_BENCH_HAVE_PAR 1
#endif

using namespace TrelmBench;

namespace {

// The element functions are lambdas, as a user's would be, so that every
// implementation can inline them.

// About 80 ns of dependent floating-point work, on the element itself.
const auto element80ns = [](double& x) noexcept {
    // Repeated runs over the same elements stay in a harmless range: the step pulls v towards the
    // point where v equals sqrt(v + 1), about 1.618. From 1.0 the first step gives 0.999 +
    // 0.001414, about 1.000414, so values neither overflow nor become denormal, however many
    // iterations run.
    double v = x;
    // Each step needs the v of the step before, which keeps the sixteen steps of one element from
    // running side by side.
    for (int i = 0; i < 16; ++i)
        v = v * 0.999 + std::sqrt(v + 1.0) * 1e-3;
    x = v;
};

// Shared by the runs and by the check in registerTransform(), so changing the formula changes both
// together.
const auto element3ns = [](float x) noexcept { return x * 1.5f + 0.25f; };

// Keeps v when the top bit of the 32-bit product is set. The multiplication is unsigned because it
// is meant to wrap, which a signed one may not do. From 0 to 5 it keeps 1 and 3: 2 wraps to
// 1013904226, below 2^31, and is dropped. The matches are therefore irregularly spaced, and a
// range cannot know its output position without counting those before it.
const auto keeps = [](int v) noexcept { return (unsigned(v) * 2654435761u) >> 31 != 0; };

// Only Peer changes what add() does; Ours and Other are registered alike.
enum Kind { Ours, Peer, Other };

// For example "c15_filter_1000/ours/4".
std::string named(const std::string& caseName, const char* implementation, int threads)
{
    return caseName + "/" + implementation + "/" + std::to_string(threads);
}

// Registers one case. `run(threads)` does one complete pass over the data and returns whether its
// result is right. It is called only after the registering function has returned, so whatever it
// captures by reference must outlive that function; the static `keep` vectors below see to this.
template <class Run>
void add(const std::string& caseName, const char* implementation, int threads, Kind kind,
         std::int64_t items, Run run)
{
    // run, items and threads are captured by value because these parameters are gone when the
    // benchmark starts.
    auto* bench = benchmark::RegisterBenchmark(named(caseName, implementation, threads).c_str(),
                                               [run, items, threads](benchmark::State& state) {
                                                   for (auto _ : state) {
                                                       // The check is part of the timed iteration, so it
                                                       // has to stay cheap next to the work: the runs below
                                                       // compare one element, one size or one sum.
                                                       if (!run(threads)) {
                                                           // SkipWithError() does not leave the loop by itself.
                                                           // The return does, and also keeps a failed case from
                                                           // reporting a throughput.
                                                           state.SkipWithError("wrong result");
                                                           return;
                                                       }
                                                       // Makes the compiler assume the memory is read here,
                                                       // so it cannot drop the stores of a pass that the
                                                       // next pass overwrites.
                                                       benchmark::ClobberMemory();
                                                   }
                                                   // `items` is per pass: 10 iterations over 1000
                                                   // elements count as 10000.
                                                   state.SetItemsProcessed(
                                                       std::int64_t(state.iterations()) * items);
                                               });
    bench->UseRealTime()->Unit(benchmark::kMicrosecond);
    // The std_par cases are registered as Peer too, because their work runs on oneTBB's threads.
    if (kind == Peer)
        bench->Teardown(letPeersSleep);
}

// ---- for each ---------------------------------------------------------------

template <class Container>
void registerForEach(const char* what, std::size_t n, const std::vector<int>& counts)
{
    // Owns the data until the program ends, since the registered lambdas hold references to it.
    // The unique_ptr matters: when `keep` grows only the pointers move, and references to the
    // containers stay valid. Each Container type has a `keep` of its own.
    static std::vector<std::unique_ptr<Container>> keep;
    // All cases of this size update this one container in place, so each starts from the values
    // the previous one left.
    keep.push_back(std::make_unique<Container>(n, 1.0));
    Container& data = *keep.back();
    const std::string name = std::string(what) + "_" + std::to_string(n);
    const auto items = std::int64_t(n);
    // The thread count is ignored here; it is 1 in the name only. The for-each runs have no
    // expected value to compare, so they return true.
    add(name, "serial", 1, Other, items, [&data](int) {
        std::for_each(data.begin(), data.end(), element80ns);
        return true;
    });
    for (int threads : counts) {
        // The pool is looked up when the case runs, not when it is registered, so registering
        // starts no threads. Capturing the reference `data` by reference binds to the container
        // itself, not to the local name.
        add(name, "ours", threads, Ours, items, [&data](int t) {
            TrelmConcurrent::parallelForEach(trelmPool(t), data, element80ns);
            return true;
        });
#ifdef TRELM_BENCH_HAVE_TBB
        add(name, "tbb", threads, Peer, items, [&data](int t) {
            // execute() returns only when the loop is done, so the inner lambda may capture by
            // reference.
            tbbArena(t).execute(
                [&] { tbb::parallel_for_each(data.begin(), data.end(), element80ns); });
            return true;
        });
#endif
#ifdef TRELM_BENCH_HAVE_PAR
        add(name, "std_par", threads, Peer, items, [&data](int t) {
            // Running the standard algorithm inside the arena holds it to the same T slots as the
            // tbb case.
            tbbArena(t).execute(
                [&] { std::for_each(std::execution::par, data.begin(), data.end(), element80ns); });
            return true;
        });
#endif
    }
}

// ---- transform --------------------------------------------------------------

void registerTransform(std::size_t n, const std::vector<int>& counts)
{
    // Holds two vectors per size, the input and then the output. The second push_back may
    // reallocate `keep`, but `in` refers to the vector behind the pointer and stays valid.
    static std::vector<std::unique_ptr<std::vector<float>>> keep;
    keep.push_back(std::make_unique<std::vector<float>>(n));
    std::vector<float>& in = *keep.back();
    // Counting in float is exact up to 2^24 = 16777216, above the largest size used, 10'000'000.
    std::iota(in.begin(), in.end(), 0.0f);
    keep.push_back(std::make_unique<std::vector<float>>(n));
    std::vector<float>& out = *keep.back();
    const std::string name = "c14_transform_" + std::to_string(n);
    const auto items = std::int64_t(n);
    // Looks at the last element only, at constant cost: for n = 1000 it expects 999 * 1.5 + 0.25 =
    // 1498.75. The empty() test comes first because back() on an empty vector is undefined. The
    // runs copy this closure, as the local one ends with the function.
    auto checked = [&in, &out] { return out.empty() || out.back() == element3ns(in.back()); };
    add(name, "serial", 1, Other, items, [&in, &out, checked](int) {
        std::transform(in.begin(), in.end(), out.begin(), element3ns);
        return checked();
    });
    for (int threads : counts) {
        add(name, "ours", threads, Ours, items, [&in, &out, checked](int t) {
            TrelmConcurrent::parallelTransform(trelmPool(t), in.begin(), in.end(), out.begin(),
                                               element3ns);
            return checked();
        });
#ifdef TRELM_BENCH_HAVE_TBB
        add(name, "tbb", threads, Peer, items, [&in, &out, checked](int t) {
            tbbArena(t).execute([&] {
                // Each range writes the same positions it reads, [250, 500) to [250, 500) for
                // instance, so the ranges never overlap and need no synchronisation.
                tbb::parallel_for(tbb::blocked_range<std::size_t>(0, in.size()),
                                  [&](const tbb::blocked_range<std::size_t>& r) {
                                      std::transform(in.begin() + std::ptrdiff_t(r.begin()),
                                                     in.begin() + std::ptrdiff_t(r.end()),
                                                     out.begin() + std::ptrdiff_t(r.begin()),
                                                     element3ns);
                                  });
            });
            return checked();
        });
#endif
#ifdef TRELM_BENCH_HAVE_PAR
        add(name, "std_par", threads, Peer, items, [&in, &out, checked](int t) {
            tbbArena(t).execute([&] {
                std::transform(std::execution::par, in.begin(), in.end(), out.begin(), element3ns);
            });
            return checked();
        });
#endif
    }
}

// ---- filter -----------------------------------------------------------------

void registerFilter(std::size_t n, const std::vector<int>& counts)
{
    static std::vector<std::unique_ptr<std::vector<int>>> keep;
    keep.push_back(std::make_unique<std::vector<int>>(n));
    std::vector<int>& in = *keep.back();
    std::iota(in.begin(), in.end(), 0);
    // Counted once at registration, outside the timing, with the predicate the runs use. The input
    // is only read, so the count holds for every case.
    const auto expected = std::size_t(std::count_if(in.begin(), in.end(), keeps));
    const std::string name = "c15_filter_" + std::to_string(n);
    const auto items = std::int64_t(n);
    add(name, "serial", 1, Other, items, [&in, expected](int) {
        // A new vector per pass, so its growth is part of the measured time.
        std::vector<int> out;
        std::copy_if(in.begin(), in.end(), std::back_inserter(out), keeps);
        return out.size() == expected;
    });
    for (int threads : counts) {
        add(name, "ours", threads, Ours, items, [&in, expected](int t) {
            const std::vector<int> out = TrelmConcurrent::parallelFilter(trelmPool(t), in, keeps);
            return out.size() == expected;
        });
#ifdef TRELM_BENCH_HAVE_TBB
        // The classic compaction: a scan of the match counts whose final
        // pass writes each match to its place.
        add(name, "tbb_scan", threads, Peer, items, [&in, expected](int t) {
            // Full size up front: ranges write by index from several threads, and the number of
            // matches is not known yet. Filling it with zeros is part of the measured time.
            std::vector<int> out(in.size());
            std::size_t total = 0;
            tbbArena(t).execute([&] {
                // oneTBB may call the body twice for one range: first with `final` false to count,
                // then with `final` true and `at` holding the matches before the range. For 0 to 5
                // split at 3, the first range writes 1 to out[0] and returns 1; the second starts
                // at 1, writes 3 to out[1] and returns 2, the total.
                total = tbb::parallel_scan(
                    tbb::blocked_range<std::size_t>(0, in.size()), std::size_t(0),
                    [&](const tbb::blocked_range<std::size_t>& r, std::size_t at, bool final) {
                        for (std::size_t i = r.begin(); i < r.end(); ++i) {
                            if (keeps(in[i])) {
                                // In a counting pass `at` may lack the matches of earlier ranges,
                                // so it is not yet a place to write to.
                                if (final)
                                    out[at] = in[i];
                                // Advances in both kinds of pass, since both must return the same
                                // count for the range.
                                ++at;
                            }
                        }
                        return at;
                    },
                    std::plus<>());
            });
            // Shrinking keeps the first `total` elements, which are the matches in input order.
            out.resize(total);
            return out.size() == expected;
        });
#endif
#ifdef TRELM_BENCH_HAVE_PAR
        add(name, "std_par", threads, Peer, items, [&in, expected](int t) {
            // Sized in advance because the parallel overload needs forward iterators, which
            // std::back_inserter is not.
            std::vector<int> out(in.size());
            std::size_t total = 0;
            tbbArena(t).execute([&] {
                total = std::size_t(
                    std::copy_if(std::execution::par, in.begin(), in.end(), out.begin(), keeps)
                    - out.begin());
            });
            out.resize(total);
            return out.size() == expected;
        });
#endif
    }
}

// ---- scan -------------------------------------------------------------------

void registerScan(std::size_t n, const std::vector<int>& counts)
{
    static std::vector<std::unique_ptr<std::vector<std::int64_t>>> keep;
    keep.push_back(std::make_unique<std::vector<std::int64_t>>(n));
    std::vector<std::int64_t>& in = *keep.back();
    // The counter is an int, as the literal 0 is; the largest value, 9'999'999, fits.
    std::iota(in.begin(), in.end(), 0);
    keep.push_back(std::make_unique<std::vector<std::int64_t>>(n));
    std::vector<std::int64_t>& out = *keep.back();
    const std::string name = "c16_scan_" + std::to_string(n);
    const auto items = std::int64_t(n);
    // The sum of 0 to n - 1: 499500 for n = 1000. The casts come before the multiplication because
    // the product for n = 10'000'000 is near 10^14, far beyond 32 bits, and because they make n =
    // 0 give 0 without unsigned wrap-around.
    const std::int64_t last = std::int64_t(n) * (std::int64_t(n) - 1) / 2;
    // The last prefix sum takes in every element, so this one comparison covers the whole input,
    // though not each intermediate sum.
    auto checked = [&out, last] { return out.empty() || out.back() == last; };
    add(name, "serial", 1, Other, items, [&in, &out, checked](int) {
        std::inclusive_scan(in.begin(), in.end(), out.begin());
        return checked();
    });
    for (int threads : counts) {
        add(name, "ours", threads, Ours, items, [&in, &out, checked](int t) {
            TrelmConcurrent::parallelInclusiveScan(trelmPool(t), in.begin(), in.end(), out.begin());
            return checked();
        });
#ifdef TRELM_BENCH_HAVE_TBB
        add(name, "tbb", threads, Peer, items, [&in, &out, checked](int t) {
            tbbArena(t).execute([&] {
                // The identity is spelled std::int64_t(0) because its type becomes the type of the
                // sums; a plain 0 would make them int.
                tbb::parallel_scan(
                    tbb::blocked_range<std::size_t>(0, in.size()), std::int64_t(0),
                    [&](const tbb::blocked_range<std::size_t>& r, std::int64_t sum, bool final) {
                        for (std::size_t i = r.begin(); i < r.end(); ++i) {
                            // Added before the write, which makes the scan inclusive. For 0 to 3
                            // split at 2, the final pass of the second range starts with sum 1 and
                            // writes 3 and 6.
                            sum += in[i];
                            if (final)
                                out[i] = sum;
                        }
                        return sum;
                    },
                    std::plus<>());
            });
            return checked();
        });
#endif
#ifdef TRELM_BENCH_HAVE_PAR
        add(name, "std_par", threads, Peer, items, [&in, &out, checked](int t) {
            tbbArena(t).execute([&] {
                std::inclusive_scan(std::execution::par, in.begin(), in.end(), out.begin());
            });
            return checked();
        });
#endif
    }
}

// ---- transform-reduce ---------------------------------------------------------

void registerTransformReduce(std::size_t n, const std::vector<int>& counts)
{
    static std::vector<std::unique_ptr<std::vector<double>>> keep;
    // 0.5 is chosen so that the sum is exact: each square is 0.25, and every partial sum is a
    // multiple of 0.25 that a double holds exactly. However an implementation groups the
    // additions, the result is the same, which is what allows the == comparisons below. Inputs
    // that round would make them depend on the split.
    keep.push_back(std::make_unique<std::vector<double>>(n, 0.5));
    std::vector<double>& in = *keep.back();
    const std::string name = "c17_transform_reduce_" + std::to_string(n);
    const auto items = std::int64_t(n);
    // 250 for n = 1000 and 2'500'000 for n = 10'000'000.
    const double expected = 0.25 * double(n);
    auto square = [](double v) { return v * v; };
    add(name, "serial", 1, Other, items, [&in, expected, square](int) {
        return std::transform_reduce(in.begin(), in.end(), 0.0, std::plus<>(), square) == expected;
    });
    for (int threads : counts) {
        add(name, "ours", threads, Ours, items, [&in, expected, square](int t) {
            // The transformation comes before the reduction here, the reverse of
            // std::transform_reduce's order.
            return TrelmConcurrent::parallelTransformReduce(trelmPool(t), in.begin(), in.end(), 0.0,
                                                            square, std::plus<>())
                   == expected;
        });
#ifdef TRELM_BENCH_HAVE_TBB
        add(name, "tbb", threads, Peer, items, [&in, expected, square](int t) {
            double sum = 0.0;
            tbbArena(t).execute([&] {
                sum = tbb::parallel_reduce(
                    tbb::blocked_range<std::size_t>(0, in.size()), 0.0,
                    [&](const tbb::blocked_range<std::size_t>& r, double acc) {
                        // Continues from `acc` instead of starting at zero, because oneTBB may
                        // pass in the sum of a range this body has already handled.
                        for (std::size_t i = r.begin(); i < r.end(); ++i)
                            acc += square(in[i]);
                        return acc;
                    },
                    std::plus<>());
            });
            return sum == expected;
        });
#endif
#ifdef TRELM_BENCH_HAVE_PAR
        add(name, "std_par", threads, Peer, items, [&in, expected, square](int t) {
            double sum = 0.0;
            tbbArena(t).execute([&] {
                sum = std::transform_reduce(std::execution::par, in.begin(), in.end(), 0.0,
                                            std::plus<>(), square);
            });
            return sum == expected;
        });
#endif
    }
}

} // namespace

int main(int argc, char** argv)
{
    return TrelmBench::runBenchmarks(argc, argv, [] {
        const std::vector<int> counts = threadCounts();
        for (std::size_t n : {std::size_t(1000), std::size_t(1'000'000)})
            registerForEach<std::list<double>>("c12_for_each_list", n, counts);
        for (std::size_t n : {std::size_t(1000), std::size_t(1'000'000)})
            registerForEach<std::vector<double>>("c13_for_each_vector", n, counts);
        // Registering allocates and fills the data of every size, even for cases a filter leaves
        // out, and keeps it to the end. With 4-byte int and float and 8-byte double, the largest
        // size alone takes about 360 MB: 80 for transform, 40 for filter, 160 for scan and 80 for
        // transform-reduce.
        for (std::size_t n : {std::size_t(1000), std::size_t(10'000), std::size_t(100'000),
                              std::size_t(10'000'000)}) {
            registerTransform(n, counts);
            registerFilter(n, counts);
            registerScan(n, counts);
            registerTransformReduce(n, counts);
        }
    });
}
