// A seeded random stress of the algorithms composed with each other. Eight
// threads of the test's own, outside every pool, each run random trees of
// parallelFor, parallelReduce and parallelInvoke, and of the container
// algorithms (parallelForEach over a vector, a list or a map,
// parallelTransform, parallelFilter, parallelTransformReduce, the scans, the
// sorts and TaskGroup), on shared pools: blocking calls nested up to four
// deep, each kind inside each other (a scan or a sort only as a leaf, since
// their operations run a varying number of times), asynchronous ones at the
// top (whose waits must stay off pool threads), random sizes down to empty
// ranges, both body forms, exceptions of several types thrown deep inside a
// tree, cancels of asynchronous jobs at random moments, and blocking calls
// that cancel themselves from inside, through their token or the group's
// cancel().
//
// Every node checks its own work: each index visited once, each function
// run once, a reduction combined in index order to the right sum, and the
// result of a container algorithm equal to the serial std:: one. A tree is
// a pure function of its seed, so the result a node must return, and
// whether the tree is to throw, are known without running it; only the
// schedule varies from run to run. A hang is caught by a watchdog that
// prints what every thread was running, and else by the ctest timeout.
//
// The test's own thread forks children at seeded moments: twice while the
// trees run, then with the pools idle, then with their threads busy in a
// loop; under AddressSanitizer only the last two, and under ThreadSanitizer
// only the idle one (their runtimes are not fork-safe while other threads
// work). A child checks that its pools start without threads, runs every
// algorithm on every pool against the serial std:: results, and a few random
// trees (not under ThreadSanitizer, which does not support threads made
// after such a fork), then ends by std::exit(), by std::exit() with
// asynchronous loops still running, or by returning from main() through the
// test (the main() below); the parent expects status 0, and an alarm in the
// child turns a hang into a failure that names the child's seed.
//
// TRELM_STRESS_SEED=<number> replaces the fixed seed, to look further or to
// replay a failure; every failure message names the seed of its tree.
#include <concurrent/algorithms>
#include <concurrent/foreach>
#include <concurrent/scan>
#include <concurrent/sort>
#include <concurrent/taskgroup>
#include <concurrent/transform>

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
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <numeric>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <csignal>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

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

#if defined(TRELM_STRESS_TSAN)
constexpr bool ThreadSanitizer = true;
#else
constexpr bool ThreadSanitizer = false;
#endif
#if defined(TRELM_STRESS_ASAN)
constexpr bool AddressSanitizer = true;
#else
constexpr bool AddressSanitizer = false;
#endif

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

enum class Kind {
    For,
    Reduce,
    Invoke,
    ForEach,
    Transform,
    Filter,
    TransformReduce,
    Scan,
    Sort,
    Group
};
constexpr int KindCount = 10;

const char* nameOf(Kind kind)
{
    switch (kind) {
    case Kind::For: return "parallelFor";
    case Kind::Reduce: return "parallelReduce";
    case Kind::Invoke: return "parallelInvoke";
    case Kind::ForEach: return "parallelForEach";
    case Kind::Transform: return "parallelTransform";
    case Kind::Filter: return "parallelFilter";
    case Kind::TransformReduce: return "parallelTransformReduce";
    case Kind::Scan: return "a scan";
    case Kind::Sort: return "a sort";
    case Kind::Group: return "TaskGroup";
    }
    return "?";
}

// The algorithms over integer ranges, and those over containers.
bool isContainerKind(Kind kind) noexcept
{
    return kind != Kind::For && kind != Kind::Reduce && kind != Kind::Invoke;
}

// What the container algorithms run over: random access, bidirectional
// (a list), and a map, whose elements are pairs.
enum class Container { Vector, List, Map };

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
    std::array<std::atomic<long>, KindCount> kindNodes{};
    // Nodes of the container algorithms inside one of the integer ranges,
    // and the other way round.
    std::atomic<long> newInOld{0};
    std::atomic<long> oldInNew{0};
    // Blocking nodes that cancel their own job, through its token or, for a
    // task group, through cancel(); and those among them that the cancel
    // stopped before the end.
    std::atomic<long> selfCancels{0};
    std::atomic<long> stoppedBySelfCancel{0};
};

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
    // A blocking node that cancels its own job when offset `cancelAt` runs:
    // it then returns normally whether or not the cancel stopped the job, so
    // its subtree is never to throw.
    bool selfCancel = false;
    std::int64_t cancelAt = 0;
    // The container algorithms.
    Container container = Container::Vector;
    bool iteratorForm = false; // first and last, not the container
    bool twoInputs = false;    // the transform of two inputs
    bool exclusiveScan = false;
    bool inPlace = false; // a scan whose output is its input
    bool stableSort = false;
    bool descending = false;      // a sort by a comparison other than std::less
    std::uint64_t keyModulus = 0; // a sort's keys below it (0: any key), for equal keys
    bool recursiveSpawn = false;  // a task group whose tasks spawn the others

    bool hasChild(std::int64_t at) const noexcept
    {
        return std::find(children.begin(), children.begin() + childCount, at)
               != children.begin() + childCount;
    }
};

// Makes `plan` one of the container algorithms: their sizes, their children
// (none for a scan or a sort, whose operation runs a varying number of
// times), their options and their throw.
void drawContainerPlan(Random& random, Plan& plan, int depth, Failure failure)
{
    const int kind = random.below(100);
    plan.kind = kind < 18   ? Kind::ForEach
                : kind < 32 ? Kind::Transform
                : kind < 44 ? Kind::Filter
                : kind < 60 ? Kind::TransformReduce
                : kind < 72 ? Kind::Scan
                : kind < 84 ? Kind::Sort
                            : Kind::Group;
    plan.begin = 0;
    plan.childCount = 0;
    plan.throws = false;
    plan.reproducible = false;
    plan.invokeOptions = false;
    plan.wantStatistics = false;
    plan.blockForm = false;
    const bool deeper = depth < MaxDepth;
    if (plan.kind == Kind::Scan || plan.kind == Kind::Sort) {
        // Big enough now and then for the parallel paths (a scan of numbers
        // from 16384 elements on, a sort from 8192).
        const int size = random.below(100);
        plan.count = size < 5    ? 0
                     : size < 30 ? random.between(1, 64)
                     : size < 70 ? random.between(65, 5000)
                                 : random.between(16'384, 40'000);
    } else if (plan.kind == Kind::Group) {
        plan.count = random.between(1, 48);
        plan.rounds = random.between(1, 400);
        plan.recursiveSpawn = random.chance(60);
    } else {
        const int size = random.below(100);
        plan.count = size < 5              ? 0
                     : size < 35           ? random.between(1, 8)
                     : size < 80           ? random.between(9, 400)
                     : size < 97 || deeper ? random.between(401, 3000)
                                           : random.between(10'000, 30'000);
        plan.rounds = plan.count > 3000 ? random.between(1, 4) : random.between(1, 64);
    }
    if (deeper && plan.count > 0 && plan.kind != Kind::Scan && plan.kind != Kind::Sort) {
        plan.childCount = int(std::min<std::int64_t>(random.between(0, 3), plan.count));
        for (int c = 0; c < plan.childCount; ++c)
            plan.children[std::size_t(c)] = std::int64_t(c) * plan.count / plan.childCount;
    }
    plan.container = Container(random.below(plan.kind == Kind::Filter ? 2 : 3));
    plan.iteratorForm = random.chance(50);
    plan.twoInputs = plan.kind == Kind::Transform && random.chance(50);
    plan.exclusiveScan = random.chance(50);
    plan.inPlace = random.chance(40);
    plan.stableSort = random.chance(50);
    plan.descending = random.chance(30);
    const int keys = random.below(3);
    plan.keyModulus = keys == 0 ? 4 : keys == 1 ? 1000 : 0;
    plan.reproducible = plan.kind == Kind::TransformReduce && random.chance(25);
    // A scan's operation and a sort's comparison see every element only
    // when there are two; an exclusive scan may leave its last one unread.
    const std::int64_t throwRange =
        plan.kind == Kind::Scan && plan.exclusiveScan ? plan.count - 1 : plan.count;
    const bool throwable =
        (plan.kind == Kind::Scan || plan.kind == Kind::Sort) ? plan.count >= 2 : plan.count > 0;
    if (failure != Failure::None && throwable && random.chance(30)) {
        plan.throws = true;
        plan.throwAt = std::int64_t(random.next() % std::uint64_t(throwRange));
    }
}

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
    if (random.chance(50))
        drawContainerPlan(random, plan, depth, failure);
    if (!plan.throws && plan.count >= 2 && (plan.kind != Kind::Invoke || plan.invokeOptions)
        && random.chance(10)) {
        plan.selfCancel = true;
        plan.cancelAt = std::int64_t(random.next() % std::uint64_t(plan.count));
    }
    return plan;
}

// The failure a node's children get: none below a node that cancels itself.
Failure childFailure(const Plan& plan, Failure failure) noexcept
{
    return plan.selfCancel ? Failure::None : failure;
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
        if (treeThrows(context, childSeed(seed, at), depth + 1, childFailure(plan, failure)))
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

std::uint64_t runNode(Context& context, std::uint64_t seed, int depth, Failure failure,
                      Kind parent);

bool sameRun(const Run& a, const Run& b) noexcept
{
    if (a.broken || b.broken)
        return a.broken == b.broken;
    if (a.empty || b.empty)
        return a.empty == b.empty;
    return a.sum == b.sum && a.first == b.first && a.last == b.last;
}

// An element of the containers: its offset, and the value its visit gave.
struct Item
{
    std::int64_t at = 0;
    std::uint64_t value = 0;
};

Item& itemOf(Item& item) noexcept
{
    return item;
}
const Item& itemOf(const Item& item) noexcept
{
    return item;
}
Item& itemOf(std::pair<const std::int64_t, Item>& entry) noexcept
{
    return entry.second;
}
const Item& itemOf(const std::pair<const std::int64_t, Item>& entry) noexcept
{
    return entry.second;
}

// An element to sort: a key, often equal to others, and where it came from.
struct Key
{
    std::uint64_t key = 0;
    std::int64_t at = 0;
    bool operator==(const Key&) const = default;
};

// Whether a filter keeps the element of this value.
bool kept(std::uint64_t value) noexcept
{
    return (value & 1U) != 0;
}

// What the two-input transform combines with each element.
std::uint64_t saltOf(std::int64_t at) noexcept
{
    return mix(std::uint64_t(at) ^ 0x5a17ULL);
}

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
    auto elementBody()
    {
        return [this](auto& element) {
            Item& item = itemOf(element);
            item.value = visit(item.at);
        };
    }
    auto elementTransform()
    {
        return [this](const auto& element) { return visit(itemOf(element).at); };
    }
    auto elementTransform2()
    {
        return [this](const auto& element, std::uint64_t salt) {
            return visit(itemOf(element).at) ^ salt;
        };
    }
    auto elementPredicate()
    {
        return [this](const auto& element) { return kept(visit(itemOf(element).at)); };
    }
    auto elementPartial()
    {
        return [this](const auto& element) {
            const std::int64_t at = itemOf(element).at;
            return Run{visit(at), at, at + 1, false, false};
        };
    }
    // A scan's operation: the reduction's combine, which throws or cancels
    // when it meets the offset the plan names.
    auto scanOperation()
    {
        return [this](const Run& a, const Run& b) {
            touchedByOperation(a);
            touchedByOperation(b);
            return combined(a, b);
        };
    }
    auto sortComparison()
    {
        return [this](const Key& a, const Key& b) {
            touchedByOperation(a.at);
            touchedByOperation(b.at);
            return m_plan.descending ? b.key < a.key : a.key < b.key;
        };
    }

public:
    Node(Context& context, std::uint64_t seed, int depth, Failure failure, Kind parent)
        : m_context(context), m_seed(seed), m_depth(depth), m_failure(failure),
          m_plan(planOf(context, seed, depth, failure)), m_visits(std::size_t(m_plan.count)),
          m_values(std::size_t(m_plan.count), 0)
    {
        context.nodes.fetch_add(1, std::memory_order_relaxed);
        if (depth == MaxDepth)
            context.deepestNodes.fetch_add(1, std::memory_order_relaxed);
        context.kindNodes[std::size_t(m_plan.kind)].fetch_add(1, std::memory_order_relaxed);
        if (depth > 1 && isContainerKind(m_plan.kind) != isContainerKind(parent))
            (isContainerKind(parent) ? context.oldInNew : context.newInOld)
                .fetch_add(1, std::memory_order_relaxed);
        fillContainers();
    }

    // The blocking form: returns the node's tag once its checks have run,
    // or lets the exception of its tree through.
    std::uint64_t runBlocking()
    {
        ParallelLoopStatistics statistics;
        const ParallelOptions options = optionsFor(&statistics);
        if (m_plan.selfCancel) {
            m_context.selfCancels.fetch_add(1, std::memory_order_relaxed);
            const Outcome outcome = outcomeOfCall([&] { callBlocking(options); });
            if (outcome == Outcome::Canceled) {
                m_context.stoppedBySelfCancel.fetch_add(1, std::memory_order_relaxed);
                checkPartial();
                return tagOf(m_seed);
            }
            if (outcome != Outcome::Returned) {
                fail(std::string("a job that cancelled itself ended with ") + nameOf(outcome));
                return tagOf(m_seed);
            }
            // A cancelled group returns from wait() as if it had finished.
            if (m_plan.kind == Kind::Group) {
                checkPartial();
                return tagOf(m_seed);
            }
        } else {
            try {
                callBlocking(options);
            } catch (...) {
                checkPartial();
                throw;
            }
        }
        checkResult();
        if (m_plan.wantStatistics && !isContainerKind(m_plan.kind)
            && (m_plan.kind != Kind::Invoke || m_plan.invokeOptions))
            checkWorkers(statistics.workers, m_plan.count > 0 ? 1 : 0);
        return tagOf(m_seed);
    }

    // The asynchronous form: starts the job and returns at once.
    void start()
    {
        m_async = true;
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
        case Kind::ForEach:
            withContainer([&](auto& container) {
                m_voidJob = parallelForEachAsync(container, elementBody(), options);
            });
            break;
        case Kind::Filter:
            withContainer([&](auto& container) {
                if constexpr (std::is_same_v<std::ranges::range_value_t<decltype(container)>, Item>)
                    m_filterJob.emplace(
                        parallelFilterAsync(container, elementPredicate(), options));
            });
            break;
        case Kind::TransformReduce:
            withContainer([&](auto& container) {
                m_reduceJob.emplace(parallelTransformReduceAsync(container.begin(), container.end(),
                                                                 Run{}, elementPartial(), combined,
                                                                 options));
            });
            break;
        case Kind::Sort:
            m_voidJob = m_plan.stableSort ? parallelStableSortAsync(m_keys.begin(), m_keys.end(),
                                                                    sortComparison(), options)
                                          : parallelSortAsync(m_keys.begin(), m_keys.end(),
                                                              sortComparison(), options);
            break;
        case Kind::Transform:
        case Kind::Scan:
        case Kind::Group:
            // No asynchronous form: the blocking one inside an asynchronous
            // invocation, which carries the same token.
            m_voidJob = parallelInvokeAsync([this, options] { callBlocking(options); }, options);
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
        if (m_filterJob)
            m_filterJob->cancel();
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
        const Outcome outcome = outcomeOfCall([&] {
            if (m_reduceJob)
                m_run = m_reduceJob->result();
            else if (m_filterJob)
                m_filtered = m_filterJob->result();
            else
                m_voidJob.result();
        });
        const int workers = m_reduceJob   ? m_reduceJob->statistics().workers
                            : m_filterJob ? m_filterJob->statistics().workers
                                          : m_voidJob.statistics().workers;
        const bool finished = m_reduceJob   ? m_reduceJob->isFinished()
                              : m_filterJob ? m_filterJob->isFinished()
                                            : m_voidJob.isFinished();
        if (!finished)
            fail("result() returned before the job finished");
        checkWorkers(workers, 0);
        // A cancel that came once the job had finished changes nothing: the
        // job then returns, with everything done, as if never cancelled.
        if (m_canceled && !(outcome == Outcome::Returned && !throws)) {
            const bool expected =
                outcome == Outcome::Canceled || (throws && outcome == outcomeOf(m_failure));
            if (!expected)
                fail(std::string("a cancelled job ended with ") + nameOf(outcome));
            checkPartial();
            return;
        }
        if (throws) {
            if (outcome != outcomeOf(m_failure))
                fail(std::string("expected ") + nameOf(m_failure) + ", got " + nameOf(outcome));
            checkPartial();
            return;
        }
        if (outcome != Outcome::Returned) {
            fail(std::string("a job that was not to fail ended with ") + nameOf(outcome));
            return;
        }
        checkResult();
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

    // The inputs of the container algorithms, by offset.
    void fillContainers()
    {
        const auto n = std::size_t(m_plan.count);
        switch (m_plan.kind) {
        case Kind::ForEach:
        case Kind::Transform:
        case Kind::Filter:
        case Kind::TransformReduce:
            for (std::int64_t at = 0; at < m_plan.count; ++at) {
                switch (m_plan.container) {
                case Container::Vector: m_vector.push_back(Item{at, 0}); break;
                case Container::List: m_list.push_back(Item{at, 0}); break;
                case Container::Map: m_map.emplace(at, Item{at, 0}); break;
                }
            }
            if (m_plan.kind == Kind::Transform) {
                m_out.assign(n, 0);
                for (std::int64_t at = 0; at < m_plan.count; ++at)
                    m_salts.push_back(saltOf(at));
            }
            break;
        case Kind::Scan:
            m_scanIn = scanInput();
            m_scanOut.assign(m_plan.inPlace ? 0 : n, Run{});
            break;
        case Kind::Sort: m_keys = sortInput(); break;
        default: break;
        }
    }

    std::vector<Run> scanInput() const
    {
        std::vector<Run> input;
        for (std::int64_t at = 0; at < m_plan.count; ++at)
            input.push_back(Run{indexValue(m_seed, at, 1), at, at + 1, false, false});
        return input;
    }

    std::vector<Key> sortInput() const
    {
        std::vector<Key> input;
        for (std::int64_t at = 0; at < m_plan.count; ++at) {
            const std::uint64_t key = indexValue(m_seed, at, 1);
            input.push_back(Key{m_plan.keyModulus ? key % m_plan.keyModulus : key, at});
        }
        return input;
    }

    template <class Call>
    void withContainer(Call&& call)
    {
        switch (m_plan.container) {
        case Container::Vector: call(m_vector); return;
        case Container::List: call(m_list); return;
        case Container::Map: call(m_map); return;
        }
    }

    // The blocking call of the plan, with its results kept for the checks.
    void callBlocking(ParallelOptions options)
    {
        switch (m_plan.kind) {
        case Kind::For:
            if (m_plan.blockForm)
                callFor(blockBody(), options);
            else
                callFor(indexBody(), options);
            break;
        case Kind::Reduce:
            m_run = m_plan.blockForm ? callReduce(blockPartial(), options)
                                     : callReduce(indexPartial(), options);
            break;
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
        case Kind::ForEach:
            withContainer([&](auto& container) {
                if (m_plan.poolArgument) {
                    TrelmThreadPool& pool = *options.pool;
                    options.pool = nullptr;
                    parallelForEach(pool, container, elementBody(), options);
                } else if (m_plan.iteratorForm) {
                    parallelForEach(container.begin(), container.end(), elementBody(), options);
                } else {
                    parallelForEach(container, elementBody(), options);
                }
            });
            break;
        case Kind::Transform:
            withContainer([&](auto& container) {
                const auto last =
                    m_plan.twoInputs
                        ? parallelTransform(container.begin(), container.end(), m_salts.begin(),
                                            m_out.begin(), elementTransform2(), options)
                        : parallelTransform(container.begin(), container.end(), m_out.begin(),
                                            elementTransform(), options);
                if (last != m_out.end())
                    fail("the transform returned the wrong end");
            });
            break;
        case Kind::Filter:
            withContainer([&](auto& container) {
                if constexpr (std::is_same_v<std::ranges::range_value_t<decltype(container)>,
                                             Item>) {
                    m_filtered = m_plan.iteratorForm
                                     ? parallelFilter(container.begin(), container.end(),
                                                      elementPredicate(), options)
                                     : parallelFilter(container, elementPredicate(), options);
                }
            });
            break;
        case Kind::TransformReduce:
            withContainer([&](auto& container) {
                m_run = parallelTransformReduce(container.begin(), container.end(), Run{},
                                                elementPartial(), combined, options);
            });
            break;
        case Kind::Scan: {
            auto out = m_plan.inPlace ? m_scanIn.begin() : m_scanOut.begin();
            const auto last = m_plan.exclusiveScan
                                  ? parallelExclusiveScan(m_scanIn.begin(), m_scanIn.end(), out,
                                                          Run{}, scanOperation(), options)
                                  : parallelInclusiveScan(m_scanIn.begin(), m_scanIn.end(), out,
                                                          scanOperation(), options);
            if (last != out + m_plan.count)
                fail("the scan returned the wrong end");
            break;
        }
        case Kind::Sort:
            if (m_plan.poolArgument) {
                TrelmThreadPool& pool = *options.pool;
                options.pool = nullptr;
                if (m_plan.stableSort)
                    parallelStableSort(pool, m_keys.begin(), m_keys.end(), sortComparison(),
                                       options);
                else
                    parallelSort(pool, m_keys.begin(), m_keys.end(), sortComparison(), options);
            } else if (m_plan.stableSort) {
                parallelStableSort(m_keys.begin(), m_keys.end(), sortComparison(), options);
            } else {
                parallelSort(m_keys.begin(), m_keys.end(), sortComparison(), options);
            }
            break;
        case Kind::Group: runGroup(); break;
        }
    }

    // Tasks 0 to count - 1: spawned one by one by the waiting thread, or
    // task i spawning tasks 2i + 1 and 2i + 2, before its own work.
    void runGroup()
    {
        TaskGroup group(m_plan.pool);
        m_group.store(&group, std::memory_order_release);
        struct Reset
        {
            std::atomic<TaskGroup*>& group;
            ~Reset() { group.store(nullptr, std::memory_order_release); }
        } reset{m_group};
        if (m_plan.recursiveSpawn) {
            group.run([this, &group] { groupTask(group, 0); });
        } else {
            for (std::int64_t at = 0; at < m_plan.count; ++at)
                group.run([this, at] { visit(at); });
        }
        group.wait();
    }

    void groupTask(TaskGroup& group, std::int64_t at)
    {
        for (const std::int64_t next : {2 * at + 1, 2 * at + 2}) {
            if (next < m_plan.count)
                group.run([this, &group, next] { groupTask(group, next); });
        }
        visit(at);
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

    // The cancel of a node that cancels itself: its token, or its group.
    void cancelSelf()
    {
        if (m_plan.kind == Kind::Group) {
            if (TaskGroup* group = m_group.load(std::memory_order_acquire))
                group->cancel();
        } else {
            m_token.cancel();
        }
    }

    // A scan's operation or a sort's comparison met offset `at`.
    void touchedByOperation(std::int64_t at)
    {
        if (m_plan.selfCancel && !m_async && at == m_plan.cancelAt)
            cancelSelf();
        if (m_plan.throws && at == m_plan.throwAt)
            throwFailure(m_failure);
    }
    void touchedByOperation(const Run& run)
    {
        if (!run.empty && !run.broken && run.first <= m_plan.throwAt && m_plan.throwAt < run.last
            && m_plan.throws)
            throwFailure(m_failure);
        if (!run.empty && !run.broken && run.first <= m_plan.cancelAt && m_plan.cancelAt < run.last
            && m_plan.selfCancel && !m_async)
            cancelSelf();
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
        const std::uint64_t value = m_plan.hasChild(at)
                                        ? runNode(m_context, childSeed(m_seed, at), m_depth + 1,
                                                  childFailure(m_plan, m_failure), m_plan.kind)
                                        : indexValue(m_seed, at, m_plan.rounds);
        m_values[std::size_t(at)] = value;
        if (m_plan.selfCancel && !m_async && at == m_plan.cancelAt)
            cancelSelf();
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

    // The checks of a job that returned: its result against the serial
    // std:: computation of the same input.
    void checkResult()
    {
        switch (m_plan.kind) {
        case Kind::Scan: checkScan(); return;
        case Kind::Sort: checkSort(); return;
        case Kind::Reduce:
        case Kind::TransformReduce: checkRun(m_run); break;
        case Kind::ForEach:
            withContainer([&](auto& container) {
                for (const auto& element : container) {
                    const Item& item = itemOf(element);
                    if (item.value != expectedValue(item.at)) {
                        fail("element " + std::to_string(item.at) + " has the wrong value");
                        return;
                    }
                }
            });
            break;
        case Kind::Transform:
            for (std::int64_t at = 0; at < m_plan.count; ++at) {
                const std::uint64_t salt = m_plan.twoInputs ? saltOf(at) : 0;
                if (m_out[std::size_t(at)] != (expectedValue(at) ^ salt)) {
                    fail("output " + std::to_string(at) + " of the transform is wrong");
                    break;
                }
            }
            break;
        case Kind::Filter: {
            std::vector<std::int64_t> all(std::size_t(m_plan.count));
            std::iota(all.begin(), all.end(), std::int64_t(0));
            std::vector<std::int64_t> expected;
            std::copy_if(all.begin(), all.end(), std::back_inserter(expected),
                         [this](std::int64_t at) { return kept(expectedValue(at)); });
            std::vector<std::int64_t> got;
            for (const Item& item : m_filtered)
                got.push_back(item.at);
            if (got != expected)
                fail("the filter kept " + std::to_string(got.size()) + " elements, not the "
                     + std::to_string(expected.size()) + " of std::copy_if, in their order");
            break;
        }
        default: break;
        }
        checkAllDone();
    }

    // The checks of a job that threw or was cancelled.
    void checkPartial()
    {
        if (m_plan.kind == Kind::Sort) {
            std::vector<Key> got = m_keys;
            const auto byOrigin = [](const Key& a, const Key& b) { return a.at < b.at; };
            std::sort(got.begin(), got.end(), byOrigin);
            if (got != sortInput())
                fail("a sort that stopped lost or duplicated elements");
            return;
        }
        checkNoneTwice();
    }

    void checkScan()
    {
        const std::vector<Run> input = scanInput();
        std::vector<Run> expected(input.size());
        if (m_plan.exclusiveScan)
            std::exclusive_scan(input.begin(), input.end(), expected.begin(), Run{}, combined);
        else
            std::inclusive_scan(input.begin(), input.end(), expected.begin(), combined);
        const std::vector<Run>& got = m_plan.inPlace ? m_scanIn : m_scanOut;
        for (std::size_t i = 0; i < expected.size(); ++i) {
            if (!sameRun(got[i], expected[i])) {
                fail(std::string(m_plan.exclusiveScan ? "exclusive" : "inclusive") + " scan of "
                     + std::to_string(expected.size()) + ": output " + std::to_string(i)
                     + " differs from std::'s");
                return;
            }
        }
    }

    void checkSort()
    {
        std::vector<Key> expected = sortInput();
        const auto comparison = [this](const Key& a, const Key& b) {
            return m_plan.descending ? b.key < a.key : a.key < b.key;
        };
        std::stable_sort(expected.begin(), expected.end(), comparison);
        if (m_plan.stableSort) {
            if (m_keys != expected)
                fail("the stable sort differs from std::stable_sort");
            return;
        }
        // Equal keys in any order: the keys in std::'s order, and the same
        // elements.
        for (std::size_t i = 0; i < expected.size(); ++i) {
            if (m_keys[i].key != expected[i].key) {
                fail("the sort differs from std::sort at " + std::to_string(i));
                return;
            }
        }
        checkPartial();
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
    // included. Without a pool asked for, a call inside a job runs on that
    // job's pool, and the default pool only outside every job.
    void checkWorkers(int workers, int atLeast)
    {
        TrelmThreadPool* pool = m_plan.pool ? m_plan.pool : currentParallelPool();
        if (!pool)
            pool = TrelmThreadPool::globalInstance();
        const int most = pool ? pool->maxThreadCount() : 1;
        if (workers < atLeast || workers > most)
            fail("the statistics count " + std::to_string(workers) + " workers on a pool of "
                 + std::to_string(most));
    }

    void fail(const std::string& what)
    {
        m_context.failures.add(m_seed, m_depth, std::string(nameOf(m_plan.kind)) + ": " + what);
    }

    Context& m_context;
    const std::uint64_t m_seed;
    const int m_depth;
    const Failure m_failure;
    const Plan m_plan;
    std::vector<std::atomic<int>> m_visits;
    std::vector<std::uint64_t> m_values;
    bool m_canceled = false;
    bool m_async = false;
    Run m_run;
    // The containers and the results of the container algorithms.
    std::vector<Item> m_vector;
    std::list<Item> m_list;
    std::map<std::int64_t, Item> m_map;
    std::vector<std::uint64_t> m_salts;
    std::vector<std::uint64_t> m_out;
    std::vector<Item> m_filtered;
    std::vector<Run> m_scanIn;
    std::vector<Run> m_scanOut;
    std::vector<Key> m_keys;
    // The group of runGroup() while it runs, for a task that cancels it.
    std::atomic<TaskGroup*> m_group{nullptr};
    // Every job of the node carries it; cancel() uses it for the plans that
    // say so.
    CancellationToken m_token;
    // Last, so that they are destroyed first: their jobs use the members
    // above until they finish.
    ParallelHandle<void> m_voidJob;
    std::optional<ParallelHandle<Run>> m_reduceJob;
    std::optional<ParallelHandle<std::vector<Item>>> m_filterJob;
};

std::uint64_t runNode(Context& context, std::uint64_t seed, int depth, Failure failure, Kind parent)
{
    Node node(context, seed, depth, failure, parent);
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
    const Outcome outcome =
        outcomeOfCall([&] { tag = runNode(context, seed, 1, failure, Kind::For); });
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
                jobs.push_back(
                    std::make_unique<Node>(context, root, 1, drawFailure(random), Kind::For));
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

// ---- forks ---------------------------------------------------------------------------

// How a child made in the middle of the composition ends.
enum class ChildExit {
    Exit,                // std::exit() once its checks are done
    ExitWithJobsRunning, // std::exit() while its own asynchronous loops run
    ReturnFromMain,      // back up through the test into main(), which returns
};

const char* nameOf(ChildExit how)
{
    switch (how) {
    case ChildExit::Exit: return "std::exit()";
    case ChildExit::ExitWithJobsRunning: return "std::exit() with its loops running";
    case ChildExit::ReturnFromMain: return "a return from main()";
    }
    return "?";
}

// Set in a child that is to return from main(): the test ends there at once
// and main() returns the child's status.
struct ReturningChild
{
    bool active = false;
    int status = 0;
};

ReturningChild& returningChild()
{
    static ReturningChild child;
    return child;
}

// What a child leaves behind on purpose: its copies of the parent's threads,
// watchdog and jobs, which exist only in the parent and must be neither
// joined nor waited for, and its own jobs that std::exit() leaves running.
// Kept reachable, so that the leak check at the child's exit ignores them.
std::vector<void*>& keptByTheChild()
{
    // Never destroyed: the leak check runs after the static destructors.
    static auto* const kept = new std::vector<void*>;
    return *kept;
}

constexpr unsigned ChildAlarmSeconds = 60;

// Every algorithm once on `pool` (null: the default pool), each checked
// against the serial std:: computation; what went wrong goes to `errors`.
void everyAlgorithm(TrelmThreadPool* pool, std::vector<std::string>& errors, bool withGroups)
{
    const ParallelOptions options{.pool = pool};
    const auto check = [&errors](bool holds, const char* what) {
        if (!holds)
            errors.emplace_back(what);
    };
    constexpr std::int64_t N = 40'000;
    std::vector<std::int64_t> values(N);
    for (std::int64_t i = 0; i < N; ++i)
        values[std::size_t(i)] = std::int64_t(mix(std::uint64_t(i)) % 1000);

    std::vector<std::atomic<int>> visits(N);
    parallelFor(
        std::int64_t(0), N, [&](std::int64_t i) { ++visits[std::size_t(i)]; }, options);
    check(std::all_of(visits.begin(), visits.end(), [](const auto& v) { return v == 1; }),
          "parallelFor");
    const std::int64_t sum = parallelReduce(
        std::int64_t(0), N, std::int64_t(0), [&](std::int64_t i) { return values[std::size_t(i)]; },
        std::plus<>(), options);
    check(sum == std::accumulate(values.begin(), values.end(), std::int64_t(0)), "parallelReduce");
    std::atomic<int> calls{0};
    parallelInvoke([&] { ++calls; }, [&] { ++calls; }, [&] { ++calls; }, options);
    check(calls == 3, "parallelInvoke");

    std::list<std::int64_t> list(values.begin(), values.begin() + 5000);
    parallelForEach(
        list, [](std::int64_t& v) { v += 1; }, options);
    check(std::equal(list.begin(), list.end(), values.begin(),
                     [](std::int64_t a, std::int64_t b) { return a == b + 1; }),
          "parallelForEach over a list");
    std::vector<std::int64_t> squares(N);
    std::vector<std::int64_t> serialSquares(N);
    const auto square = [](std::int64_t v) { return v * v; };
    parallelTransform(values.begin(), values.end(), squares.begin(), square, options);
    std::transform(values.begin(), values.end(), serialSquares.begin(), square);
    check(squares == serialSquares, "parallelTransform");
    const auto even = [](std::int64_t v) { return v % 2 == 0; };
    std::vector<std::int64_t> serialEven;
    std::copy_if(values.begin(), values.end(), std::back_inserter(serialEven), even);
    check(parallelFilter(values, even, options) == serialEven, "parallelFilter");
    check(parallelTransformReduce(list.begin(), list.end(), std::int64_t(0), square, std::plus<>(),
                                  options)
              == std::transform_reduce(list.begin(), list.end(), std::int64_t(0), std::plus<>(),
                                       square),
          "parallelTransformReduce over a list");

    std::vector<std::int64_t> scanned(N);
    std::vector<std::int64_t> serialScanned(N);
    parallelInclusiveScan(values.begin(), values.end(), scanned.begin(), options);
    std::inclusive_scan(values.begin(), values.end(), serialScanned.begin());
    check(scanned == serialScanned, "parallelInclusiveScan");
    parallelExclusiveScan(values.begin(), values.end(), scanned.begin(), std::int64_t(7), options);
    std::exclusive_scan(values.begin(), values.end(), serialScanned.begin(), std::int64_t(7));
    check(scanned == serialScanned, "parallelExclusiveScan");

    if (!withGroups)
        return;
    std::vector<std::int64_t> sorted = values;
    std::vector<std::int64_t> serialSorted = values;
    parallelSort(sorted.begin(), sorted.end(), options);
    std::sort(serialSorted.begin(), serialSorted.end());
    check(sorted == serialSorted, "parallelSort");
    std::vector<std::pair<std::int64_t, std::int64_t>> records;
    for (std::int64_t i = 0; i < N; ++i)
        records.emplace_back(values[std::size_t(i)] % 16, i);
    auto serialRecords = records;
    const auto byKey = [](const auto& a, const auto& b) { return a.first < b.first; };
    parallelStableSort(records.begin(), records.end(), byKey, options);
    std::stable_sort(serialRecords.begin(), serialRecords.end(), byKey);
    check(records == serialRecords, "parallelStableSort");

    // A tree of 2^10 tasks, each spawning its two children.
    std::atomic<int> tasks{0};
    {
        TaskGroup group(pool);
        std::function<void(int)> task = [&](int depth) {
            ++tasks;
            if (depth < 9) {
                group.run([&task, depth] { task(depth + 1); });
                group.run([&task, depth] { task(depth + 1); });
            }
        };
        group.run([&task] { task(0); });
        group.wait();
    }
    check(tasks == 1023, "TaskGroup");

    auto loop = parallelForAsync(
        std::int64_t(0), N, [&](std::int64_t i) { ++visits[std::size_t(i)]; }, options);
    auto reduced = parallelReduceAsync(
        std::int64_t(0), N, std::int64_t(0), [&](std::int64_t i) { return values[std::size_t(i)]; },
        std::plus<>(), options);
    auto sortJob =
        parallelSortAsync(serialSorted.begin(), serialSorted.end(), std::greater<>(), options);
    loop.result();
    check(std::all_of(visits.begin(), visits.end(), [](const auto& v) { return v == 2; }),
          "parallelForAsync");
    check(reduced.result() == sum, "parallelReduceAsync");
    sortJob.result();
    check(std::is_sorted(serialSorted.begin(), serialSorted.end(), std::greater<>()),
          "parallelSortAsync");
}

// In a child: asynchronous loops with loops nested in them, on the default
// pool and on `pool`, that std::exit() meets still running; the exit waits
// for those on the default pool.
void startLoopsLeftRunning(TrelmThreadPool* pool)
{
    static std::atomic<long> indices{0};
    for (TrelmThreadPool* on : {static_cast<TrelmThreadPool*>(nullptr), pool}) {
        auto* job = new ParallelHandle<void>(parallelForAsync(
            0, 2000,
            [](int) {
                parallelFor(0, 200, [](int) { indices.fetch_add(1, std::memory_order_relaxed); });
            },
            ParallelOptions{.pool = on}));
        keptByTheChild().push_back(job);
    }
}

// The child's work: its pools, which start without threads, run every
// algorithm and a few random trees of its own; returns the child's status.
//
// A child forked while the parent's threads are in the middle of the
// composition runs task groups too: the parent's groups, which its pool
// threads could otherwise find, are forgotten at the fork.
int childComposition(const std::vector<TrelmThreadPool*>& pools, std::uint64_t seed,
                     bool withGroups)
{
    std::vector<std::string> errors;
    for (TrelmThreadPool* pool : pools) {
        TrelmThreadPool* const shown = pool ? pool : TrelmThreadPool::globalInstance();
        if (shown->activeThreadCount() != 0 || shown->idleThreadCount() != 0)
            errors.emplace_back("a pool has threads of the parent's in the child");
    }
    // Under ThreadSanitizer the child makes no thread: the sanitizer does
    // not support threads made after a fork of a process with threads.
    if (!ThreadSanitizer) {
        for (TrelmThreadPool* pool : pools)
            everyAlgorithm(pool, errors, withGroups);
        // A context of its own: the parent's may be held in the middle of an
        // update by a thread that the child does not have.
        Context context;
        context.pools = pools;
        Random random(seed);
        for (int tree = 0; tree < (withGroups ? 6 : 0); ++tree)
            checkBlockingTree(context, random.next(), drawFailure(random));
        if (withGroups) {
            Node job(context, random.next(), 1, drawFailure(random), Kind::For);
            job.start();
            checkBlockingTree(context, random.next(), drawFailure(random));
            job.finish();
        }
        if (context.failures.count() != 0)
            errors.push_back(context.failures.report());
    }
    for (const std::string& error : errors)
        std::fprintf(stderr, "child of seed 0x%llx: %s\n", static_cast<unsigned long long>(seed),
                     error.c_str());
    std::fflush(stderr);
    return errors.empty() ? 0 : 1;
}

// Forks a child that runs childComposition() and ends as `how` says; the
// parent checks its status. Returns true in a child that is to return from
// main(), having set returningChild().
bool forkChild(const std::vector<TrelmThreadPool*>& pools, std::uint64_t seed, ChildExit how,
               const char* moment, bool withGroups)
{
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t pid = fork();
    if (pid == 0) {
        alarm(ChildAlarmSeconds);
        const int status = childComposition(pools, seed, withGroups);
        switch (how) {
        case ChildExit::Exit:
            std::exit(status); // NOLINT(concurrency-mt-unsafe): the exit is under test
        case ChildExit::ExitWithJobsRunning:
            if (!ThreadSanitizer)
                startLoopsLeftRunning(pools.back());
            std::exit(status); // NOLINT(concurrency-mt-unsafe): the exit is under test
        case ChildExit::ReturnFromMain: break;
        }
        // GoogleTest's report of the rest goes nowhere: the status is the
        // child's verdict.
        const int null = open("/dev/null", O_WRONLY);
        if (null >= 0)
            dup2(null, STDOUT_FILENO);
        returningChild() = ReturningChild{true, status};
        return true;
    }
    std::array<char, 48> seedText{};
    std::snprintf(seedText.data(), seedText.size(), "child seed 0x%llx",
                  static_cast<unsigned long long>(seed));
    const std::string what =
        std::string(seedText.data()) + ", forked " + moment + ", ending by " + nameOf(how);
    if (pid < 0) {
        ADD_FAILURE() << "fork failed: " << what;
        return false;
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) {
        ADD_FAILURE() << "waitpid failed: " << what;
        return false;
    }
    if (WIFSIGNALED(status))
        ADD_FAILURE() << what << ": the child was killed by signal " << WTERMSIG(status)
                      << (WTERMSIG(status) == SIGALRM ? " (it hung)" : "");
    else
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << what << ": the child failed a check (see its message), status " << status;
    return false;
}

// The forks of one test: a few in the middle of the composition, one with
// the pools idle after it, one with their threads busy in a loop.
class ForkRounds
{
public:
    ForkRounds(const std::vector<TrelmThreadPool*>& pools, std::uint64_t seed)
        : m_pools(pools), m_random(mix(seed ^ 0xf0'4cULL)), m_firstExit(m_random.below(3))
    {
    }

    // Returns true in a child that is to return from main().
    bool duringTheComposition(const std::vector<Progress>& progress, int trees)
    {
        // The sanitizers' runtimes do not take their locks around fork(): a
        // child forked while other threads allocate (AddressSanitizer) or
        // while they run instrumented code (ThreadSanitizer) may wait for
        // ever for one of them, and under ThreadSanitizer even its alarm
        // waits. Only the forks with no other thread at work run.
        if (AddressSanitizer || ThreadSanitizer)
            return false;
        for (int round = 0; round < 2; ++round) {
            const int at = m_random.between(1, trees * 3 / 4);
            for (;;) {
                int done = 0;
                for (const Progress& p : progress)
                    done += p.done.load(std::memory_order_relaxed);
                if (done >= at)
                    break;
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
            if (fork("in the middle of the composition", true))
                return true;
        }
        return false;
    }

    bool idle() { return fork("with the pools idle", true); }

    bool busy()
    {
        // As in duringTheComposition(): threads at work under
        // ThreadSanitizer.
        if (ThreadSanitizer)
            return false;
        std::atomic<bool> release{false};
        std::vector<std::unique_ptr<ParallelHandle<void>>> jobs;
        for (TrelmThreadPool* pool : m_pools) {
            jobs.push_back(std::make_unique<ParallelHandle<void>>(parallelForAsync(
                0, 64,
                [&release](int) {
                    while (!release.load(std::memory_order_acquire))
                        std::this_thread::yield();
                },
                ParallelOptions{.pool = pool})));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(m_random.between(0, 3)));
        if (fork("with the pools' threads busy in a loop", true)) {
            // The jobs are the parent's: the child's copies are never run.
            for (auto& job : jobs)
                keptByTheChild().push_back(job.release());
            return true;
        }
        release.store(true, std::memory_order_release);
        for (auto& job : jobs)
            job->result();
        return false;
    }

    int forks() const noexcept { return m_forks; }

private:
    bool fork(const char* moment, bool withGroups)
    {
        // In turn, so that every test ends children in each of the ways.
        const auto how = ChildExit((m_firstExit + m_forks++) % 3);
        return forkChild(m_pools, m_random.next(), how, moment, withGroups);
    }

    const std::vector<TrelmThreadPool*>& m_pools;
    Random m_random;
    const int m_firstExit;
    int m_forks = 0;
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
    if (returningChild().active)
        GTEST_SKIP() << "a child on its way out of main()";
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
    ForkRounds forks(context.pools, seed);
    {
        // On the heap, so that a child returning from main() can leave them
        // behind: they are the parent's.
        auto watchdog = std::make_unique<Watchdog>(progress, seed, c.name);
        auto threads = std::make_unique<std::vector<std::thread>>();
        for (int t = 0; t < ExternalThreads; ++t) {
            threads->emplace_back([&, t] {
                externalThread(context, mix(seed + std::uint64_t(t)), treesPerThread(),
                               progress[std::size_t(t)]);
            });
        }
        if (forks.duringTheComposition(progress, ExternalThreads * treesPerThread())) {
            keptByTheChild().push_back(threads.release());
            keptByTheChild().push_back(watchdog.release());
            return;
        }
        for (std::thread& thread : *threads)
            thread.join();
    }
    if (forks.idle() || forks.busy())
        return;
    for (const Progress& p : progress)
        EXPECT_EQ(p.done.load(), treesPerThread());
    EXPECT_EQ(context.failures.count(), 0) << context.failures.report();
    std::printf("%ld nodes (%ld at depth %d), %d asynchronous jobs (%d cancelled), %d trees"
                " that throw\n",
                context.nodes.load(), context.deepestNodes.load(), MaxDepth,
                context.asyncJobs.load(), context.canceledJobs.load(),
                context.throwingTrees.load());
    std::printf("%ld container algorithms inside the others, %ld the other way round, %ld"
                " nodes that cancel themselves (%ld stopped)\n",
                context.newInOld.load(), context.oldInNew.load(), context.selfCancels.load(),
                context.stoppedBySelfCancel.load());
    EXPECT_GT(context.deepestNodes.load(), 0);
    EXPECT_GT(context.canceledJobs.load(), 0);
    EXPECT_GT(context.throwingTrees.load(), 0);
    EXPECT_GT(context.newInOld.load(), 0);
    EXPECT_GT(context.oldInNew.load(), 0);
    EXPECT_GT(context.stoppedBySelfCancel.load(), 0);
    std::printf("%d children forked\n", forks.forks());
    for (int kind = 0; kind < KindCount; ++kind)
        EXPECT_GT(context.kindNodes[std::size_t(kind)].load(), 0) << nameOf(Kind(kind));
}

INSTANTIATE_TEST_SUITE_P(Pools, ComposeStress,
                         ::testing::Values(StressCase{"OneThread", {1}},
                                           StressCase{"TwoThreads", {2}},
                                           StressCase{"SixThreads", {6}},
                                           StressCase{"MixedPools", {1, 2, 6, 0}}),
                         TrelmTest::ByName());

} // namespace

// GoogleTest's main(), but for a child that the test forked and that returns
// from main() with its own status, as a program's main() returns: that path
// runs the exit of the pools, and of the default pool, as std::exit() does.
int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    const int status = RUN_ALL_TESTS();
    return returningChild().active ? returningChild().status : status;
}
