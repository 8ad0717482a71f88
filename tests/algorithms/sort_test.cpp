// Tests of parallelSort and parallelStableSort: results equal to std::sort
// and std::stable_sort over a table of inputs and sizes (empty, one, the
// edges of the serial cut-off and of the passes' blocks, sorted, reversed,
// all equal, few distinct keys, large), comparisons that are not strict weak
// orderings (which must neither crash nor leave the range: run under ASan),
// exceptions from the comparison, the asynchronous forms, and sorts nested
// in loops and tasks on small pools.
#include <concurrent/sort>

#include <concurrent/algorithms>
#include <concurrent/taskgroup>
#include <core/threadpool>

#include "testnames.h"
#include "testsync.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <ostream>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

using namespace TrelmConcurrent;

namespace {

enum class Pattern { Random, Sorted, Reversed, AllEqual, FewDistinct, OrganPipe, Sawtooth };

std::vector<std::uint32_t> keys(Pattern pattern, std::size_t n, std::uint32_t seed = 1)
{
    std::vector<std::uint32_t> v(n);
    std::mt19937 random(seed);
    for (std::size_t i = 0; i < n; ++i) {
        const auto u = std::uint32_t(i);
        switch (pattern) {
        case Pattern::Random: v[i] = std::uint32_t(random()); break;
        case Pattern::Sorted: v[i] = u; break;
        case Pattern::Reversed: v[i] = std::uint32_t(n) - u; break;
        case Pattern::AllEqual: v[i] = 7; break;
        case Pattern::FewDistinct: v[i] = std::uint32_t(random() % 5); break;
        case Pattern::OrganPipe: v[i] = std::min(u, std::uint32_t(n) - u); break;
        case Pattern::Sawtooth: v[i] = u % 1000; break;
        }
    }
    return v;
}

struct Input
{
    const char* name;
    Pattern pattern;
    std::size_t size;
};

std::ostream& operator<<(std::ostream& out, const Input& input)
{
    return out << input.name;
}

// Sizes around the serial cut-off (8192), the insertion limit (20) and the
// blocks of the passes (32768), and one large enough for every pass.
const Input Inputs[] = {
    {"empty", Pattern::Random, 0},
    {"one", Pattern::Random, 1},
    {"two", Pattern::Reversed, 2},
    {"insertionEdge20", Pattern::Random, 20},
    {"insertionEdge21", Pattern::Random, 21},
    {"cutoff8192", Pattern::Random, 8192},
    {"cutoff8193", Pattern::Random, 8193},
    {"block32768", Pattern::Random, 32768},
    {"block32769", Pattern::Random, 32769},
    {"random300k", Pattern::Random, 300'000},
    {"sorted300k", Pattern::Sorted, 300'000},
    {"reversed300k", Pattern::Reversed, 300'000},
    {"allEqual300k", Pattern::AllEqual, 300'000},
    {"allEqual8193", Pattern::AllEqual, 8193},
    {"fewDistinct300k", Pattern::FewDistinct, 300'000},
    {"organPipe300k", Pattern::OrganPipe, 300'000},
    {"sawtooth300k", Pattern::Sawtooth, 300'000},
    {"random3m", Pattern::Random, 3'000'000},
};

class SortInputs : public ::testing::TestWithParam<Input>
{
protected:
    static TrelmThreadPool& pool()
    {
        static TrelmThreadPool shared(4);
        return shared;
    }
};

INSTANTIATE_TEST_SUITE_P(Sort, SortInputs, ::testing::ValuesIn(Inputs), TrelmTest::ByName{});

TEST_P(SortInputs, SortEqualsStdSort)
{
    const auto original = keys(GetParam().pattern, GetParam().size);
    auto expected = original;
    std::sort(expected.begin(), expected.end());

    auto onDefault = original;
    parallelSort(onDefault.begin(), onDefault.end());
    EXPECT_EQ(onDefault, expected);

    auto descending = original;
    parallelSort(pool(), descending.begin(), descending.end(), std::greater<>());
    EXPECT_TRUE(std::equal(descending.rbegin(), descending.rend(), expected.begin()));

    // Strings: the element type whose moves are not plain copies.
    if (original.size() <= 300'000) {
        std::vector<std::string> words;
        for (auto key : original)
            words.push_back(std::to_string(key));
        auto sortedWords = words;
        std::sort(sortedWords.begin(), sortedWords.end());
        parallelSort(pool(), words.begin(), words.end());
        EXPECT_EQ(words, sortedWords);
    }
}

// Elements carry their position: a sort that is not stable puts equal keys
// out of position order.
TEST_P(SortInputs, StableSortEqualsStdStableSort)
{
    const auto original = keys(GetParam().pattern, GetParam().size);
    std::vector<std::pair<std::uint32_t, std::uint32_t>> tagged;
    for (std::size_t i = 0; i < original.size(); ++i)
        tagged.emplace_back(original[i] % 1024, std::uint32_t(i));
    const auto byKey = [](const auto& a, const auto& b) { return a.first < b.first; };
    auto expected = tagged;
    std::stable_sort(expected.begin(), expected.end(), byKey);

    auto onDefault = tagged;
    parallelStableSort(onDefault.begin(), onDefault.end(), byKey);
    EXPECT_EQ(onDefault, expected);

    auto onPool = tagged;
    parallelStableSort(pool(), onPool.begin(), onPool.end(), byKey);
    EXPECT_EQ(onPool, expected);

    // A trivially copyable element: std::pair is not one, and such elements
    // take the merges that copy and fill the output from both ends.
    struct Plain
    {
        std::uint32_t key;
        std::uint32_t position;
    };
    static_assert(std::is_trivially_copyable_v<Plain>);
    std::vector<Plain> plain;
    for (const auto& [key, position] : tagged)
        plain.push_back({key, position});
    parallelStableSort(pool(), plain.begin(), plain.end(),
                       [](const Plain& a, const Plain& b) { return a.key < b.key; });
    ASSERT_EQ(plain.size(), expected.size());
    for (std::size_t i = 0; i < plain.size(); ++i) {
        ASSERT_EQ(plain[i].key, expected[i].first) << i;
        ASSERT_EQ(plain[i].position, expected[i].second) << i;
    }

    if (original.size() <= 300'000) {
        std::vector<std::pair<std::string, std::uint32_t>> words;
        for (const auto& [key, position] : tagged)
            words.emplace_back(std::to_string(key), position);
        auto sortedWords = words;
        std::stable_sort(sortedWords.begin(), sortedWords.end(), byKey);
        parallelStableSort(pool(), words.begin(), words.end(), byKey);
        EXPECT_EQ(words, sortedWords);
    }
}

// ---- comparisons that are not strict weak orderings ---------------------------

// Answers at random, differently on every call and thread, without a data
// race.
struct RandomAnswer
{
    std::atomic<std::uint64_t>* calls;
    template <class A, class B>
    bool operator()(const A&, const B&) const
    {
        std::uint64_t x = calls->fetch_add(1, std::memory_order_relaxed) * 0x9E3779B97F4A7C15u;
        x ^= x >> 29;
        return (x & 1) != 0;
    }
};

struct BadComparison
{
    const char* name;
    int kind; // 0: always true, 1: random, 2: <=
};

std::ostream& operator<<(std::ostream& out, const BadComparison& bad)
{
    return out << bad.name;
}

const BadComparison BadComparisons[] = {{"alwaysTrue", 0}, {"random", 1}, {"lessOrEqual", 2}};

class NotStrictWeak : public ::testing::TestWithParam<BadComparison>
{
};

INSTANTIATE_TEST_SUITE_P(Sort, NotStrictWeak, ::testing::ValuesIn(BadComparisons),
                         TrelmTest::ByName{});

template <class Sort>
void sortsWithBadComparison(int kind, Sort sort)
{
    std::atomic<std::uint64_t> calls{0};
    for (std::size_t n : {std::size_t(3), std::size_t(21), std::size_t(5000), std::size_t(40'000),
                          std::size_t(400'000)}) {
        for (Pattern pattern : {Pattern::Random, Pattern::AllEqual, Pattern::Sorted}) {
            const auto original = keys(pattern, n);
            auto v = original;
            switch (kind) {
            case 0: sort(v, [](std::uint32_t, std::uint32_t) { return true; }); break;
            case 1: sort(v, RandomAnswer{&calls}); break;
            default: sort(v, [](std::uint32_t a, std::uint32_t b) { return a <= b; }); break;
            }
            // A permutation of what was there: nothing lost, nothing from
            // outside the range.
            std::sort(v.begin(), v.end());
            auto expected = original;
            std::sort(expected.begin(), expected.end());
            ASSERT_EQ(v, expected) << n;
        }
    }
}

TEST_P(NotStrictWeak, SortEndsInsideTheRangeWithAPermutation)
{
    sortsWithBadComparison(
        GetParam().kind, [](auto& v, const auto& comp) { parallelSort(v.begin(), v.end(), comp); });
}

TEST_P(NotStrictWeak, StableSortEndsInsideTheRangeWithAPermutation)
{
    sortsWithBadComparison(GetParam().kind, [](auto& v, const auto& comp) {
        parallelStableSort(v.begin(), v.end(), comp);
    });
}

// ---- exceptions -----------------------------------------------------------------

struct CompareError
{
    int calls;
};

// Throws on its `limit`-th call, counted over all threads.
struct ThrowingLess
{
    std::atomic<long>* calls;
    long limit;
    template <class A>
    bool operator()(const A& a, const A& b) const
    {
        if (calls->fetch_add(1, std::memory_order_relaxed) + 1 == limit)
            throw CompareError{int(limit % 1000)};
        return a < b;
    }
};

struct Failure
{
    const char* name;
    std::size_t size;
    long limit;
};

std::ostream& operator<<(std::ostream& out, const Failure& failure)
{
    return out << failure.name;
}

// Early, in the serial path, and at several depths of the parallel passes.
const Failure Failures[] = {
    {"serialFirstCall", 1000, 1},         {"serialLate", 5000, 20'000},
    {"parallelFirstCall", 200'000, 1},    {"parallelSample", 200'000, 100},
    {"parallelMiddle", 200'000, 600'000}, {"parallelLate", 200'000, 2'500'000},
};

class ThrowingComparison : public ::testing::TestWithParam<Failure>
{
};

INSTANTIATE_TEST_SUITE_P(Sort, ThrowingComparison, ::testing::ValuesIn(Failures),
                         TrelmTest::ByName{});

template <class Element, class Sort>
void throwsAndKeepsAPermutation(const Failure& failure, Sort sort)
{
    const auto raw = keys(Pattern::Random, failure.size);
    std::vector<Element> original;
    for (auto key : raw) {
        if constexpr (std::is_same_v<Element, std::string>)
            original.push_back(std::to_string(key));
        else
            original.push_back(key);
    }
    auto v = original;
    std::atomic<long> calls{0};
    bool threw = false;
    try {
        sort(v, ThrowingLess{&calls, failure.limit});
    } catch (const CompareError&) {
        threw = true;
    }
    // A sort that needs fewer calls than the limit does not throw.
    EXPECT_TRUE(threw || calls.load() < failure.limit);
    std::sort(v.begin(), v.end());
    std::sort(original.begin(), original.end());
    EXPECT_EQ(v, original);
}

TEST_P(ThrowingComparison, SortRethrowsWithTheTypeAndKeepsAPermutation)
{
    const auto sort = [](auto& v, const auto& comp) { parallelSort(v.begin(), v.end(), comp); };
    throwsAndKeepsAPermutation<std::uint32_t>(GetParam(), sort);
    throwsAndKeepsAPermutation<std::string>(GetParam(), sort);
}

TEST_P(ThrowingComparison, StableSortRethrowsWithTheTypeAndKeepsAPermutation)
{
    const auto sort = [](auto& v, const auto& comp) {
        parallelStableSort(v.begin(), v.end(), comp);
    };
    throwsAndKeepsAPermutation<std::uint32_t>(GetParam(), sort);
    throwsAndKeepsAPermutation<std::string>(GetParam(), sort);
}

// ---- asynchronous forms, nesting -------------------------------------------------

// A blocking sort whose token was cancelled before the call does not begin:
// it throws ParallelCanceled and leaves the range as it was.
TEST(Sort, ABlockingSortWithACancelledTokenDoesNotBegin)
{
    std::vector<int> keys(1 << 18);
    for (std::size_t i = 0; i < keys.size(); ++i)
        keys[i] = int((i * 2654435761u) % 1000003u);
    const std::vector<int> before = keys;
    ParallelOptions options;
    options.cancellation = CancellationToken();
    options.cancellation.cancel();
    EXPECT_THROW(parallelSort(keys.begin(), keys.end(), options), ParallelCanceled);
    EXPECT_THROW(parallelStableSort(keys.begin(), keys.end(), options), ParallelCanceled);
    EXPECT_EQ(keys, before);
}

TEST(Sort, AsynchronousFormsSortAndReportExceptions)
{
    TrelmThreadPool pool(3);
    auto v = keys(Pattern::Random, 100'000);
    auto w = v;
    auto expected = v;
    std::sort(expected.begin(), expected.end());
    auto sorting = parallelSortAsync(pool, v.begin(), v.end());
    auto stable = parallelStableSortAsync(w.begin(), w.end(), std::less<>());
    sorting.result();
    stable.result();
    EXPECT_EQ(v, expected);
    EXPECT_EQ(w, expected);

    std::atomic<long> calls{0};
    std::reverse(v.begin(), v.end());
    auto failing = parallelSortAsync(v.begin(), v.end(), ThrowingLess{&calls, 1});
    failing.waitForFinished();
    EXPECT_THROW(failing.result(), CompareError);
}

// A comparison that counts its calls and, at call `stopAt`, holds its
// thread until the test lets it go, then throws if asked to: the test acts
// on the job at that point of the sort (calls are counted across threads,
// so the point lies in whichever step makes that call).
struct GatedLess
{
    struct Gate
    {
        std::atomic<long> calls{0};
        long stopAt = -1;
        std::atomic<bool> reached{false};
        std::atomic<bool> open{false};
        std::atomic<bool> throwOnOpen{false};
    };
    Gate* gate;
    template <class A>
    bool operator()(const A& a, const A& b) const
    {
        if (gate->calls.fetch_add(1, std::memory_order_relaxed) + 1 == gate->stopAt) {
            gate->reached.store(true);
            while (!gate->open.load())
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            if (gate->throwOnOpen.load())
                throw CompareError{1};
        }
        return a < b;
    }
};

using TrelmTest::eventually;

template <class T>
std::vector<T> asyncInput(std::size_t n)
{
    const auto k = keys(Pattern::Random, n, 11);
    if constexpr (std::is_same_v<T, std::string>) {
        std::vector<std::string> v;
        for (const std::uint32_t key : k)
            v.push_back(std::to_string(key % 100'000)); // equal keys for stability
        return v;
    } else {
        return k;
    }
}

// Starts the asynchronous sort the flag asks for, with `comp` and `options`.
template <class T, class Compare>
ParallelHandle<void> startAsyncSort(bool stable, TrelmThreadPool& pool, std::vector<T>& v,
                                    Compare comp, const ParallelOptions& options = {})
{
    if (stable)
        return parallelStableSortAsync(pool, v.begin(), v.end(), comp, options);
    return parallelSortAsync(pool, v.begin(), v.end(), comp, options);
}

// Every element of `original` is in `v` exactly once.
template <class T>
bool isPermutationOf(std::vector<T> v, std::vector<T> original)
{
    std::sort(v.begin(), v.end());
    std::sort(original.begin(), original.end());
    return v == original;
}

enum class Stop { HandleCancel, Token, Throw };

struct AsyncStop
{
    const char* name;
    bool stable;
    double at; // the point of the sort, as a share of its comparisons
    Stop how;
    bool mustStop; // the point leaves steps not begun
};

std::ostream& operator<<(std::ostream& out, const AsyncStop& stop)
{
    return out << stop.name;
}

// Points early, in the middle and late in each sort. The sample sort's
// first step is the sample's sort, then its blocks are classified (about
// the first quarter of its comparisons); the stable sort's first
// comparisons, and most of them, are in its chunks. A point in a step that
// others wait for leaves steps not begun; a point in the last step may find
// every step begun, and the sort then ends sorted.
const AsyncStop AsyncStops[] = {
    {"sortCancelAtFirstCall", false, 0.0, Stop::HandleCancel, true},
    {"sortCancelWhileClassifying", false, 0.15, Stop::HandleCancel, true},
    {"sortTokenAtTwoThirds", false, 0.66, Stop::Token, false},
    {"sortCancelNearTheEnd", false, 0.97, Stop::HandleCancel, false},
    {"sortThrowAtAThird", false, 0.33, Stop::Throw, true},
    {"stableCancelAtFirstCall", true, 0.0, Stop::HandleCancel, true},
    {"stableCancelAtAThird", true, 0.33, Stop::HandleCancel, true},
    {"stableTokenAtTwoThirds", true, 0.66, Stop::Token, true},
    {"stableCancelNearTheEnd", true, 0.97, Stop::HandleCancel, false},
    {"stableThrowAtTwoThirds", true, 0.66, Stop::Throw, true},
};

class AsyncSortStops : public ::testing::TestWithParam<AsyncStop>
{
protected:
    // The case on elements of type T: a sort of the same input with the
    // comparison held at the case's point, where the test stops it.
    template <class T>
    void check()
    {
        const AsyncStop c = GetParam();
        TrelmThreadPool pool(3);
        const std::vector<T> original = asyncInput<T>(300'000);
        // The sort's comparisons, counted in a run that is not stopped.
        GatedLess::Gate counting;
        {
            auto v = original;
            startAsyncSort(c.stable, pool, v, GatedLess{&counting}).result();
        }
        GatedLess::Gate gate;
        gate.stopAt = std::max(1L, long(double(counting.calls.load()) * c.at));
        auto v = original;
        ParallelOptions options;
        options.cancellation = CancellationToken();
        auto handle = startAsyncSort(c.stable, pool, v, GatedLess{&gate}, options);
        ASSERT_TRUE(eventually([&] { return gate.reached.load(); }));
        if (c.how == Stop::HandleCancel)
            handle.cancel();
        else if (c.how == Stop::Token)
            options.cancellation.cancel();
        else
            gate.throwOnOpen.store(true);
        gate.open.store(true);
        handle.waitForFinished();
        EXPECT_EQ(handle.progressMinimum(), 0);
        EXPECT_LE(handle.progressValue(), handle.progressMaximum());
        EXPECT_TRUE(isPermutationOf(v, original)) << "an element was lost or doubled";
        if (c.how == Stop::Throw) {
            EXPECT_TRUE(handle.isCanceled());
            EXPECT_THROW(handle.result(), CompareError);
        } else if (handle.isCanceled()) {
            EXPECT_THROW(handle.result(), ParallelCanceled);
        } else {
            EXPECT_FALSE(c.mustStop) << "the sort was not stopped with steps left";
            handle.result();
            EXPECT_TRUE(std::is_sorted(v.begin(), v.end()));
        }
    }
};

INSTANTIATE_TEST_SUITE_P(Sort, AsyncSortStops, ::testing::ValuesIn(AsyncStops),
                         TrelmTest::ByName{});

// Stopped at any point, by cancel(), by the token or by a throw, a sort
// ends, reads cancelled (a throw: rethrows it with its type) and leaves a
// permutation of its input; the elements in the sort's buffer at that point
// come back.
TEST_P(AsyncSortStops, EndsCancelledAndLeavesAPermutation)
{
    check<std::uint32_t>();
    check<std::string>();
}

// Progress grows only, from 0, and ends at its maximum; suspended at a
// point of the sort, the job stands still, then resumes and sorts.
TEST(Sort, AsynchronousProgressAndSuspension)
{
    TrelmThreadPool pool(3);
    for (const bool stable : {false, true}) {
        SCOPED_TRACE(stable ? "stable" : "unstable");
        const auto original = asyncInput<std::string>(300'000);
        auto expected = original;
        std::stable_sort(expected.begin(), expected.end());

        auto v = original;
        GatedLess::Gate gate;
        gate.stopAt = 400'000;
        auto handle = startAsyncSort(stable, pool, v, GatedLess{&gate});
        int seen = 0;
        bool grew = true;
        ASSERT_TRUE(eventually([&] {
            const int now = handle.progressValue();
            grew = grew && now >= seen;
            seen = now;
            return gate.reached.load();
        }));
        handle.suspend();
        gate.open.store(true);
        ASSERT_TRUE(eventually([&] { return handle.isSuspended(); }));
        const int suspendedAt = handle.progressValue();
        EXPECT_LT(suspendedAt, handle.progressMaximum());
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_EQ(handle.progressValue(), suspendedAt) << "a suspended sort went on";
        EXPECT_FALSE(handle.isFinished());
        handle.resume();
        while (!handle.isFinished()) {
            const int now = handle.progressValue();
            grew = grew && now >= seen;
            seen = now;
        }
        handle.result();
        EXPECT_TRUE(grew) << "the progress went back";
        EXPECT_EQ(handle.progressMinimum(), 0);
        EXPECT_GT(handle.progressMaximum(), 1) << "the sort reported no steps";
        EXPECT_EQ(handle.progressValue(), handle.progressMaximum());
        if (stable)
            EXPECT_EQ(v, expected);
        else
            EXPECT_TRUE(std::is_sorted(v.begin(), v.end()));
    }
}

struct PoolSize
{
    const char* name;
    int threads;
};

std::ostream& operator<<(std::ostream& out, const PoolSize& size)
{
    return out << size.name;
}

const PoolSize PoolSizes[] = {{"pool1", 1}, {"pool2", 2}, {"pool5", 5}};

class NestedSorts : public ::testing::TestWithParam<PoolSize>
{
};

INSTANTIATE_TEST_SUITE_P(Sort, NestedSorts, ::testing::ValuesIn(PoolSizes), TrelmTest::ByName{});

// Sorts inside a loop's body and inside tasks, on the same small pool: the
// blocking calls inside must not wait for threads the outer work holds.
TEST_P(NestedSorts, InsideLoopsAndTasksOnTheSamePool)
{
    TrelmThreadPool pool(GetParam().threads);
    std::vector<std::vector<std::uint32_t>> rows(8);
    for (std::size_t r = 0; r < rows.size(); ++r)
        rows[r] = keys(Pattern::Random, 20'000 + r * 7000, std::uint32_t(r + 1));
    auto expected = rows;
    for (auto& row : expected)
        std::sort(row.begin(), row.end());
    auto inLoop = rows;
    parallelFor(pool, std::size_t(0), rows.size(), [&](std::size_t r) {
        if (r % 2)
            parallelSort(pool, inLoop[r].begin(), inLoop[r].end());
        else
            parallelStableSort(pool, inLoop[r].begin(), inLoop[r].end());
    });
    EXPECT_EQ(inLoop, expected);

    auto inTasks = rows;
    TaskGroup group(&pool);
    for (std::size_t r = 0; r < rows.size(); ++r)
        group.run([&, r] { parallelSort(pool, inTasks[r].begin(), inTasks[r].end()); });
    group.wait();
    EXPECT_EQ(inTasks, expected);
}

} // namespace
