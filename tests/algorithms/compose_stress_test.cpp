// A seeded random stress of the algorithms composed with each other. Eight
// threads of the test's own, outside every pool, each run random trees of
// parallelFor, parallelReduce and parallelInvoke on shared pools: blocking
// calls nested up to four deep, asynchronous ones at the top (whose waits
// must stay off pool threads), random sizes down to empty ranges, both body
// forms, exceptions of several types thrown deep inside a tree, and cancels
// of asynchronous jobs at random moments.
//
// Every node checks its own work: each index visited once, each function
// run once, a reduction combined in index order to the right sum. A tree is
// a pure function of its seed, so the result a node must return, and
// whether the tree is to throw, are known without running it; only the
// schedule varies from run to run. A hang is caught by a watchdog that
// prints what every thread was running, and else by the ctest timeout.
//
// TRELM_STRESS_SEED=<number> replaces the fixed seed, to look further or to
// replay a failure; every failure message names the seed of its tree.
#include <concurrent/algorithms>

#include <core/exception>
#include <core/threadpool>

#include "testnames.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#if defined(__SANITIZE_THREAD__)
#define TRELM_STRESS_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define TRELM_STRESS_TSAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define TRELM_STRESS_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TRELM_STRESS_ASAN 1
#endif
#endif

using namespace TrelmConcurrent;

namespace {

constexpr int ExternalThreads = 8;
constexpr int MaxDepth = 4;

// Trees per external thread. The sanitizers run the same code many times
// slower; the trees stay the same, there are only fewer of them.
int treesPerThread()
{
#if defined(TRELM_STRESS_TSAN)
    return 40;
#elif defined(TRELM_STRESS_ASAN)
    return 120;
#else
    return 200;
#endif
}

std::uint64_t baseSeed()
{
    if (const char* text = std::getenv("TRELM_STRESS_SEED"))
        return std::strtoull(text, nullptr, 0);
    return 0x5eed'c0de'2026ULL;
}

// ---- randomness that depends on nothing but the seed ---------------------------

std::uint64_t mix(std::uint64_t x) noexcept
{
    x += 0x9e37'79b9'7f4a'7c15ULL;
    x = (x ^ (x >> 30)) * 0xbf58'476d'1ce4'e5b9ULL;
    x = (x ^ (x >> 27)) * 0x94d0'49bb'1331'11ebULL;
    return x ^ (x >> 31);
}

std::uint64_t childSeed(std::uint64_t seed, std::int64_t at) noexcept
{
    return mix(seed ^ mix(std::uint64_t(at) + 0x51ed));
}

// What a node returns once its own checks have passed.
std::uint64_t tagOf(std::uint64_t seed) noexcept
{
    return mix(seed ^ 0x7a9ULL);
}

// The work of one index that has no child: `rounds` steps of the mix, so
// that indices cost something and their value is checkable.
std::uint64_t indexValue(std::uint64_t seed, std::int64_t at, int rounds) noexcept
{
    std::uint64_t x = seed + std::uint64_t(at);
    for (int r = 0; r < rounds; ++r)
        x = mix(x);
    return x;
}

class Random
{
public:
    explicit Random(std::uint64_t seed) : m_state(seed) {}
    std::uint64_t next() noexcept { return mix(m_state += 0x2545'f491'4f6c'dd1dULL); }
    int below(int n) noexcept { return int(next() % std::uint64_t(n)); }
    int between(int low, int high) noexcept { return low + below(high - low + 1); }
    bool chance(int percent) noexcept { return below(100) < percent; }

private:
    std::uint64_t m_state;
};

// ---- failures ------------------------------------------------------------------

enum class Failure { None, OutOfRange, Domain, Own, Int };

class OwnError : public TrelmException
{
public:
    void raise() const override { throw *this; }
    OwnError* clone() const override { return new OwnError(*this); }
};

[[noreturn]] void throwFailure(Failure failure)
{
    switch (failure) {
    case Failure::OutOfRange: throw std::out_of_range("stress");
    case Failure::Domain: throw std::domain_error("stress");
    case Failure::Own: throw OwnError();
    case Failure::Int: throw 42;
    case Failure::None: break;
    }
    throw std::logic_error("no failure to throw");
}

const char* nameOf(Failure failure)
{
    switch (failure) {
    case Failure::None: return "none";
    case Failure::OutOfRange: return "std::out_of_range";
    case Failure::Domain: return "std::domain_error";
    case Failure::Own: return "OwnError";
    case Failure::Int: return "int";
    }
    return "?";
}

// What a call that was expected to throw threw. Not an enum of the
// failures only: a wrong type, ParallelCanceled and nothing at all are
// outcomes too.
enum class Outcome { Returned, OutOfRange, Domain, Own, Int, Canceled, Other };

Outcome outcomeOf(Failure failure)
{
    switch (failure) {
    case Failure::OutOfRange: return Outcome::OutOfRange;
    case Failure::Domain: return Outcome::Domain;
    case Failure::Own: return Outcome::Own;
    case Failure::Int: return Outcome::Int;
    case Failure::None: break;
    }
    return Outcome::Returned;
}

template <class Call>
Outcome outcomeOfCall(Call&& call)
{
    try {
        call();
        return Outcome::Returned;
    } catch (const OwnError&) {
        return Outcome::Own;
    } catch (const ParallelCanceled&) {
        return Outcome::Canceled;
    } catch (const std::out_of_range&) {
        return Outcome::OutOfRange;
    } catch (const std::domain_error&) {
        return Outcome::Domain;
    } catch (int) {
        return Outcome::Int;
    } catch (...) {
        return Outcome::Other;
    }
}

const char* nameOf(Outcome outcome)
{
    switch (outcome) {
    case Outcome::Returned: return "returned";
    case Outcome::OutOfRange: return "std::out_of_range";
    case Outcome::Domain: return "std::domain_error";
    case Outcome::Own: return "OwnError";
    case Outcome::Int: return "int";
    case Outcome::Canceled: return "ParallelCanceled";
    case Outcome::Other: return "another exception";
    }
    return "?";
}

// Checks run on pool threads, where a gtest assertion could not stop the
// test: they are collected here and reported by the test's own thread.
class Failures
{
public:
    void add(std::uint64_t seed, int depth, const std::string& what)
    {
        std::lock_guard lock(m_mutex);
        ++m_count;
        if (m_messages.size() < 20)
            m_messages.push_back("tree seed 0x" + hex(seed) + ", depth " + std::to_string(depth)
                                 + ": " + what);
    }
    int count() const
    {
        std::lock_guard lock(m_mutex);
        return m_count;
    }
    std::string report() const
    {
        std::lock_guard lock(m_mutex);
        std::string text;
        for (const std::string& message : m_messages)
            text += message + "\n";
        return text;
    }

private:
    static std::string hex(std::uint64_t value)
    {
        char text[24];
        std::snprintf(text, sizeof text, "%llx", static_cast<unsigned long long>(value));
        return text;
    }

    mutable std::mutex m_mutex;
    std::vector<std::string> m_messages;
    int m_count = 0;
};

// ---- the trees -------------------------------------------------------------------

// Where the nodes of a test run: its pools (null: the default pool), one
// history shared by every loop that asks for it, and the failures found.
struct Context
{
    std::vector<TrelmThreadPool*> pools;
    ParallelLoopHistory history;
    Failures failures;
    // What the run went through, so that a generator that stopped making
    // some of its shapes fails the test instead of passing it emptier.
    std::atomic<long> nodes{0};
    std::atomic<long> deepestNodes{0};
    std::atomic<int> asyncJobs{0};
    std::atomic<int> canceledJobs{0};
    std::atomic<int> throwingTrees{0};
};

enum class Kind { For, Reduce, Invoke };

// Everything a node does, drawn from its seed alone.
struct Plan
{
    Kind kind = Kind::For;
    TrelmThreadPool* pool = nullptr;
    bool poolArgument = false; // the pool as first argument, not in the options
    std::int64_t begin = 0;
    std::int64_t count = 0; // indices, or functions for an invocation
    bool blockForm = false;
    int rounds = 1;
    bool useHistory = false;
    bool wantStatistics = false;
    // The indices (or functions) that run a node of their own, one level
    // deeper.
    std::array<std::int64_t, 4> children{};
    int childCount = 0;
    bool throws = false;
    std::int64_t throwAt = 0;
    bool reproducible = false;  // a reduction in a fixed tree
    bool invokeOptions = false; // an invocation given ParallelOptions last
    bool cancelByToken = false; // an asynchronous job cancelled through its token

    bool hasChild(std::int64_t at) const noexcept
    {
        return std::find(children.begin(), children.begin() + childCount, at)
               != children.begin() + childCount;
    }
};

Plan planOf(const Context& context, std::uint64_t seed, int depth, Failure failure)
{
    Random random(seed);
    Plan plan;
    const int kind = random.below(100);
    plan.kind = kind < 40 ? Kind::For : kind < 75 ? Kind::Reduce : Kind::Invoke;
    plan.pool = context.pools[std::size_t(random.below(int(context.pools.size())))];
    plan.poolArgument = plan.pool && random.chance(50);
    const bool deeper = depth < MaxDepth;
    if (plan.kind == Kind::Invoke) {
        plan.count = random.between(2, 4);
        plan.rounds = random.between(1, 400);
        for (std::int64_t f = 0; f < plan.count; ++f) {
            if (deeper && random.chance(55))
                plan.children[std::size_t(plan.childCount++)] = f;
        }
    } else {
        // Mostly small loops, where the recruiting decisions are closest;
        // now and then an empty one, and big ones only at the bottom.
        const int size = random.below(100);
        if (size < 4)
            plan.count = 0;
        else if (size < 35)
            plan.count = random.between(1, 8);
        else if (size < 75)
            plan.count = random.between(9, 400);
        else if (size < 95 || deeper)
            plan.count = random.between(401, 4000);
        else
            plan.count = random.between(20'000, 100'000);
        plan.begin = random.between(-3000, 3000);
        plan.blockForm = random.chance(50);
        plan.rounds = plan.count > 4000 ? random.between(1, 4) : random.between(1, 64);
        plan.useHistory = random.chance(20);
        if (deeper && plan.count > 0) {
            plan.childCount = int(std::min<std::int64_t>(random.between(0, 3), plan.count));
            for (int c = 0; c < plan.childCount; ++c)
                plan.children[std::size_t(c)] = std::int64_t(c) * plan.count / plan.childCount;
        }
    }
    plan.wantStatistics = random.chance(30);
    if (failure != Failure::None && plan.count > 0 && random.chance(30)) {
        plan.throws = true;
        plan.throwAt = std::int64_t(random.next() % std::uint64_t(plan.count));
    }
    // Drawn last, so that the choices above stay what each seed made them.
    plan.reproducible = plan.kind == Kind::Reduce && random.chance(25);
    plan.invokeOptions = plan.kind == Kind::Invoke && random.chance(50);
    plan.cancelByToken = random.chance(50);
    return plan;
}

// Whether the tree of `seed` holds a node that throws, without running it.
bool treeThrows(const Context& context, std::uint64_t seed, int depth, Failure failure)
{
    if (failure == Failure::None)
        return false;
    const Plan plan = planOf(context, seed, depth, failure);
    if (plan.throws)
        return true;
    for (int c = 0; c < plan.childCount; ++c) {
        const std::int64_t at = plan.children[std::size_t(c)];
        if (treeThrows(context, childSeed(seed, at), depth + 1, failure))
            return true;
    }
    return false;
}

// A reduction's value: a sum, and the stretch of offsets it covers. The
// combine is associative but, through the stretch, not commutative, so a
// combine out of index order shows.
struct Run
{
    std::uint64_t sum = 0;
    std::int64_t first = 0;
    std::int64_t last = 0;
    bool empty = true;
    bool broken = false;
};

Run combined(Run a, Run b)
{
    if (a.broken || b.broken)
        return Run{0, 0, 0, false, true};
    if (a.empty)
        return b;
    if (b.empty)
        return a;
    if (a.last != b.first)
        return Run{0, 0, 0, false, true};
    return Run{a.sum + b.sum, a.first, b.last, false, false};
}

std::uint64_t runNode(Context& context, std::uint64_t seed, int depth, Failure failure);

// One node: its plan, what its work has done so far, and its checks.
class Node
{
    // The bodies and partials the calls get; first, so that their types are
    // known where they are used.
    auto indexBody()
    {
        return [this](std::int64_t i) { visit(i - m_plan.begin); };
    }
    auto blockBody()
    {
        return [this](std::int64_t first, std::int64_t last) {
            if (!(first < last))
                fail("an empty block");
            for (std::int64_t i = first; i < last; ++i)
                visit(i - m_plan.begin);
        };
    }
    auto indexPartial()
    {
        return [this](std::int64_t i) {
            const std::int64_t at = i - m_plan.begin;
            return Run{visit(at), at, at + 1, false, false};
        };
    }
    auto blockPartial()
    {
        return [this](std::int64_t first, std::int64_t last) {
            if (!(first < last))
                fail("an empty block");
            Run run{0, first - m_plan.begin, last - m_plan.begin, false, false};
            for (std::int64_t i = first; i < last; ++i)
                run.sum += visit(i - m_plan.begin);
            return run;
        };
    }

public:
    Node(Context& context, std::uint64_t seed, int depth, Failure failure)
        : m_context(context), m_seed(seed), m_depth(depth), m_failure(failure),
          m_plan(planOf(context, seed, depth, failure)), m_visits(std::size_t(m_plan.count)),
          m_values(std::size_t(m_plan.count), 0)
    {
        context.nodes.fetch_add(1, std::memory_order_relaxed);
        if (depth == MaxDepth)
            context.deepestNodes.fetch_add(1, std::memory_order_relaxed);
    }

    // The blocking form: returns the node's tag once its checks have run,
    // or lets the exception of its tree through.
    std::uint64_t runBlocking()
    {
        ParallelLoopStatistics statistics;
        ParallelOptions options = optionsFor(&statistics);
        switch (m_plan.kind) {
        case Kind::For:
            if (m_plan.blockForm)
                callFor(blockBody(), options);
            else
                callFor(indexBody(), options);
            break;
        case Kind::Reduce: {
            const Run run = m_plan.blockForm ? callReduce(blockPartial(), options)
                                             : callReduce(indexPartial(), options);
            checkRun(run);
            break;
        }
        case Kind::Invoke:
            invokeWith([this, &options](auto&&... functions) {
                if (m_plan.invokeOptions)
                    parallelInvoke(functions..., options);
                else if (m_plan.pool)
                    parallelInvoke(*m_plan.pool, functions...);
                else
                    parallelInvoke(functions...);
            });
            break;
        }
        checkAllDone();
        if (m_plan.wantStatistics && (m_plan.kind != Kind::Invoke || m_plan.invokeOptions))
            checkWorkers(statistics.workers, m_plan.count > 0 ? 1 : 0);
        return tagOf(m_seed);
    }

    // The asynchronous form: starts the job and returns at once.
    void start()
    {
        const ParallelOptions options = optionsFor(nullptr);
        switch (m_plan.kind) {
        case Kind::For:
            m_voidJob = m_plan.blockForm
                            ? parallelForAsync(m_plan.begin, end(), blockBody(), options)
                            : parallelForAsync(m_plan.begin, end(), indexBody(), options);
            break;
        case Kind::Reduce:
            // Constructed in place, from the handle the call returns.
            if (m_plan.blockForm)
                m_reduceJob.emplace(parallelReduceAsync(m_plan.begin, end(), Run{}, blockPartial(),
                                                        combined, options));
            else
                m_reduceJob.emplace(parallelReduceAsync(m_plan.begin, end(), Run{}, indexPartial(),
                                                        combined, options));
            break;
        case Kind::Invoke:
            invokeWith([this, &options](auto&&... functions) {
                if (m_plan.invokeOptions)
                    m_voidJob = parallelInvokeAsync(functions..., options);
                else
                    m_voidJob = m_plan.pool ? parallelInvokeAsync(*m_plan.pool, functions...)
                                            : parallelInvokeAsync(functions...);
            });
            break;
        }
    }

    void cancel()
    {
        m_canceled = true;
        if (m_plan.cancelByToken) {
            m_token.cancel();
            return;
        }
        m_voidJob.cancel();
        if (m_reduceJob)
            m_reduceJob->cancel();
    }

    // Waits for the job started by start() and checks it: everything done
    // and the right result, or the tree's exception with its type, or, if
    // the job was cancelled, each index at most once and a cancellation or
    // the tree's exception.
    void finish()
    {
        const bool throws = treeThrows(m_context, m_seed, m_depth, m_failure);
        m_context.asyncJobs.fetch_add(1, std::memory_order_relaxed);
        if (m_canceled)
            m_context.canceledJobs.fetch_add(1, std::memory_order_relaxed);
        if (throws)
            m_context.throwingTrees.fetch_add(1, std::memory_order_relaxed);
        Run run;
        const Outcome outcome = outcomeOfCall([&] {
            if (m_plan.kind == Kind::Reduce)
                run = m_reduceJob->result();
            else
                m_voidJob.result();
        });
        const int workers = m_plan.kind == Kind::Reduce ? m_reduceJob->statistics().workers
                                                        : m_voidJob.statistics().workers;
        if (!(m_plan.kind == Kind::Reduce ? m_reduceJob->isFinished() : m_voidJob.isFinished()))
            fail("result() returned before the job finished");
        checkWorkers(workers, 0);
        // A cancel that came once the job had finished changes nothing: the
        // job then returns, with everything done, as if never cancelled.
        if (m_canceled && !(outcome == Outcome::Returned && !throws)) {
            const bool expected =
                outcome == Outcome::Canceled || (throws && outcome == outcomeOf(m_failure));
            if (!expected)
                fail(std::string("a cancelled job ended with ") + nameOf(outcome));
            checkNoneTwice();
            return;
        }
        if (throws) {
            if (outcome != outcomeOf(m_failure))
                fail(std::string("expected ") + nameOf(m_failure) + ", got " + nameOf(outcome));
            checkNoneTwice();
            return;
        }
        if (outcome != Outcome::Returned) {
            fail(std::string("a job that was not to fail ended with ") + nameOf(outcome));
            return;
        }
        if (m_plan.kind == Kind::Reduce)
            checkRun(run);
        checkAllDone();
    }

private:
    std::int64_t end() const noexcept { return m_plan.begin + m_plan.count; }

    ParallelOptions optionsFor(ParallelLoopStatistics* statistics)
    {
        ParallelOptions options;
        options.pool = m_plan.pool;
        options.reproducible = m_plan.reproducible;
        options.cancellation = m_token;
        if (m_plan.useHistory)
            options.history = &m_context.history;
        if (m_plan.wantStatistics)
            options.statistics = statistics;
        return options;
    }

    template <class Body>
    void callFor(Body&& body, ParallelOptions options)
    {
        if (m_plan.poolArgument) {
            TrelmThreadPool& pool = *options.pool;
            options.pool = nullptr;
            parallelFor(pool, m_plan.begin, end(), body, options);
        } else {
            parallelFor(m_plan.begin, end(), body, options);
        }
    }

    template <class Partial>
    Run callReduce(Partial&& partial, ParallelOptions options)
    {
        if (m_plan.poolArgument) {
            TrelmThreadPool& pool = *options.pool;
            options.pool = nullptr;
            return parallelReduce(pool, m_plan.begin, end(), Run{}, partial, combined, options);
        }
        return parallelReduce(m_plan.begin, end(), Run{}, partial, combined, options);
    }

    // The work of offset `at`: counted, its value computed or its child
    // run, and the throw if the plan puts one here.
    std::uint64_t visit(std::int64_t at)
    {
        if (at < 0 || at >= m_plan.count) {
            fail("offset " + std::to_string(at) + " outside the range");
            return 0;
        }
        m_visits[std::size_t(at)].fetch_add(1, std::memory_order_relaxed);
        const std::uint64_t value =
            m_plan.hasChild(at) ? runNode(m_context, childSeed(m_seed, at), m_depth + 1, m_failure)
                                : indexValue(m_seed, at, m_plan.rounds);
        m_values[std::size_t(at)] = value;
        if (m_plan.throws && at == m_plan.throwAt)
            throwFailure(m_failure);
        return value;
    }

    std::uint64_t expectedValue(std::int64_t at) const noexcept
    {
        return m_plan.hasChild(at) ? tagOf(childSeed(m_seed, at))
                                   : indexValue(m_seed, at, m_plan.rounds);
    }

    // Calls `call` with the plan's functions, 2 to 4 of them.
    template <class Call>
    void invokeWith(Call&& call)
    {
        const auto function = [this](std::int64_t at) { return [this, at] { visit(at); }; };
        switch (m_plan.count) {
        case 2: call(function(0), function(1)); break;
        case 3: call(function(0), function(1), function(2)); break;
        default: call(function(0), function(1), function(2), function(3)); break;
        }
    }

    void checkRun(const Run& run)
    {
        std::uint64_t sum = 0;
        for (std::int64_t at = 0; at < m_plan.count; ++at)
            sum += expectedValue(at);
        if (run.broken)
            fail("the reduction combined out of index order");
        else if (m_plan.count == 0 && !run.empty)
            fail("an empty reduction did not give the identity");
        else if (m_plan.count > 0 && (run.empty || run.first != 0 || run.last != m_plan.count))
            fail("the reduction covered [" + std::to_string(run.first) + ", "
                 + std::to_string(run.last) + ") of " + std::to_string(m_plan.count));
        else if (run.sum != sum)
            fail("the reduction's sum is wrong");
    }

    void checkAllDone()
    {
        for (std::int64_t at = 0; at < m_plan.count; ++at) {
            const int visits = m_visits[std::size_t(at)].load(std::memory_order_relaxed);
            if (visits != 1) {
                fail("offset " + std::to_string(at) + " of " + std::to_string(m_plan.count)
                     + " ran " + std::to_string(visits) + " times");
                return;
            }
            if (m_values[std::size_t(at)] != expectedValue(at)) {
                fail("offset " + std::to_string(at) + " has the wrong value");
                return;
            }
        }
    }

    void checkNoneTwice()
    {
        for (std::int64_t at = 0; at < m_plan.count; ++at) {
            const int visits = m_visits[std::size_t(at)].load(std::memory_order_relaxed);
            if (visits > 1) {
                fail("offset " + std::to_string(at) + " ran " + std::to_string(visits) + " times");
                return;
            }
        }
    }

    // A job on a pool of N threads runs on at most N threads, the caller
    // included.
    void checkWorkers(int workers, int atLeast)
    {
        TrelmThreadPool* pool = m_plan.pool ? m_plan.pool : TrelmThreadPool::globalInstance();
        const int most = pool ? pool->maxThreadCount() : 1;
        if (workers < atLeast || workers > most)
            fail("the statistics count " + std::to_string(workers) + " workers on a pool of "
                 + std::to_string(most));
    }

    void fail(const std::string& what) { m_context.failures.add(m_seed, m_depth, what); }

    Context& m_context;
    const std::uint64_t m_seed;
    const int m_depth;
    const Failure m_failure;
    const Plan m_plan;
    std::vector<std::atomic<int>> m_visits;
    std::vector<std::uint64_t> m_values;
    bool m_canceled = false;
    // Every job of the node carries it; cancel() uses it for the plans that
    // say so.
    CancellationToken m_token;
    // Last, so that they are destroyed first: their jobs use the members
    // above until they finish.
    ParallelHandle<void> m_voidJob;
    std::optional<ParallelHandle<Run>> m_reduceJob;
};

std::uint64_t runNode(Context& context, std::uint64_t seed, int depth, Failure failure)
{
    Node node(context, seed, depth, failure);
    return node.runBlocking();
}

// ---- the external threads ----------------------------------------------------------

// What each external thread is doing, for the watchdog's report.
struct alignas(64) Progress
{
    std::atomic<std::uint64_t> tree{0};
    std::atomic<int> done{0};
};

Failure drawFailure(Random& random)
{
    if (!random.chance(12))
        return Failure::None;
    switch (random.below(4)) {
    case 0: return Failure::OutOfRange;
    case 1: return Failure::Domain;
    case 2: return Failure::Own;
    default: return Failure::Int;
    }
}

void checkBlockingTree(Context& context, std::uint64_t seed, Failure failure)
{
    const bool throws = treeThrows(context, seed, 1, failure);
    if (throws)
        context.throwingTrees.fetch_add(1, std::memory_order_relaxed);
    std::uint64_t tag = 0;
    const Outcome outcome = outcomeOfCall([&] { tag = runNode(context, seed, 1, failure); });
    const Outcome expected = throws ? outcomeOf(failure) : Outcome::Returned;
    if (outcome != expected)
        context.failures.add(seed, 1,
                             std::string("a blocking tree that was to end with ") + nameOf(expected)
                                 + " ended with " + nameOf(outcome));
    else if (outcome == Outcome::Returned && tag != tagOf(seed))
        context.failures.add(seed, 1, "a blocking tree returned the wrong value");
}

// One external thread: trees one after another, either a blocking one, or
// a few asynchronous ones at once, some cancelled, with a blocking tree run
// while they are under way.
void externalThread(Context& context, std::uint64_t seed, int trees, Progress& progress)
{
    Random random(seed);
    for (int tree = 0; tree < trees; ++tree) {
        if (random.chance(65)) {
            const std::uint64_t root = random.next();
            progress.tree.store(root, std::memory_order_relaxed);
            checkBlockingTree(context, root, drawFailure(random));
        } else {
            std::vector<std::unique_ptr<Node>> jobs;
            const int count = random.between(1, 3);
            for (int j = 0; j < count; ++j) {
                const std::uint64_t root = random.next();
                progress.tree.store(root, std::memory_order_relaxed);
                jobs.push_back(std::make_unique<Node>(context, root, 1, drawFailure(random)));
                jobs.back()->start();
                if (random.chance(15))
                    jobs.back()->cancel(); // most likely still queued or starting
            }
            if (random.chance(50)) {
                const std::uint64_t root = random.next();
                progress.tree.store(root, std::memory_order_relaxed);
                checkBlockingTree(context, root, drawFailure(random));
            }
            for (auto& job : jobs) {
                if (random.chance(15))
                    job->cancel(); // most likely under way or finished
            }
            for (auto& job : jobs)
                job->finish();
        }
        progress.done.fetch_add(1, std::memory_order_relaxed);
    }
}

// Aborts with a report when no external thread has finished a tree for a
// long time: far beyond any honest run, even under a sanitizer, and well
// within the ctest timeout, so that a hang names the trees it hangs in.
class Watchdog
{
public:
    Watchdog(const std::vector<Progress>& progress, std::uint64_t seed, const char* name)
        : m_thread([this, &progress, seed, name] { watch(progress, seed, name); })
    {
    }
    ~Watchdog()
    {
        {
            std::lock_guard lock(m_mutex);
            m_stop = true;
        }
        m_changed.notify_all();
        m_thread.join();
    }

private:
    void watch(const std::vector<Progress>& progress, std::uint64_t seed, const char* name)
    {
        constexpr auto Stall = std::chrono::seconds(90);
        int lastDone = -1;
        auto lastChange = std::chrono::steady_clock::now();
        std::unique_lock lock(m_mutex);
        while (
            !m_changed.wait_for(lock, std::chrono::milliseconds(200), [this] { return m_stop; })) {
            int done = 0;
            for (const Progress& p : progress)
                done += p.done.load(std::memory_order_relaxed);
            const auto now = std::chrono::steady_clock::now();
            if (done != lastDone) {
                lastDone = done;
                lastChange = now;
            } else if (now - lastChange > Stall) {
                std::fprintf(stderr, "FATAL: %s, seed 0x%llx: no tree finished for %lld s\n", name,
                             static_cast<unsigned long long>(seed),
                             static_cast<long long>(Stall.count()));
                for (std::size_t t = 0; t < progress.size(); ++t)
                    std::fprintf(stderr, "  thread %zu: %d trees done, last tree 0x%llx\n", t,
                                 progress[t].done.load(),
                                 static_cast<unsigned long long>(progress[t].tree.load()));
                std::fflush(stderr);
                std::abort();
            }
        }
    }

    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_stop = false;
    std::thread m_thread;
};

struct StressCase
{
    const char* name;
    // Pool sizes; 0 is the default pool. The nodes of a tree pick among
    // them, so with several a loop nests into a loop on another pool.
    std::vector<int> pools;
};

void PrintTo(const StressCase& c, std::ostream* out)
{
    *out << c.name << " {pools";
    const char* separator = " ";
    for (const int threads : c.pools) {
        *out << separator;
        separator = ", ";
        if (threads > 0)
            *out << threads;
        else
            *out << "default";
    }
    *out << "}";
}

class ComposeStress : public ::testing::TestWithParam<StressCase>
{
};

TEST_P(ComposeStress, RandomNestedMixesGiveEveryResult)
{
    const StressCase& c = GetParam();
    const std::uint64_t seed = baseSeed() ^ mix(std::hash<std::string>{}(c.name));
    char seedText[64];
    std::snprintf(seedText, sizeof seedText, "seed 0x%llx", static_cast<unsigned long long>(seed));
    SCOPED_TRACE(std::string(seedText) + " (TRELM_STRESS_SEED replaces the base)");

    std::vector<std::unique_ptr<TrelmThreadPool>> pools;
    Context context;
    for (int size : c.pools) {
        if (size == 0) {
            ASSERT_NE(TrelmThreadPool::globalInstance(), nullptr);
            context.pools.push_back(nullptr);
        } else {
            pools.push_back(std::make_unique<TrelmThreadPool>(size));
            context.pools.push_back(pools.back().get());
        }
    }

    std::vector<Progress> progress(ExternalThreads);
    {
        Watchdog watchdog(progress, seed, c.name);
        std::vector<std::thread> threads;
        for (int t = 0; t < ExternalThreads; ++t) {
            threads.emplace_back([&, t] {
                externalThread(context, mix(seed + std::uint64_t(t)), treesPerThread(),
                               progress[std::size_t(t)]);
            });
        }
        for (std::thread& thread : threads)
            thread.join();
    }
    for (const Progress& p : progress)
        EXPECT_EQ(p.done.load(), treesPerThread());
    EXPECT_EQ(context.failures.count(), 0) << context.failures.report();
    std::printf("%ld nodes (%ld at depth %d), %d asynchronous jobs (%d cancelled), %d trees"
                " that throw\n",
                context.nodes.load(), context.deepestNodes.load(), MaxDepth,
                context.asyncJobs.load(), context.canceledJobs.load(),
                context.throwingTrees.load());
    EXPECT_GT(context.deepestNodes.load(), 0);
    EXPECT_GT(context.canceledJobs.load(), 0);
    EXPECT_GT(context.throwingTrees.load(), 0);
}

INSTANTIATE_TEST_SUITE_P(Pools, ComposeStress,
                         ::testing::Values(StressCase{"OneThread", {1}},
                                           StressCase{"TwoThreads", {2}},
                                           StressCase{"SixThreads", {6}},
                                           StressCase{"MixedPools", {1, 2, 6, 0}}),
                         TrelmTest::ByName());

} // namespace
