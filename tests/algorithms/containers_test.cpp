// Tests of the algorithms over containers: parallelForEach, parallelTransform,
// parallelFilter, parallelTransformReduce and the scans. Each result is
// compared with the serial standard algorithm on a table of sizes (empty, one
// element, the edges of the chunks and of the serial cut-offs, large) and of
// iterator categories: std::vector, std::deque, std::list, std::set, std::map
// and a singly linked chain of our own with a bare forward iterator.
//
// No test measures time. Waits are bounded by a generous deadline that only
// a hang reaches.
#include <concurrent/foreach>
#include <concurrent/scan>
#include <concurrent/transform>

#include <core/exception>
#include <core/threadpool>

#include "testnames.h"
#include "testsync.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <iterator>
#include <limits>
#include <list>
#include <map>
#include <memory>
#include <numeric>
#include <ostream>
#include <ranges>
#include <set>
#include <span>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

using namespace TrelmConcurrent;

namespace {

using TrelmTest::eventually;

// A singly linked chain with the plainest forward iterator there is: what a
// user's own linked structure looks like to the algorithms.
class Chain
{
    struct Node
    {
        long value;
        std::unique_ptr<Node> next;
    };

public:
    class iterator
    {
    public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = long;
        using difference_type = std::ptrdiff_t;
        iterator() = default;
        explicit iterator(Node* node) : m_node(node) {}
        long& operator*() const { return m_node->value; }
        iterator& operator++()
        {
            m_node = m_node->next.get();
            return *this;
        }
        iterator operator++(int)
        {
            iterator before = *this;
            ++*this;
            return before;
        }
        friend bool operator==(const iterator&, const iterator&) = default;

    private:
        Node* m_node = nullptr;
    };

    explicit Chain(const std::vector<long>& values)
    {
        std::unique_ptr<Node>* tail = &m_head;
        for (long v : values) {
            *tail = std::make_unique<Node>(Node{v, nullptr});
            tail = &(*tail)->next;
        }
    }
    ~Chain()
    {
        // Iteratively, so that a long chain does not recurse.
        while (m_head)
            m_head = std::move(m_head->next);
    }
    Chain(const Chain&) = delete;
    Chain& operator=(const Chain&) = delete;

    iterator begin() const { return iterator(m_head.get()); }
    iterator end() const { return iterator(); }

private:
    std::unique_ptr<Node> m_head;
};
static_assert(
    std::forward_iterator<Chain::iterator> && !std::bidirectional_iterator<Chain::iterator>);

// The values 0..n-1 scrambled, so that a result in the wrong order or with
// an element twice shows.
std::vector<long> valuesOf(std::size_t n)
{
    std::vector<long> values(n);
    for (std::size_t i = 0; i < n; ++i)
        values[i] = long((i * 7919) % 100003) - 50000;
    return values;
}

// ---- the table of sizes and pools ------------------------------------------

struct Case
{
    const char* name;
    std::size_t size;
    int threads;
};

void PrintTo(const Case& c, std::ostream* os)
{
    *os << "{" << c.size << " elements, pool of " << c.threads << "}";
}

class Containers : public ::testing::TestWithParam<Case>
{
};

INSTANTIATE_TEST_SUITE_P(
    Table, Containers,
    ::testing::Values(
        Case{"Empty_Threads4", 0, 4}, Case{"One_Threads4", 1, 4}, Case{"Two_Threads1", 2, 1},
        Case{"ProbeEdge_Threads4", 16, 4}, Case{"ProbeEdgeAbove_Threads4", 17, 4},
        Case{"FilterEdgeBelow_Threads4", 4095, 4}, Case{"FilterEdge_Threads4", 4096, 4},
        Case{"FilterEdgeAbove_Threads3", 4097, 3}, Case{"ScanEdgeBelow_Threads4", 16383, 4},
        Case{"ScanEdge_Threads4", 16384, 4}, Case{"ScanEdgeAbove_Threads3", 16385, 3},
        Case{"ChunkEdge_Threads8", 4096 * 64, 8}, Case{"Large_Threads2", 300007, 2},
        Case{"Large_Threads5", 300007, 5}),
    TrelmTest::ByName());

TEST_P(Containers, ForEachVisitsEveryElementOnceInEveryCategory)
{
    TrelmThreadPool pool(GetParam().threads);
    const std::vector<long> values = valuesOf(GetParam().size);
    std::vector<long> expected = values;
    for (long& v : expected)
        v = 3 * v + 1;
    auto step = [](long& v) { v = 3 * v + 1; };

    std::vector<long> vector = values;
    parallelForEach(pool, vector, step);
    EXPECT_EQ(vector, expected);

    std::deque<long> deque(values.begin(), values.end());
    parallelForEach(pool, deque.begin(), deque.end(), step);
    EXPECT_TRUE(std::equal(deque.begin(), deque.end(), expected.begin(), expected.end()));

    std::list<long> list(values.begin(), values.end());
    parallelForEach(pool, list, step);
    EXPECT_TRUE(std::equal(list.begin(), list.end(), expected.begin(), expected.end()));

    std::list<long> listByIterators(values.begin(), values.end());
    parallelForEach(pool, listByIterators.begin(), listByIterators.end(), step);
    EXPECT_TRUE(std::equal(listByIterators.begin(), listByIterators.end(), expected.begin(),
                           expected.end()));

    Chain chain(values);
    parallelForEach(pool, chain.begin(), chain.end(), step);
    EXPECT_TRUE(std::equal(chain.begin(), chain.end(), expected.begin(), expected.end()));

    // Keys are const: count each one instead, so that a key visited twice or
    // never shows.
    std::map<long, int> map;
    for (std::size_t i = 0; i < values.size(); ++i)
        map.emplace(long(i), 0);
    parallelForEach(pool, map, [](std::pair<const long, int>& entry) { ++entry.second; });
    for (const auto& entry : map)
        ASSERT_EQ(entry.second, 1) << "key " << entry.first;

    std::set<long> set(values.begin(), values.end());
    std::atomic<long> sum{0};
    std::atomic<std::size_t> visits{0};
    parallelForEach(pool, set, [&](const long& v) {
        sum.fetch_add(v, std::memory_order_relaxed);
        visits.fetch_add(1, std::memory_order_relaxed);
    });
    EXPECT_EQ(visits.load(), set.size());
    EXPECT_EQ(sum.load(), std::accumulate(set.begin(), set.end(), 0L));
}

TEST(ContainerInput, InputIteratorsAreWalkedOnTheCaller)
{
    std::istringstream text("3 1 4 1 5 9 2 6");
    const std::thread::id caller = std::this_thread::get_id();
    std::vector<int> seen;
    ParallelLoopStatistics statistics;
    parallelForEach(std::istream_iterator<int>(text), std::istream_iterator<int>(),
                    [&](const int& v) {
                        EXPECT_EQ(std::this_thread::get_id(), caller);
                        seen.push_back(v);
                    },
                    {.statistics = &statistics});
    EXPECT_EQ(seen, (std::vector<int>{3, 1, 4, 1, 5, 9, 2, 6}));
    EXPECT_EQ(statistics.workers, 1);
}

TEST_P(Containers, AsyncForEachVisitsEveryElementOnce)
{
    TrelmThreadPool pool(GetParam().threads);
    const std::vector<long> values = valuesOf(GetParam().size);
    std::vector<long> expected = values;
    for (long& v : expected)
        v -= 5;
    auto step = [](long& v) { v -= 5; };

    std::vector<long> vector = values;
    auto onVector = parallelForEachAsync(pool, vector, step);
    std::list<long> list(values.begin(), values.end());
    auto onList = parallelForEachAsync(pool, list, step);
    Chain chain(values);
    auto onChain = parallelForEachAsync(pool, chain.begin(), chain.end(), step);
    onVector.result();
    onList.result();
    onChain.result();
    EXPECT_EQ(vector, expected);
    EXPECT_TRUE(std::equal(list.begin(), list.end(), expected.begin(), expected.end()));
    EXPECT_TRUE(std::equal(chain.begin(), chain.end(), expected.begin(), expected.end()));
    EXPECT_EQ(onList.progressValue(), onList.progressMaximum());
}

TEST_P(Containers, TransformKeepsOrderAndReturnsTheOutputEnd)
{
    TrelmThreadPool pool(GetParam().threads);
    const std::vector<long> values = valuesOf(GetParam().size);
    const std::size_t n = values.size();
    auto f = [](long v) { return 2 * v - 7; };
    auto g = [](long a, long b) { return a * 3 - b; };
    std::vector<long> expected(n);
    std::transform(values.begin(), values.end(), expected.begin(), f);
    std::vector<long> expected2(n);
    std::transform(values.begin(), values.end(), expected.begin(), expected2.begin(), g);

    std::vector<long> out(n, 0);
    EXPECT_EQ(parallelTransform(pool, values.begin(), values.end(), out.begin(), f), out.end());
    EXPECT_EQ(out, expected);

    std::vector<long> inPlace = values;
    EXPECT_EQ(parallelTransform(pool, inPlace.begin(), inPlace.end(), inPlace.begin(), f),
              inPlace.end());
    EXPECT_EQ(inPlace, expected);

    std::vector<long> out2(n, 0);
    EXPECT_EQ(
        parallelTransform(pool, values.begin(), values.end(), expected.begin(), out2.begin(), g),
        out2.end());
    EXPECT_EQ(out2, expected2);

    // A list in, a list out: the forward engine walks both together.
    const std::list<long> list(values.begin(), values.end());
    std::list<long> listOut(n, 0);
    EXPECT_EQ(parallelTransform(pool, list.begin(), list.end(), listOut.begin(), f), listOut.end());
    EXPECT_TRUE(std::equal(listOut.begin(), listOut.end(), expected.begin(), expected.end()));

    std::list<long> listOut2(n, 0);
    EXPECT_EQ(
        parallelTransform(pool, list.begin(), list.end(), expected.begin(), listOut2.begin(), g),
        listOut2.end());
    EXPECT_TRUE(std::equal(listOut2.begin(), listOut2.end(), expected2.begin(), expected2.end()));

    // An inserter can only be written in order: the serial path.
    std::vector<long> inserted;
    parallelTransform(pool, values.begin(), values.end(), std::back_inserter(inserted), f);
    EXPECT_EQ(inserted, expected);

    std::vector<long> asyncOut(n, 0);
    auto job = parallelTransformAsync(pool, values.begin(), values.end(), asyncOut.begin(), f);
    std::list<long> asyncListOut(n, 0);
    auto listJob = parallelTransformAsync(pool, list.begin(), list.end(), asyncListOut.begin(), f);
    std::vector<long> asyncOut2(n, 0);
    auto job2 = parallelTransformAsync(pool, values.begin(), values.end(), expected.begin(),
                                       asyncOut2.begin(), g);
    EXPECT_EQ(job.result(), asyncOut.end());
    EXPECT_EQ(listJob.result(), asyncListOut.end());
    EXPECT_EQ(job2.result(), asyncOut2.end());
    EXPECT_EQ(asyncOut, expected);
    EXPECT_TRUE(
        std::equal(asyncListOut.begin(), asyncListOut.end(), expected.begin(), expected.end()));
    EXPECT_EQ(asyncOut2, expected2);
}

TEST_P(Containers, FilterKeepsTheMatchesInOrder)
{
    TrelmThreadPool pool(GetParam().threads);
    const std::vector<long> values = valuesOf(GetParam().size);
    auto pred = [](long v) { return v % 3 == 0; };
    std::vector<long> expected;
    std::copy_if(values.begin(), values.end(), std::back_inserter(expected), pred);

    EXPECT_EQ(parallelFilter(pool, values, pred), expected);
    EXPECT_EQ(parallelFilter(pool, values.begin(), values.end(), pred), expected);
    const std::list<long> list(values.begin(), values.end());
    EXPECT_EQ(parallelFilter(pool, list, pred), expected);
    Chain chain(values);
    EXPECT_EQ(parallelFilter(pool, chain.begin(), chain.end(), pred), expected);

    const std::set<long> set(values.begin(), values.end());
    std::vector<long> expectedOfSet;
    std::copy_if(set.begin(), set.end(), std::back_inserter(expectedOfSet), pred);
    EXPECT_EQ(parallelFilter(pool, set, pred), expectedOfSet);

    // All match and none match: the edges of the compaction.
    EXPECT_EQ(parallelFilter(pool, values, [](long) { return true; }), values);
    EXPECT_TRUE(parallelFilter(pool, values, [](long) { return false; }).empty());

    auto job = parallelFilterAsync(pool, values, pred);
    auto listJob = parallelFilterAsync(pool, list.begin(), list.end(), pred);
    EXPECT_EQ(job.result(), expected);
    EXPECT_EQ(listJob.result(), expected);
}

// An element without a default constructor: the filter collects it per
// block instead of compacting it in place.
struct Tagged
{
    explicit Tagged(long v) : value(v) {}
    long value;
    friend bool operator==(const Tagged&, const Tagged&) = default;
};

TEST_P(Containers, FilterOfElementsWithoutDefaultConstructor)
{
    TrelmThreadPool pool(GetParam().threads);
    std::vector<Tagged> values;
    for (long v : valuesOf(GetParam().size))
        values.emplace_back(v);
    auto pred = [](const Tagged& t) { return t.value > 0; };
    std::vector<Tagged> expected;
    std::copy_if(values.begin(), values.end(), std::back_inserter(expected), pred);
    EXPECT_EQ(parallelFilter(pool, values, pred), expected);
}

TEST_P(Containers, TransformReduceCombinesInElementOrder)
{
    TrelmThreadPool pool(GetParam().threads);
    const std::vector<long> values = valuesOf(GetParam().size);
    // Concatenation is associative but not commutative: only element order
    // gives the serial string back.
    auto digit = [](long v) { return std::string(1, char('a' + (v % 26 + 26) % 26)); };
    auto concat = [](std::string a, const std::string& b) { return a += b; };
    std::string expected;
    for (long v : values)
        expected += digit(v);

    EXPECT_EQ(
        parallelTransformReduce(pool, values.begin(), values.end(), std::string(), digit, concat),
        expected);
    const std::list<long> list(values.begin(), values.end());
    EXPECT_EQ(parallelTransformReduce(pool, list.begin(), list.end(), std::string(), digit, concat),
              expected);
    Chain chain(values);
    EXPECT_EQ(
        parallelTransformReduce(pool, chain.begin(), chain.end(), std::string(), digit, concat),
        expected);

    auto square = [](long v) { return double(v) * double(v); };
    double sum = 0.0;
    for (long v : values)
        sum += square(v);
    // Integers below 2^53: exact in any order.
    EXPECT_EQ(
        parallelTransformReduce(pool, values.begin(), values.end(), 0.0, square, std::plus<>()),
        sum);

    auto job = parallelTransformReduceAsync(pool, values.begin(), values.end(), std::string(),
                                            digit, concat);
    auto listJob =
        parallelTransformReduceAsync(pool, list.begin(), list.end(), std::string(), digit, concat);
    EXPECT_EQ(job.result(), expected);
    EXPECT_EQ(listJob.result(), expected);
}

TEST_P(Containers, ScansEqualTheStandardOnes)
{
    TrelmThreadPool pool(GetParam().threads);
    const std::vector<long> values = valuesOf(GetParam().size);
    const std::size_t n = values.size();

    std::vector<long> expected(n);
    std::inclusive_scan(values.begin(), values.end(), expected.begin());
    std::vector<long> out(n, 0);
    EXPECT_EQ(parallelInclusiveScan(pool, values.begin(), values.end(), out.begin()), out.end());
    EXPECT_EQ(out, expected);
    std::vector<long> inPlace = values;
    EXPECT_EQ(parallelInclusiveScan(pool, inPlace.begin(), inPlace.end(), inPlace.begin()),
              inPlace.end());
    EXPECT_EQ(inPlace, expected);

    std::vector<long> expectedExclusive(n);
    std::exclusive_scan(values.begin(), values.end(), expectedExclusive.begin(), 11L);
    std::vector<long> exclusive(n, 0);
    EXPECT_EQ(parallelExclusiveScan(pool, values.begin(), values.end(), exclusive.begin(), 11L),
              exclusive.end());
    EXPECT_EQ(exclusive, expectedExclusive);
    std::vector<long> exclusiveInPlace = values;
    parallelExclusiveScan(pool, exclusiveInPlace.begin(), exclusiveInPlace.end(),
                          exclusiveInPlace.begin(), 11L);
    EXPECT_EQ(exclusiveInPlace, expectedExclusive);

    // A non-commutative operation: each output is the concatenation of the
    // strings before it, in order.
    std::vector<std::string> strings(std::min<std::size_t>(n, 40000));
    for (std::size_t i = 0; i < strings.size(); ++i)
        strings[i] = std::string(1, char('a' + i % 26));
    // Keep the last few outputs only: the full ones grow quadratically.
    auto concatTail = [](const std::string& a, const std::string& b) {
        std::string joined = a + b;
        return joined.size() > 8 ? joined.substr(joined.size() - 8) : joined;
    };
    std::vector<std::string> expectedStrings(strings.size());
    std::inclusive_scan(strings.begin(), strings.end(), expectedStrings.begin(), concatTail);
    std::vector<std::string> scanned(strings.size());
    parallelInclusiveScan(pool, strings.begin(), strings.end(), scanned.begin(), concatTail);
    EXPECT_EQ(scanned, expectedStrings);
    std::vector<std::string> expectedExclusiveStrings(strings.size());
    std::exclusive_scan(strings.begin(), strings.end(), expectedExclusiveStrings.begin(),
                        std::string(">"), concatTail);
    std::vector<std::string> inPlaceStrings = strings;
    parallelExclusiveScan(pool, inPlaceStrings.begin(), inPlaceStrings.end(),
                          inPlaceStrings.begin(), std::string(">"), concatTail);
    EXPECT_EQ(inPlaceStrings, expectedExclusiveStrings);

    // Without random access: the serial path, same results.
    const std::list<long> list(values.begin(), values.end());
    std::list<long> listOut(n, 0);
    EXPECT_EQ(parallelInclusiveScan(pool, list.begin(), list.end(), listOut.begin()),
              listOut.end());
    EXPECT_TRUE(std::equal(listOut.begin(), listOut.end(), expected.begin(), expected.end()));
}

// A long scan runs as several cache-sized super-blocks, each starting from
// the value the one before it ended with, and may end in a tail too short
// for threads. A non-commutative operation over 16-byte values (composing
// affine maps x -> a * x + b, modulo 2^64) shows a carry that is lost,
// doubled or applied in the wrong order between super-blocks.
TEST(ContainerScan, LongScanCarriesAcrossSuperBlocksInOrder)
{
    using Map = std::pair<std::uint64_t, std::uint64_t>;
    auto compose = [](const Map& first, const Map& then) {
        return Map{first.first * then.first, first.second * then.first + then.second};
    };
    TrelmThreadPool pool(4);
    for (const std::size_t n : {std::size_t(1) << 20, (std::size_t(3) << 18) + 5001}) {
        std::vector<Map> maps(n);
        for (std::size_t i = 0; i < n; ++i)
            maps[i] = Map{2 * std::uint64_t(i % 7) + 1, std::uint64_t(i) * 2654435761U};
        std::vector<Map> expected(n);
        std::inclusive_scan(maps.begin(), maps.end(), expected.begin(), compose);
        std::vector<Map> out(n);
        parallelInclusiveScan(pool, maps.begin(), maps.end(), out.begin(), compose);
        EXPECT_TRUE(out == expected) << n << " elements, inclusive";

        std::exclusive_scan(maps.begin(), maps.end(), expected.begin(), Map{3, 5}, compose);
        parallelExclusiveScan(pool, maps.begin(), maps.end(), maps.begin(), Map{3, 5}, compose);
        EXPECT_TRUE(maps == expected) << n << " elements, exclusive in place";
    }
}

// ---- exceptions ----------------------------------------------------------

class ParseError : public TrelmException
{
public:
    const char* what() const noexcept override { return "parse error"; }
    void raise() const override { throw *this; }
    ParseError* clone() const override { return new ParseError(*this); }
};

// Throws an exception of the kind asked for at one value; every algorithm
// must rethrow it with its type.
template <class Exception>
void throwAt(long v, long at)
{
    if (v == at) {
        if constexpr (std::is_same_v<Exception, ParseError>)
            throw ParseError();
        else
            throw Exception("thrown by the user's function");
    }
}

template <class Exception>
void expectEveryAlgorithmRethrows()
{
    TrelmThreadPool pool(4);
    const std::vector<long> values = valuesOf(200000);
    const long at = values[150000];
    std::list<long> list(values.begin(), values.end());
    std::vector<long> out(values.size());

    EXPECT_THROW(parallelForEach(pool, list, [&](long& v) { throwAt<Exception>(v, at); }),
                 Exception);
    EXPECT_THROW(parallelForEach(pool, out, [&](long& v) { throwAt<Exception>(v, 0); }), Exception);
    EXPECT_THROW(
        parallelForEachAsync(pool, list, [&](long& v) { throwAt<Exception>(v, at); }).result(),
        Exception);
    auto f = [&](long v) {
        throwAt<Exception>(v, at);
        return v;
    };
    EXPECT_THROW(parallelTransform(pool, values.begin(), values.end(), out.begin(), f), Exception);
    EXPECT_THROW(parallelTransform(pool, list.begin(), list.end(), out.begin(), f), Exception);
    EXPECT_THROW(
        parallelTransformAsync(pool, values.begin(), values.end(), out.begin(), f).result(),
        Exception);
    auto pred = [&](long v) {
        throwAt<Exception>(v, at);
        return v > 0;
    };
    EXPECT_THROW(parallelFilter(pool, values, pred), Exception);
    EXPECT_THROW(parallelFilter(pool, list, pred), Exception);
    EXPECT_THROW(parallelFilterAsync(pool, values, pred).result(), Exception);
    EXPECT_THROW(parallelTransformReduce(pool, list.begin(), list.end(), 0L, f, std::plus<>()),
                 Exception);
    EXPECT_THROW(
        parallelTransformReduceAsync(pool, values.begin(), values.end(), 0L, f, std::plus<>())
            .result(),
        Exception);
    auto op = [&](long a, long b) {
        throwAt<Exception>(b, at);
        return a + b;
    };
    EXPECT_THROW(parallelInclusiveScan(pool, values.begin(), values.end(), out.begin(), op),
                 Exception);
    EXPECT_THROW(parallelExclusiveScan(pool, values.begin(), values.end(), out.begin(), 0L, op),
                 Exception);
}

TEST(ContainerExceptions, StandardExceptionKeepsItsType)
{
    expectEveryAlgorithmRethrows<std::out_of_range>();
}

TEST(ContainerExceptions, TrelmExceptionKeepsItsType)
{
    expectEveryAlgorithmRethrows<ParseError>();
}

// A forward iterator whose step throws on reaching one value: the engine
// steps positions under its lock, outside the user's function, and an
// exception there must end the job the same way.
class ThrowingStep
{
public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = long;
    using difference_type = std::ptrdiff_t;
    ThrowingStep() = default;
    ThrowingStep(std::list<long>::iterator at, std::list<long>::iterator end, long poison)
        : m_at(at), m_end(end), m_poison(poison)
    {
    }
    long& operator*() const { return *m_at; }
    ThrowingStep& operator++()
    {
        ++m_at;
        if (m_at != m_end && *m_at == m_poison)
            throw std::out_of_range("the iterator's step");
        return *this;
    }
    ThrowingStep operator++(int)
    {
        ThrowingStep before = *this;
        ++*this;
        return before;
    }
    friend bool operator==(const ThrowingStep& a, const ThrowingStep& b)
    {
        return a.m_at == b.m_at;
    }

private:
    std::list<long>::iterator m_at;
    std::list<long>::iterator m_end;
    long m_poison = 0;
};

TEST(ContainerExceptions, ThrowingIteratorStepEndsTheJob)
{
    TrelmThreadPool pool(4);
    const std::vector<long> values = valuesOf(200000);
    std::list<long> list(values.begin(), values.end());
    const ThrowingStep first(list.begin(), list.end(), values[150000]);
    const ThrowingStep last(list.end(), list.end(), values[150000]);
    // The step reads the value it arrives at, which may be the first of
    // another thread's block: the functions only read.
    std::atomic<long> visited{0};
    EXPECT_THROW(parallelForEach(pool, first, last, [&](const long&) { ++visited; }),
                 std::out_of_range);
    EXPECT_LT(visited.load(), long(list.size()));
    EXPECT_THROW(parallelFilter(pool, first, last, [](long v) { return v > 0; }),
                 std::out_of_range);
}

// ---- cancel --------------------------------------------------------------

TEST(ContainerAsync, CancelStopsForEachFilterAndTransformReduce)
{
    TrelmThreadPool pool(3);
    const std::vector<long> values = valuesOf(100000);
    std::list<long> list(values.begin(), values.end());
    // Every element waits for the cancel, so no job can finish before it.
    std::atomic<bool> started{false};
    std::atomic<bool> release{false};
    std::atomic<long> visited{0};
    auto hold = [&] {
        started = true;
        eventually([&] { return release.load(); });
        visited.fetch_add(1, std::memory_order_relaxed);
    };

    auto forEach = parallelForEachAsync(pool, list, [&](long&) { hold(); });
    ASSERT_TRUE(eventually([&] { return started.load(); }));
    forEach.cancel();
    release = true;
    EXPECT_THROW(forEach.result(), ParallelCanceled);
    EXPECT_TRUE(forEach.isCanceled());
    EXPECT_LT(visited.load(), long(list.size()));

    started = false;
    release = false;
    auto filter = parallelFilterAsync(pool, values, [&](long) {
        hold();
        return true;
    });
    ASSERT_TRUE(eventually([&] { return started.load(); }));
    filter.cancel();
    release = true;
    EXPECT_THROW(filter.result(), ParallelCanceled);

    started = false;
    release = false;
    auto reduce = parallelTransformReduceAsync(
        pool, list.begin(), list.end(), 0L,
        [&](long v) {
            hold();
            return v;
        },
        std::plus<>());
    ASSERT_TRUE(eventually([&] { return started.load(); }));
    reduce.cancel();
    release = true;
    EXPECT_THROW(reduce.result(), ParallelCanceled);
}

// ---- the forward engine --------------------------------------------------

TEST(ForwardIteratorEngine, RecruitsPoolThreadsForALongRange)
{
    TrelmThreadPool pool(2);
    const std::vector<long> values = valuesOf(200000);
    std::list<long> list(values.begin(), values.end());
    const long middle = values[100000];
    const std::thread::id caller = std::this_thread::get_id();
    std::atomic<bool> helped{false};
    // The element in the middle waits until a pool thread has run some
    // element: by then the caller has worked long enough to recruit, and the
    // recruit finds elements left whichever thread waits.
    ParallelLoopStatistics statistics;
    parallelForEach(list,
                    [&](long& v) {
                        if (std::this_thread::get_id() != caller)
                            helped = true;
                        if (v == middle) {
                            EXPECT_TRUE(eventually([&] { return helped.load(); }));
                        }
                    },
                    {.pool = &pool, .statistics = &statistics});
    EXPECT_TRUE(helped.load());
    EXPECT_EQ(statistics.workers, 2);
    EXPECT_GE(statistics.recruitsStarted, 1);
    EXPECT_GE(statistics.maxBlockSize, statistics.minBlockSize);
}

// Whether a short range recruits depends on time, which a test must not
// assume; a range of one element cannot recruit at all: its only block
// leaves no work for a helper. Sized (the list) and unsized (the chain).
TEST(ForwardIteratorEngine, RangeOfOneRunsOnTheCaller)
{
    TrelmThreadPool pool(4);
    std::list<long> list(1, 1);
    Chain chain(std::vector<long>{1});
    const std::thread::id caller = std::this_thread::get_id();
    std::atomic<int> elsewhere{0};
    auto onCaller = [&](long& v) {
        ++v;
        if (std::this_thread::get_id() != caller)
            ++elsewhere;
    };
    ParallelLoopStatistics listStatistics;
    parallelForEach(list, onCaller, {.pool = &pool, .statistics = &listStatistics});
    ParallelLoopStatistics chainStatistics;
    parallelForEach(chain.begin(), chain.end(), onCaller,
                    {.pool = &pool, .statistics = &chainStatistics});
    EXPECT_EQ(elsewhere.load(), 0);
    EXPECT_EQ(list.front(), 2);
    EXPECT_EQ(*chain.begin(), 2);
    EXPECT_EQ(listStatistics.workers, 1);
    EXPECT_EQ(chainStatistics.workers, 1);
    EXPECT_EQ(chainStatistics.recruitsStarted, 0);
}

TEST(ForwardIteratorEngine, NestedInLoopsOnTinyPoolsNeverDeadlocks)
{
    for (int threads : {1, 2}) {
        TrelmThreadPool pool(threads);
        std::vector<std::list<long>> lists(8, std::list<long>(20000, 1));
        parallelForEach(pool, lists, [&](std::list<long>& inner) {
            parallelForEach(pool, inner, [](long& v) { ++v; });
        });
        for (const auto& inner : lists)
            EXPECT_EQ(std::accumulate(inner.begin(), inner.end(), 0L), 40000L);
    }
}

// The new algorithms inside the old ones and the other way round, on pools
// as small as one thread, where a blocking call that waited for a pool
// thread would never return; and an exception from the innermost call
// reaching the outermost caller with its type.
TEST(ContainerNesting, InsideAndAroundTheLoopsOnTinyPools)
{
    const std::vector<long> values = valuesOf(40000);
    std::vector<long> scanned(values.size());
    std::inclusive_scan(values.begin(), values.end(), scanned.begin());
    auto pred = [](long v) { return v % 5 == 0; };
    const auto matches = std::size_t(std::count_if(values.begin(), values.end(), pred));
    const long sum = std::accumulate(values.begin(), values.end(), 0L);
    const std::list<long> list(values.begin(), values.end());

    for (int threads : {1, 2, 3}) {
        TrelmThreadPool pool(threads);
        std::atomic<int> wrong{0};
        parallelFor(pool, 0, 12, [&](int) {
            std::vector<long> out(values.size());
            parallelInclusiveScan(pool, values.begin(), values.end(), out.begin());
            if (out != scanned)
                ++wrong;
            if (parallelFilter(pool, values, pred).size() != matches)
                ++wrong;
            if (parallelTransformReduce(
                    pool, list.begin(), list.end(), 0L, [](long v) { return v; }, std::plus<>())
                != sum)
                ++wrong;
        });
        EXPECT_EQ(wrong.load(), 0) << "pool of " << threads;

        std::list<long> outer(12, 0);
        parallelForEach(pool, outer, [&](long& v) {
            v = parallelReduce(
                pool, std::size_t(0), values.size(), 0L,
                [&](std::size_t first, std::size_t last) {
                    return std::accumulate(values.begin() + std::ptrdiff_t(first),
                                           values.begin() + std::ptrdiff_t(last), 0L);
                },
                std::plus<>());
        });
        for (long v : outer)
            EXPECT_EQ(v, sum) << "pool of " << threads;

        EXPECT_THROW(parallelForEach(pool, outer,
                                     [&](long&) {
                                         parallelFor(pool, 0, 1000, [](int i) {
                                             if (i == 999)
                                                 throw std::out_of_range("innermost");
                                         });
                                     }),
                     std::out_of_range);
    }
}

// ---- a seeded mix on shared pools --------------------------------------------

// Four threads of the test's own run seeded jobs at once on three shared
// pools of one to three threads: each job one of the container algorithms,
// blocking or asynchronous, some nested in parallelFor, some throwing one of
// two exception types at a chosen element, some cancelled at once. A job is
// a function of its seed; a failure names it.
enum class Thrown { None, Standard, Trelm };

struct StressJob
{
    std::uint64_t seed;
    std::size_t size;
    int kind;
    Thrown thrown;
    long at; // the element that throws
    bool cancel;
};

StressJob stressJobOf(std::uint64_t seed)
{
    std::uint64_t x = seed * 0x9e3779b97f4a7c15ULL + 0x7f4a7c15ULL;
    auto next = [&x] {
        x ^= x >> 31;
        x *= 0xbf58476d1ce4e5b9ULL;
        x ^= x >> 29;
        return x;
    };
    constexpr std::size_t sizes[] = {0, 1, 7, 1000, 5000, 20000};
    StressJob job{};
    job.seed = seed;
    job.size = sizes[next() % 6];
    job.kind = int(next() % 6);
    const std::uint64_t t = next() % 8;
    job.thrown = t == 0 ? Thrown::Standard : t == 1 ? Thrown::Trelm : Thrown::None;
    job.at = job.size == 0 ? 0 : long(next() % job.size);
    job.cancel = next() % 2 == 0;
    return job;
}

void throwIfAt(const StressJob& job, long v)
{
    if (v != job.at || job.thrown == Thrown::None)
        return;
    if (job.thrown == Thrown::Standard)
        throw std::out_of_range("stress");
    throw ParseError();
}

// Runs `run` and checks that it throws what the job throws, if the job
// throws at all (an empty range has no element to throw at).
template <class Run>
void expectOutcome(const StressJob& job, Run run)
{
    const bool throws = job.thrown != Thrown::None && job.size > 0;
    try {
        run();
        EXPECT_FALSE(throws) << "seed " << job.seed << ": no exception";
    } catch (const std::out_of_range&) {
        EXPECT_TRUE(throws && job.thrown == Thrown::Standard) << "seed " << job.seed;
    } catch (const ParseError&) {
        EXPECT_TRUE(throws && job.thrown == Thrown::Trelm) << "seed " << job.seed;
    }
}

void runStressJob(const StressJob& job, TrelmThreadPool& pool)
{
    std::vector<long> values(job.size);
    std::iota(values.begin(), values.end(), 0L);
    std::list<long> list(values.begin(), values.end());
    auto pred = [&job](long v) {
        throwIfAt(job, v);
        return v % 3 == 1;
    };
    std::vector<long> matches;
    std::copy_if(values.begin(), values.end(), std::back_inserter(matches),
                 [](long v) { return v % 3 == 1; });
    switch (job.kind) {
    case 0:
        expectOutcome(job, [&] {
            parallelForEach(pool, list, [&job](long& v) {
                throwIfAt(job, v);
                v += 1;
            });
            long expected = 1;
            for (long v : list)
                ASSERT_EQ(v, expected++) << "seed " << job.seed;
        });
        break;
    case 1: {
        std::vector<std::atomic<int>> visits(job.size);
        auto handle = parallelForEachAsync(pool, list, [&](long& v) {
            visits[std::size_t(v)].fetch_add(1, std::memory_order_relaxed);
        });
        if (job.cancel)
            handle.cancel();
        bool cancelled = false;
        try {
            handle.result();
        } catch (const ParallelCanceled&) {
            cancelled = true;
        }
        EXPECT_TRUE(cancelled || !handle.isCanceled()) << "seed " << job.seed;
        // Each element once, or, cancelled, at most once.
        for (const auto& count : visits) {
            if (cancelled)
                ASSERT_LE(count.load(), 1) << "seed " << job.seed;
            else
                ASSERT_EQ(count.load(), 1) << "seed " << job.seed;
        }
        break;
    }
    case 2:
        expectOutcome(job, [&] { EXPECT_EQ(parallelFilter(pool, list, pred), matches); });
        break;
    case 3:
        expectOutcome(job, [&] {
            std::vector<long> out(job.size);
            parallelTransform(pool, list.begin(), list.end(), out.begin(), [&job](long v) {
                throwIfAt(job, v);
                return 2 * v;
            });
            for (std::size_t i = 0; i < out.size(); ++i)
                ASSERT_EQ(out[i], 2 * long(i)) << "seed " << job.seed;
        });
        break;
    case 4: {
        // The first element is never an argument of op, as in
        // std::inclusive_scan: a scan can only throw at a later one.
        StressJob scanJob = job;
        if (scanJob.size <= 1)
            scanJob.thrown = Thrown::None;
        else if (scanJob.at == 0)
            scanJob.at = 1;
        expectOutcome(scanJob, [&] {
            std::vector<long> out(job.size);
            parallelInclusiveScan(pool, values.begin(), values.end(), out.begin(),
                                  [&scanJob](long a, long b) {
                                      throwIfAt(scanJob, b);
                                      return a + b;
                                  });
            for (std::size_t i = 0; i < out.size(); ++i)
                ASSERT_EQ(out[i], long(i) * long(i + 1) / 2) << "seed " << job.seed;
        });
        break;
    }
    default:
        // Nested: the container algorithms inside a loop on the same pool.
        expectOutcome(job, [&] {
            std::atomic<int> wrong{0};
            parallelFor(pool, 0, 3, [&](int) {
                if (parallelFilter(pool, values, pred) != matches)
                    ++wrong;
                const long sum = parallelTransformReduce(
                    pool, list.begin(), list.end(), 0L, [](long v) { return v; }, std::plus<>());
                if (sum != long(job.size) * (long(job.size) - 1) / 2)
                    ++wrong;
            });
            EXPECT_EQ(wrong.load(), 0) << "seed " << job.seed;
        });
        break;
    }
}

TEST(ContainerStress, SeededJobsOnSharedPools)
{
    std::array<std::unique_ptr<TrelmThreadPool>, 3> pools;
    for (int i = 0; i < 3; ++i)
        pools[std::size_t(i)] = std::make_unique<TrelmThreadPool>(i + 1);
    constexpr int Owners = 4;
    constexpr int JobsPerOwner = 150;
    std::vector<std::thread> owners;
    for (int owner = 0; owner < Owners; ++owner) {
        owners.emplace_back([&pools, owner] {
            for (int j = 0; j < JobsPerOwner; ++j) {
                const StressJob job = stressJobOf(std::uint64_t(owner) * 1000 + std::uint64_t(j));
                runStressJob(job, *pools[std::size_t(j + owner) % pools.size()]);
            }
        });
    }
    for (std::thread& t : owners)
        t.join();
}

// ---- bad input -------------------------------------------------------------

// The only random-access ranges longer than INT64_MAX are integer-like ones
// such as an iota view over 64-bit unsigned values, whose difference type
// is wider than 64 bits. clang 14 cannot instantiate libstdc++ 12's iota
// view, so there the case is left to the g++ builds.
#if !defined(__clang__) || __clang_major__ >= 15
TEST(ContainerBadInput, RangeBeyondInt64ThrowsLengthErrorBeforeAnyWork)
{
    // The iterators of iota over 64-bit unsigned values are random access,
    // with a difference type wider than 64 bits.
    const auto huge = std::views::iota(std::uint64_t(0), std::numeric_limits<std::uint64_t>::max());
    std::atomic<int> calls{0};
    EXPECT_THROW(parallelForEach(huge.begin(), huge.end(), [&](std::uint64_t) { ++calls; }),
                 std::length_error);
    EXPECT_THROW(parallelTransformReduce(
                     huge.begin(), huge.end(), std::uint64_t(0),
                     [&](std::uint64_t v) {
                         ++calls;
                         return v;
                     },
                     std::plus<>()),
                 std::length_error);
    EXPECT_THROW(parallelFilter(huge,
                                [&](std::uint64_t) {
                                    ++calls;
                                    return true;
                                }),
                 std::length_error);
    std::vector<std::uint64_t> out(1);
    EXPECT_THROW(parallelInclusiveScan(huge.begin(), huge.end(), out.begin()), std::length_error);
    EXPECT_EQ(calls.load(), 0);

    // One below the limit is accepted (and not run here: counted only).
    const auto fits =
        std::views::iota(std::uint64_t(0), std::uint64_t(std::numeric_limits<std::int64_t>::max()));
    EXPECT_EQ(ParallelDetail::distanceOf(fits.begin(), fits.end()),
              std::numeric_limits<std::int64_t>::max());
}

#endif

TEST(ContainerBadInput, ReversedRandomAccessRangeDoesNothing)
{
    std::vector<long> values = valuesOf(100);
    const std::vector<long> before = values;
    std::atomic<int> calls{0};
    parallelForEach(values.end(), values.begin(), [&](long&) { ++calls; });
    std::vector<long> out(100, 0);
    EXPECT_EQ(
        parallelTransform(values.end(), values.begin(), out.begin(), [](long v) { return v; }),
        out.begin());
    EXPECT_TRUE(parallelFilter(values.end(), values.begin(), [](long) { return true; }).empty());
    EXPECT_EQ(parallelTransformReduce(
                  values.end(), values.begin(), 5L, [](long v) { return v; }, std::plus<>()),
              5L);
    EXPECT_EQ(parallelInclusiveScan(values.end(), values.begin(), out.begin()), out.begin());
    EXPECT_EQ(calls.load(), 0);
    EXPECT_EQ(values, before);
}

// ---- the serial cut-off of the random-access forms -------------------------

// Spins on the clock for `cost`: an element that costs the time it says on
// any machine, however fast, since it never sleeps.
void spinFor(std::chrono::nanoseconds cost)
{
    if (cost.count() == 0)
        return;
    const auto until = std::chrono::steady_clock::now() + cost;
    while (std::chrono::steady_clock::now() < until) {
    }
}

// `steps` steps of dependent arithmetic on v: an element whose cost is all
// in the processor's pipeline, which a clock read that does not wait for
// the work before it would time as nearly nothing.
double chainOf(double v, int steps)
{
    for (int i = 0; i < steps; ++i)
        v = v * 0.999 + std::sqrt(v + 1.0) * 1e-3;
    return v;
}

enum class Path { Serial, Parallel };

struct CutOffCase
{
    std::chrono::nanoseconds cost;
    int steps;
    std::size_t size;
    Path path;
};

// Which way the blocking random-access forms went: a loop run on the caller
// hands out no block, a parallel one at least one.
template <class Run>
Path pathOf(const Run& run)
{
    ParallelLoopStatistics stats;
    stats.blocks = -1;
    ParallelOptions options;
    options.statistics = &stats;
    run(options);
    EXPECT_GE(stats.blocks, 0);
    return stats.blocks == 0 ? Path::Serial : Path::Parallel;
}

TEST(ContainerCutOff, ShortCheapLoopsRunOnTheCallerAndTheOthersGoParallel)
{
    using namespace std::chrono_literals;
    // The whole loop's work against the cut-off of about 30 us: a dear
    // element must go parallel even in a short range, however few the
    // elements, and a cheap loop must not pay for threads. A loop of one
    // element has nobody to share it with, and a long loop of cheap elements
    // is no short loop, however little its first element seems to cost. The
    // short cheap loops stay well below the cut-off in a debug or sanitizer
    // build too.
    const CutOffCase table[] = {
        {0ns, 0, 2, Path::Serial},       {0ns, 0, 100, Path::Serial},
        {1us, 0, 10, Path::Serial},      {10us, 0, 1, Path::Serial},
        {10us, 0, 2, Path::Serial},      {10us, 0, 4, Path::Parallel},
        {1us, 0, 100, Path::Parallel},   {200ns, 0, 1000, Path::Parallel},
        {10us, 0, 1000, Path::Parallel}, {0ns, 0, 1'000'000, Path::Parallel},
        {0ns, 16, 1000, Path::Parallel},
    };
    TrelmThreadPool pool(4);
    for (const CutOffCase& c : table) {
        SCOPED_TRACE(testing::Message() << c.size << " elements of " << c.cost.count() << " ns and "
                                        << c.steps << " steps");
        const std::chrono::nanoseconds cost = c.cost;
        const int steps = c.steps;
        std::vector<double> values(c.size, 1.0);
        std::vector<double> out(c.size, 0.0);
        const std::pair<const char*, std::function<void(const ParallelOptions&)>> forms[] = {
            {"for each",
             [&](const ParallelOptions& o) {
                 parallelForEach(
                     pool, values,
                     [cost, steps](double& v) { spinFor(cost), v = chainOf(v, steps) + 1.0; }, o);
             }},
            {"transform",
             [&](const ParallelOptions& o) {
                 parallelTransform(
                     pool, values.begin(), values.end(), out.begin(),
                     [cost, steps](double v) { return spinFor(cost), chainOf(v, steps) * 2.0; }, o);
             }},
            {"filter",
             [&](const ParallelOptions& o) {
                 (void)parallelFilter(
                     pool, values,
                     [cost, steps](double v) { return spinFor(cost), chainOf(v, steps) > 1.5; }, o);
             }},
            {"transform-reduce",
             [&](const ParallelOptions& o) {
                 (void)parallelTransformReduce(
                     pool, values.begin(), values.end(), 0.0,
                     [cost, steps](double v) { return spinFor(cost), chainOf(v, steps); },
                     std::plus<>(), o);
             }},
        };
        for (const auto& [form, run] : forms) {
            SCOPED_TRACE(form);
            if (c.path == Path::Parallel) {
                // The probe's estimate never falls below the elements' cost.
                EXPECT_EQ(pathOf(run), Path::Parallel);
            } else {
                // A preempted probe sees a dearer loop than there is: one
                // serial run of a few proves the decision.
                bool serial = false;
                for (int attempt = 0; attempt < 5 && !serial; ++attempt)
                    serial = pathOf(run) == Path::Serial;
                EXPECT_TRUE(serial);
            }
        }
    }
}

struct ScanCutOffCase
{
    std::chrono::nanoseconds cost;
    std::size_t size;
    Path path;
};

// The scans decide as the loops above do, by the cost of their first
// elements, against a cut-off of about 100 us for their two passes: a short
// scan of dear elements goes parallel, a short cheap one stays on the
// caller. Either way the outputs the probe wrote on the caller must be the
// first outputs of the result, and the parallel scan must go on from the
// last of them, inclusive or exclusive, in place or not. Composing affine
// maps modulo 2^64 is exact and not commutative, so a lost, doubled or
// misplaced carry shows. A pool that leaves fewer than three participants
// runs every scan serially. Twelve dear elements give about as many chunks
// as elements, none of which may be empty or lie past the end.
TEST(ContainerCutOff, ScansDecideByTheCostOfTheirElements)
{
    using namespace std::chrono_literals;
    using Map = std::pair<std::uint64_t, std::uint64_t>;
    // Unoptimised, a cheap element of the scan costs some 50 ns, and a
    // thousand of them on a loaded machine come near the cut-off.
#ifdef NDEBUG
    constexpr std::size_t cheapMany = 1000;
#else
    constexpr std::size_t cheapMany = 300;
#endif
    const ScanCutOffCase table[] = {
        {0ns, 100, Path::Serial},    {0ns, cheapMany, Path::Serial},   {10us, 2, Path::Serial},
        {10us, 12, Path::Parallel},  {10us, 40, Path::Parallel},       {10us, 1000, Path::Parallel},
        {1us, 1000, Path::Parallel}, {0ns, 1'000'000, Path::Parallel},
    };
    TrelmThreadPool pool(4);
    const bool threeCanJoin = std::min(4, TrelmThreadPool::idealThreadCount()) >= 3;
    for (const ScanCutOffCase& c : table) {
        SCOPED_TRACE(testing::Message() << c.size << " elements of " << c.cost.count() << " ns");
        const std::chrono::nanoseconds cost = c.cost;
        auto compose = [cost](const Map& first, const Map& then) {
            spinFor(cost);
            return Map{first.first * then.first, first.second * then.first + then.second};
        };
        std::vector<Map> maps(c.size);
        for (std::size_t i = 0; i < c.size; ++i)
            maps[i] = Map{2 * std::uint64_t(i % 7) + 1, std::uint64_t(i) * 2654435761U};
        std::vector<Map> inclusive(c.size);
        std::inclusive_scan(maps.begin(), maps.end(), inclusive.begin(), compose);
        std::vector<Map> exclusive(c.size);
        std::exclusive_scan(maps.begin(), maps.end(), exclusive.begin(), Map{3, 5}, compose);

        const std::pair<const char*, std::function<std::vector<Map>(const ParallelOptions&)>>
            forms[] = {
                {"inclusive",
                 [&](const ParallelOptions& o) {
                     std::vector<Map> out(maps.size());
                     EXPECT_EQ(parallelInclusiveScan(pool, maps.begin(), maps.end(), out.begin(),
                                                     compose, o),
                               out.end());
                     return out;
                 }},
                {"inclusive in place",
                 [&](const ParallelOptions& o) {
                     std::vector<Map> v = maps;
                     parallelInclusiveScan(pool, v.begin(), v.end(), v.begin(), compose, o);
                     return v;
                 }},
                {"exclusive",
                 [&](const ParallelOptions& o) {
                     std::vector<Map> out(maps.size());
                     EXPECT_EQ(parallelExclusiveScan(pool, maps.begin(), maps.end(), out.begin(),
                                                     Map{3, 5}, compose, o),
                               out.end());
                     return out;
                 }},
                {"exclusive in place",
                 [&](const ParallelOptions& o) {
                     std::vector<Map> v = maps;
                     parallelExclusiveScan(pool, v.begin(), v.end(), v.begin(), Map{3, 5}, compose,
                                           o);
                     return v;
                 }},
            };
        for (const auto& entry : forms) {
            // Named, not bound: clang 14 does not capture a structured binding.
            const char* const form = entry.first;
            const auto& scan = entry.second;
            SCOPED_TRACE(form);
            const std::vector<Map>& expected = form[0] == 'i' ? inclusive : exclusive;
            std::vector<Map> result;
            auto run = [&](const ParallelOptions& o) { result = scan(o); };
            if (c.path == Path::Parallel && threeCanJoin) {
                // The probe's estimate never falls below the elements' cost.
                EXPECT_EQ(pathOf(run), Path::Parallel);
                EXPECT_TRUE(result == expected);
            } else {
                // A preempted probe sees a dearer scan than there is: one
                // serial run of a few proves the decision, and every run
                // must give the standard result.
                bool serial = false;
                for (int attempt = 0; attempt < 10 && !serial; ++attempt) {
                    serial = pathOf(run) == Path::Serial;
                    EXPECT_TRUE(result == expected);
                }
                EXPECT_TRUE(serial);
            }
        }
    }
}

// What does not compile: a body that changes its own state (it would race),
// and an asynchronous job over a temporary container (it would outlive it).
template <class Range, class F>
concept CanForEach = requires(Range&& range, F f)
{
    parallelForEach(std::forward<Range>(range), f);
};
template <class Range, class F>
concept CanForEachAsync = requires(Range&& range, F f)
{
    parallelForEachAsync(std::forward<Range>(range), f);
};

struct Counting
{
    int calls = 0;
    void operator()(long&) { ++calls; }
};
struct Reading
{
    void operator()(long&) const {}
};

static_assert(CanForEach<std::vector<long>&, Reading>);
static_assert(!CanForEach<std::vector<long>&, Counting>);
static_assert(CanForEachAsync<std::list<long>&, Reading>);
static_assert(!CanForEachAsync<std::list<long>, Reading>);
static_assert(CanForEachAsync<std::span<long>, Reading>);

} // namespace
