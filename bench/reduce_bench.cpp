// Reductions against oneTBB's parallel_reduce:
//   c12_word count      a word count of a text of 2^23 words (about 40 MB)
//                       over a vocabulary of 2^16: each partial result is a
//                       hash map of the words of its block, and the combine
//                       merges two maps, which costs about as much as
//                       counting did. What matters is how many maps are
//                       merged and whether the merging runs in parallel.
//   c13_sum reproducible a sum of 2^22 doubles that gives the same bits on
//                       every run: our reproducible reduce, against our
//                       ordinary one and oneTBB's
//                       parallel_deterministic_reduce at the grain that
//                       made it fastest here (2^14 indices).
//
// Names are <case>/<implementation>/<threads>, as in loop_bench.cpp: our
// pool of T threads with the caller taking part, or a oneTBB arena of T
// slots; "serial" is the plain loop on the calling thread.
#include "bench_common.h"
#include "peers.h"

#include <concurrent/algorithms>

#include <benchmark/benchmark.h>

#ifdef TRELM_BENCH_HAVE_TBB
#include <tbb/parallel_reduce.h>
#endif

#include <cmath>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

using namespace TrelmBench;

namespace {

constexpr std::size_t Words = std::size_t(1) << 23;
constexpr std::size_t Vocabulary = std::size_t(1) << 16;
constexpr std::int64_t SumTerms = std::int64_t(1) << 22;
constexpr std::size_t TbbDeterministicGrain = std::size_t(1) << 14;

std::string named(const char* caseName, const char* implementation, int threads)
{
    return std::string(caseName) + "/" + implementation + "/" + std::to_string(threads);
}

// ------------------------------------------------------------ case 12

using Counts = std::unordered_map<std::string_view, std::int64_t>;

// The text, as views of its words into one buffer; made once. Word ranks
// follow a Zipf-like law, as in real text: a few words are very common.
struct Text
{
    std::vector<std::string> vocabulary;
    std::vector<std::string_view> words;

    Text()
    {
        std::mt19937_64 random(12345);
        vocabulary.reserve(Vocabulary);
        for (std::size_t i = 0; i < Vocabulary; ++i) {
            std::string word;
            for (std::size_t k = 0; k < 3 + i % 9; ++k)
                word += char('a' + random() % 26);
            vocabulary.push_back(word + std::to_string(i));
        }
        std::uniform_real_distribution<double> uniform(0.0, 1.0);
        words.reserve(Words);
        for (std::size_t i = 0; i < Words; ++i) {
            const double u = uniform(random);
            const auto rank = std::size_t(std::pow(double(Vocabulary), u)) - 1;
            words.emplace_back(vocabulary[rank % Vocabulary]);
        }
    }
};

const Text& text()
{
    static const Text made;
    return made;
}

Counts countWords(std::size_t first, std::size_t last)
{
    const auto& words = text().words;
    Counts counts;
    for (std::size_t i = first; i < last; ++i)
        ++counts[words[i]];
    return counts;
}

// Merges the smaller map into the larger, as a careful user would.
Counts mergeCounts(Counts a, Counts b)
{
    if (a.size() < b.size())
        std::swap(a, b);
    for (const auto& [word, count] : b)
        a[word] += count;
    return a;
}

void checkCounts(benchmark::State& state, const Counts& counts)
{
    std::int64_t total = 0;
    for (const auto& entry : counts)
        total += entry.second;
    if (total != std::int64_t(Words))
        state.SkipWithError("the word count lost words");
}

void wordCountSerial(benchmark::State& state)
{
    text();
    Counts counts;
    for (auto _ : state) {
        counts = countWords(0, Words);
        benchmark::DoNotOptimize(counts);
    }
    checkCounts(state, counts);
}

void wordCountOurs(benchmark::State& state, int threads)
{
    text();
    TrelmThreadPool& pool = trelmPool(threads);
    Counts counts;
    for (auto _ : state) {
        counts = TrelmConcurrent::parallelReduce(
            pool, std::size_t(0), Words, Counts{},
            [](std::size_t first, std::size_t last) { return countWords(first, last); },
            [](Counts a, Counts b) { return mergeCounts(std::move(a), std::move(b)); });
        benchmark::DoNotOptimize(counts);
    }
    checkCounts(state, counts);
}

#ifdef TRELM_BENCH_HAVE_TBB
void wordCountTbb(benchmark::State& state, int threads)
{
    text();
    tbb::task_arena& arena = tbbArena(threads);
    Counts counts;
    for (auto _ : state) {
        arena.execute([&] {
            counts = tbb::parallel_reduce(
                tbb::blocked_range<std::size_t>(0, Words), Counts{},
                [](const tbb::blocked_range<std::size_t>& range, Counts init) {
                    const auto& words = text().words;
                    for (std::size_t i = range.begin(); i != range.end(); ++i)
                        ++init[words[i]];
                    return init;
                },
                [](Counts a, Counts b) { return mergeCounts(std::move(a), std::move(b)); });
        });
        benchmark::DoNotOptimize(counts);
    }
    checkCounts(state, counts);
}
#endif

// ------------------------------------------------------------ case 13

double term(std::int64_t i)
{
    return 1.0 / double(1 + (i * 7919) % 100003);
}

double sumBlock(std::int64_t first, std::int64_t last)
{
    double sum = 0.0;
    for (std::int64_t i = first; i < last; ++i)
        sum += term(i);
    return sum;
}

void sumSerial(benchmark::State& state)
{
    for (auto _ : state)
        benchmark::DoNotOptimize(sumBlock(0, SumTerms));
}

void sumOurs(benchmark::State& state, int threads, bool reproducible)
{
    TrelmConcurrent::ParallelOptions options;
    options.pool = &trelmPool(threads);
    options.reproducible = reproducible;
    double first = 0.0;
    bool same = true;
    for (auto _ : state) {
        const double sum = TrelmConcurrent::parallelReduce(std::int64_t(0), SumTerms, 0.0, sumBlock,
                                                           std::plus<>(), options);
        benchmark::DoNotOptimize(sum);
        if (first == 0.0)
            first = sum;
        same = same && sum == first;
    }
    if (reproducible && !same)
        state.SkipWithError("the reproducible sum changed between runs");
}

#ifdef TRELM_BENCH_HAVE_TBB
void sumTbbDeterministic(benchmark::State& state, int threads)
{
    tbb::task_arena& arena = tbbArena(threads);
    for (auto _ : state) {
        double sum = 0.0;
        arena.execute([&] {
            sum = tbb::parallel_deterministic_reduce(
                tbb::blocked_range<std::int64_t>(0, SumTerms, TbbDeterministicGrain), 0.0,
                [](const tbb::blocked_range<std::int64_t>& range, double init) {
                    return init + sumBlock(range.begin(), range.end());
                },
                std::plus<>());
        });
        benchmark::DoNotOptimize(sum);
    }
}
#endif

void registerAll(const std::vector<int>& counts)
{
    registerCase("c12_word count/serial/1", benchmark::kMillisecond, wordCountSerial);
    registerCase("c13_sum reproducible/serial/1", benchmark::kMicrosecond, sumSerial);
    for (int threads : counts) {
        registerCase(named("c12_word count", "ours", threads), benchmark::kMillisecond,
                     wordCountOurs, threads);
        registerCase(named("c13_sum reproducible", "ours", threads), benchmark::kMicrosecond,
                     sumOurs, threads, true);
        registerCase(named("c13_sum reproducible", "ours_ordinary", threads),
                     benchmark::kMicrosecond, sumOurs, threads, false);
#ifdef TRELM_BENCH_HAVE_TBB
        registerPeerCase(named("c12_word count", "tbb", threads), benchmark::kMillisecond,
                         wordCountTbb, threads);
        registerPeerCase(named("c13_sum reproducible", "tbb", threads), benchmark::kMicrosecond,
                         sumTbbDeterministic, threads);
#endif
    }
}

} // namespace

int main(int argc, char** argv)
{
    return TrelmBench::runBenchmarks(argc, argv, [] { registerAll(threadCounts()); });
}
