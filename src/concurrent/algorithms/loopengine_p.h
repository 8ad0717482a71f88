// Internal to the loop engine: what its translation units share. The
// thread-local state of a thread that takes part in loops, the guards that
// keep it, the recruits' cost table, the snapshots for LoopPolicy, and the
// engine's private nested types. Nothing here is exported.
#ifndef TRELM_CONCURRENT_ALGORITHMS_LOOPENGINE_P_H
#define TRELM_CONCURRENT_ALGORITHMS_LOOPENGINE_P_H

#include <concurrent/algorithms>
#include <concurrent/blocksize>
#include <core/threadpool>

#include "concurrent/algorithms/looppolicy_p.h"
#include "concurrent/algorithms/looptuning_p.h"
#include "core/invariant_p.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <utility>

namespace TrelmConcurrent {

namespace LoopInternal {

// The thread-local variables below are read by every blocking call. In the
// default model for a shared library each read goes through
// __tls_get_addr() and the thread's table of modules, and after idle time
// those are cache and TLB misses. The initial-exec model reads them at a
// fixed offset from the thread pointer, which a short loop after idle time
// notices. glibc places such variables of a library opened with dlopen() in
// the spare static TLS it reserves for this; we need a few bytes of it, and
// the space is reused when the library is unloaded and opened again
// (docs/design/loop-tuning.md).

// Set by a participant that steps back for a suspension, on its own thread,
// so that the one that comes back knows it did (see stepBack()). Trivially
// destructible: safe in a library unloaded while the thread lives on.
[[gnu::tls_model(
    "initial-exec")]] extern constinit thread_local const ParallelLoopEngine* steppedBackFrom;

// When this thread joined a published loop (see Recruiting::join()), until
// its first block there begins; 0 otherwise. Trivially destructible, as
// above.
[[gnu::tls_model("initial-exec")]] extern constinit thread_local std::int64_t joinedAtNs;

// Whether this thread already takes part in some loop: as a pool worker
// (inside run()), or as the caller of a blocking loop, counted as such by
// OutsideCaller. A blocking call made there is nested, not a caller from
// outside.
[[gnu::tls_model("initial-exec")]] extern constinit thread_local bool insideLoop;

// The block this thread is running, if any: its loop and how many indices
// it has. A blocking loop called inside it is nested in that loop and offers
// it its recruits first (see ParallelLoopEngine::recruitAround()).
// Trivially destructible, as above.
struct RunningBlock
{
    ParallelLoopEngine* engine = nullptr;
    std::int64_t indices = 0;
};
[[gnu::tls_model("initial-exec")]] extern constinit thread_local RunningBlock runningBlock;

// Marks this thread as running a block of `engine` for its lifetime, and
// puts back what was there before, also when the block throws.
class RunningBlockMark
{
public:
    RunningBlockMark(ParallelLoopEngine* engine, std::int64_t indices) noexcept
        : m_outer(runningBlock)
    {
        runningBlock = {engine, indices};
    }
    ~RunningBlockMark() { runningBlock = m_outer; }
    RunningBlockMark(const RunningBlockMark&) = delete;
    RunningBlockMark& operator=(const RunningBlockMark&) = delete;

private:
    const RunningBlock m_outer;
};

// Counts the calling thread among the threads from outside at work (see
// TrelmThreadPool::outsideWorkBegins()) for one blocking call, unless it is
// a pool worker or already counted. Eight threads of a program, each running
// loops on one shared pool, would otherwise each recruit as if the machine
// were theirs, and the pool's idle threads would spin on the processors they
// use. A loop nested in the caller's own block counts it no second time:
// two would halve the share of the processors that each caller's loops
// keep to, and the outer loop would stop recruiting at half the machine.
class OutsideCaller
{
public:
    OutsideCaller() noexcept : m_counted(!insideLoop)
    {
        if (m_counted) {
            insideLoop = true;
            TrelmThreadPool::outsideWorkBegins();
        }
    }
    ~OutsideCaller()
    {
        if (m_counted) {
            TrelmThreadPool::outsideWorkEnds();
            insideLoop = false;
        }
    }
    OutsideCaller(const OutsideCaller&) = delete;
    OutsideCaller& operator=(const OutsideCaller&) = delete;

private:
    const bool m_counted;
};

// One visit of a slot of ParallelLoopEngine::m_state.nested, announced in its
// visitors for the guard's lifetime (see the comment before publishNested()):
// the loop read from the slot stays alive until the guard goes. A template,
// since the slot's type is the engine's own.
template <class Slot>
class SlotVisit
{
public:
    explicit SlotVisit(Slot& slot) noexcept : m_slot(slot)
    {
        m_slot.visitors.fetch_add(1, std::memory_order_seq_cst);
    }
    ~SlotVisit()
    {
        [[maybe_unused]] const int before = m_slot.visitors.fetch_sub(1, std::memory_order_release);
        TRELM_INVARIANT(before > 0, "a visitor leaves a slot it announced itself in (N2)");
    }
    SlotVisit(const SlotVisit&) = delete;
    SlotVisit& operator=(const SlotVisit&) = delete;

    auto* loop() const noexcept { return m_slot.loop.load(std::memory_order_seq_cst); }

private:
    Slot& m_slot;
};

inline std::int64_t nowNs() noexcept
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// What a recruit costs the participant that starts it: the time of the
// start itself. For a thread that is still spinning that is a few hundred
// nanoseconds; for a sleeping one it includes the system call that wakes
// it, some microseconds (about 10 on the virtual machines we measured); a
// pool with no idle thread creates one, which costs far more.
// How long the recruit then takes to arrive does not count: a recruit that
// has not begun when the work runs out is taken back, so a late one costs
// the job nothing but its start. One estimate per kind of idle thread for
// the whole process, the median of the last Window samples of its kind, so
// that a rare slow start does not make every later recruit look dear. Each
// kind starts from a deliberately rough guess, replaced as samples arrive,
// so the same build adapts to the machine it runs on.
class RecruitCost
{
public:
    // `median` is where the estimate is kept: beside those of the other
    // kinds, so that reading all three is one cache line.
    RecruitCost(std::int64_t guess, std::atomic<std::int64_t>& median) noexcept
        : RecruitCost(guess, median, std::make_index_sequence<Window>{})
    {
    }

    double estimateNs() const noexcept { return double(m_median.load(std::memory_order_relaxed)); }

    // Lossy under contention (two recruits may write the same slot): an
    // estimate, not a count. Relaxed throughout for the same reason.
    void addSample(std::int64_t ns) noexcept
    {
        if (ns <= 0)
            return;
        // A start far dearer than the median is most likely of another kind
        // (the spinning thread seen a moment ago was taken by another
        // recruiter, and the pool created a thread): left out, unless such
        // starts keep coming, which means the costs have changed.
        if (ns > OutlierFactor * m_median.load(std::memory_order_relaxed)
            && m_outliers.fetch_add(1, std::memory_order_relaxed) < Window)
            return;
        m_outliers.store(0, std::memory_order_relaxed);
        const unsigned at = m_next.fetch_add(1, std::memory_order_relaxed) % Window;
        m_samples[at].store(ns, std::memory_order_relaxed);
        std::array<std::int64_t, Window> sorted{};
        for (unsigned i = 0; i < Window; ++i)
            sorted[i] = m_samples[i].load(std::memory_order_relaxed);
        std::nth_element(sorted.begin(), sorted.begin() + Window / 2, sorted.end());
        m_median.store(sorted[Window / 2], std::memory_order_relaxed);
    }

    // True once every ExploreEvery calls.
    bool explore() noexcept
    {
        return m_declined.fetch_add(1, std::memory_order_relaxed) % ExploreEvery
               == ExploreEvery - 1;
    }

private:
    static constexpr unsigned Window = LoopTuning::RecruitCostWindow;
    static constexpr unsigned ExploreEvery = LoopTuning::ExploreEvery;
    static constexpr std::int64_t OutlierFactor = LoopTuning::RecruitCostOutlierFactor;

    template <std::size_t... I>
    RecruitCost(std::int64_t guess, std::atomic<std::int64_t>& median,
                std::index_sequence<I...>) noexcept
        : m_samples{((void)I, guess)...}, m_median(median)
    {
        m_median.store(guess, std::memory_order_relaxed);
    }

    std::array<std::atomic<std::int64_t>, Window> m_samples;
    std::atomic<unsigned> m_next{0};
    std::atomic<unsigned> m_declined{0};
    std::atomic<unsigned> m_outliers{0};
    std::atomic<std::int64_t>& m_median;
};

// The estimates of the three kinds, in one line (see currentCosts()).
struct alignas(64) CostMedians
{
    std::array<std::atomic<std::int64_t>, 3> ns{};
};

inline CostMedians& costMedians() noexcept
{
    static CostMedians medians;
    return medians;
}

// Indexed by LoopPolicy::RecruitKind: spinning, sleeping, new.
// Made on first use, so usable from any static constructor.
inline RecruitCost& recruitCost(int kind) noexcept
{
    static std::array<RecruitCost, 3> costs{
        RecruitCost(LoopTuning::GuessAwakeStartNs, costMedians().ns[0]),
        RecruitCost(LoopTuning::GuessAsleepStartNs, costMedians().ns[1]),
        RecruitCost(LoopTuning::GuessNewThreadStartNs, costMedians().ns[2])};
    return costs[std::size_t(kind)];
}

// What a thread that joins a published loop costs it: the time from its
// join to its first block there, as the joiners measure it (the misses of
// its arrival on the lines the others write), the median of the last
// samples; LoopTuning::JoinArrivalNs until they come. For the whole process,
// as the recruits' costs are.
inline RecruitCost& joinCost() noexcept
{
    struct alignas(64) Median
    {
        std::atomic<std::int64_t> ns{0};
    };
    static Median median;
    static RecruitCost cost(LoopTuning::JoinArrivalNs, median.ns);
    return cost;
}

// Moves a known cost estimate a quarter of the way to a new sample (all the
// way to one far below it), unless the sample agrees with it within an
// eighth. Every participant times every
// block while the loop recruits, and every block reads the line the
// estimates live on: with a store at each block that line moved between all
// the participants all the time. The estimates only weigh recruits and size
// blocks, within a factor of a few; a drift of less than an eighth changes
// neither. Relaxed, and lossy when two participants blend at once: an
// estimate, not a count.
inline void blendIntoEstimate(std::atomic<double>& estimate, double sample) noexcept
{
    const double old = estimate.load(std::memory_order_relaxed);
    if (std::abs(sample - old) <= old / 8.0)
        return;
    // A sample below half the estimate replaces it rather than moving it a
    // quarter of the way: the first blocks of a loop run cold and can make
    // an index look several times dearer than it is, which only many writes
    // would blend away. Not one far above: a block that was preempted looks
    // dear without the loop being so.
    const bool farBelow = sample < old / 2.0;
    estimate.store(farBelow ? sample : (3.0 * old + sample) / 4.0, std::memory_order_relaxed);
}

// The hardware threads this process may run on, asked once: the question
// is a system call, and loops ask it between blocks.
inline int processors() noexcept
{
    static const int count = TrelmThreadPool::idealThreadCount();
    return count;
}

// What `pool` shows now, for the policy, reading no more of the pool's
// lines than the decision on the next start needs: the idle count (a scan
// of the pool's bitmaps) only when no idle thread is awake, and the pool's
// limit only when none is idle, since the policy weighs it only for a new
// thread; it reads INT_MAX otherwise.
inline LoopPolicy::PoolView viewOf(const TrelmThreadPool& pool) noexcept
{
    LoopPolicy::PoolView view;
    view.awakeIdle = pool.awakeIdleThreadCount();
    view.idle = view.awakeIdle > 0 ? view.awakeIdle : pool.idleThreadCount();
    view.busy = pool.activeThreadCount();
    view.maxThreads = view.idle > 0 ? std::numeric_limits<int>::max() : pool.maxThreadCount();
    view.outside = TrelmThreadPool::outsideWorkers();
    view.processors = processors();
    return view;
}

// The recruits' costs as estimated now.
inline LoopPolicy::CostTable currentCosts() noexcept
{
    (void)recruitCost(0); // made, with its initial guesses
    LoopPolicy::CostTable costs;
    for (std::size_t kind = 0; kind < costs.startNs.size(); ++kind)
        costs.startNs[kind] = double(costMedians().ns[kind].load(std::memory_order_relaxed));
    return costs;
}

} // namespace LoopInternal

// The engine's private parts: structs of static functions, each taking the
// engine it works on, so that the installed header need not declare them.

// The job's own steps (parallelloopengine.cpp): the caller's or a helper's
// part in it, the owner's wait, the first worker of the asynchronous form,
// and a block's failure.
struct ParallelLoopEngine::Job
{
    TRELM_CONCURRENT_NO_EXPORT static void takePart(ParallelLoopEngine& e);
    TRELM_CONCURRENT_NO_EXPORT static void waitForWorkers(ParallelLoopEngine& e);
    TRELM_CONCURRENT_NO_EXPORT static void startOrQueueWorker(ParallelLoopEngine& e);
    TRELM_CONCURRENT_NO_EXPORT static void noteFailure(ParallelLoopEngine& e) noexcept;
};

// Claiming blocks and accounting for them (loopparticipant.cpp; the
// statistics' side of noteBlocks() in parallelloopengine.cpp).
struct ParallelLoopEngine::Blocks
{
    // Takes the next block of at most `wanted` indices, sized by
    // LoopPolicy::blockSize(); false when none is left. `ownPerIndexNs` is
    // what an index of the caller's last timed block cost (0: none timed).
    // `nonePaid`: the pool was asked in this round and showed no recruit
    // that pays.
    TRELM_CONCURRENT_NO_EXPORT static bool claimBlock(ParallelLoopEngine& e, int wanted,
                                                      std::int64_t& blockBegin,
                                                      std::int64_t& blockEnd, int smallest,
                                                      double ownPerIndexNs, bool nonePaid) noexcept;
    TRELM_CONCURRENT_NO_EXPORT static void notePerIndexCost(ParallelLoopEngine& e, std::int64_t ns,
                                                            std::int64_t indices,
                                                            double& coldPerIndexNs) noexcept;
    TRELM_CONCURRENT_NO_EXPORT static void noteControlCost(ParallelLoopEngine& e,
                                                           std::int64_t ns) noexcept;
    TRELM_CONCURRENT_NO_EXPORT static void noteSizerBlockSize(ParallelLoopEngine& e,
                                                              int size) noexcept;
    TRELM_CONCURRENT_NO_EXPORT static void noteBlocks(ParallelLoopEngine& e,
                                                      const BlockTally& tally) noexcept;
    TRELM_CONCURRENT_NO_EXPORT static int progressOf(const ParallelLoopEngine& e,
                                                     std::int64_t indices) noexcept;
};

// Recruiting (looprecruiting.cpp): the mechanism that acts on LoopPolicy's
// answers. reservePlaces() starts from the snapshot `seen` the kind was
// chosen on.
struct ParallelLoopEngine::Recruiting
{
    // `nonePaid`, when given, is set to whether the pool showed nothing that
    // pays, neither a recruit nor a spinning thread to join the published
    // loop: the lone participant's claim that follows need not ask the pool
    // the same question again (see Policy::lonePays()).
    TRELM_CONCURRENT_NO_EXPORT static int recruit(ParallelLoopEngine& e, bool* nonePaid = nullptr);
    TRELM_CONCURRENT_NO_EXPORT static bool
    recruitAround(ParallelLoopEngine& e, std::int64_t blockIndices, double nestedWorkNs);
    TRELM_CONCURRENT_NO_EXPORT static int reservePlaces(ParallelLoopEngine& e,
                                                        LoopPolicy::PoolView seen,
                                                        LoopPolicy::RecruitKind kind, int wanted);
    TRELM_CONCURRENT_NO_EXPORT static void workIsGone(ParallelLoopEngine& e);
    TRELM_CONCURRENT_NO_EXPORT static void takeBackRecruits(ParallelLoopEngine& e);
    // The loop shown to the pool's idle threads, which join of their own
    // accord (J1 to J3 in looprecruiting.cpp).
    TRELM_CONCURRENT_NO_EXPORT static void open(ParallelLoopEngine& e) noexcept;
    TRELM_CONCURRENT_NO_EXPORT static void close(ParallelLoopEngine& e) noexcept;
    TRELM_CONCURRENT_NO_EXPORT static TrelmRunnable* join(ParallelLoopEngine& e) noexcept;
    TRELM_CONCURRENT_NO_EXPORT static bool joinPays(const ParallelLoopEngine& e,
                                                    int places) noexcept;
};

// Suspension (loopparking.cpp): a participant's arrival, stepping back,
// parking the job and restarting it.
struct ParallelLoopEngine::Parking
{
    TRELM_CONCURRENT_NO_EXPORT static std::optional<WorkResult> arriveOrPark(ParallelLoopEngine& e);
    TRELM_CONCURRENT_NO_EXPORT static WorkResult stepBack(ParallelLoopEngine& e) noexcept;
    TRELM_CONCURRENT_NO_EXPORT static bool park(ParallelLoopEngine& e, std::uint64_t wakeupsSeen);
    TRELM_CONCURRENT_NO_EXPORT static void restart(ParallelLoopEngine& e);
};

// Helping nested loops (loopnesting.cpp): publishing a nested loop in a slot
// of the loop it is nested in, withdrawing it, and the helpers' side.
struct ParallelLoopEngine::Nesting
{
    TRELM_CONCURRENT_NO_EXPORT static NestedSlot*
    publishNested(ParallelLoopEngine& e, ParallelLoopEngine* nested) noexcept;
    TRELM_CONCURRENT_NO_EXPORT static void withdrawNested(ParallelLoopEngine& e,
                                                          NestedSlot* slot) noexcept;
    // Joins the blocking loops nested in e's blocks, one after another, while
    // any has work; whether it helped any.
    TRELM_CONCURRENT_NO_EXPORT static bool helpNested(ParallelLoopEngine& e);
    TRELM_CONCURRENT_NO_EXPORT static double helperShare(const ParallelLoopEngine& e) noexcept;
    TRELM_CONCURRENT_NO_EXPORT static bool hasNestedToHelp(const ParallelLoopEngine& e) noexcept;
    TRELM_CONCURRENT_NO_EXPORT static Registration tryJoin(ParallelLoopEngine& e) noexcept;
    TRELM_CONCURRENT_NO_EXPORT static Registration enterToHelp(ParallelLoopEngine& e) noexcept;
};

// When a participant next considers recruiting: at every block while
// recruits go out, backing off (1, 2, 4, ... up to PacingMaxBlocks) while the
// pool refuses or no recruit pays, so that a loop on a busy pool does not ask
// it after every block, yet still gets threads as they become free.
struct ParallelLoopEngine::Pacing
{
    int wait = 0;
    int backoff = 1;
    bool due() noexcept { return wait == 0 || --wait == 0; }
    void asked(int started) noexcept
    {
        if (started > 0) {
            backoff = 1;
            return;
        }
        wait = backoff;
        backoff = std::min(backoff * 2, LoopTuning::PacingMaxBlocks);
    }
};

// The engine's side of LoopPolicy: snapshots of the loop's state, taken
// where the policy is asked.
struct ParallelLoopEngine::Policy
{
    // What the policy needs to know of this loop now.
    static LoopPolicy::LoopView loopOf(const ParallelLoopEngine& engine) noexcept
    {
        LoopPolicy::LoopView view;
        view.tasks = engine.m_state.tasks;
        view.count = engine.m_state.count;
        view.left = engine.m_state.count - engine.m_state.cursor.load(std::memory_order_relaxed);
        view.threadLimit = engine.m_state.threadLimit;
        view.perIndexNs = engine.m_state.perIndexNs.load(std::memory_order_relaxed);
        return view;
    }

    // Whether a recruit would pay now, for a lone participant that decides how
    // much to claim rather than whether to recruit: it never takes the
    // exploring start that the policy hands out now and then, which only a
    // recruit that really follows may use up.
    static bool lonePays(const ParallelLoopEngine& engine) noexcept
    {
        if (!engine.pool)
            return false;
        // Published, with threads awake to join: they come without a start,
        // so the lone participant leaves them something to share.
        if (engine.m_state.openWork.publication.load(std::memory_order_relaxed) >= 0
            && Recruiting::joinPays(engine, 1) && engine.pool->awakeIdleThreadCount() > 0)
            return true;
        const LoopPolicy::PoolView seen = LoopInternal::viewOf(*engine.pool);
        return LoopPolicy::recruitVerdict(loopOf(engine), seen, LoopInternal::currentCosts(), 1,
                                          LoopPolicy::nextKind(seen), 0)
               == LoopPolicy::Verdict::Pays;
    }
};

// The blocks one participant ran during one call of threadWork(), kept on
// its own stack (no shared line is touched per block) and added to the
// engine's counts once, as it leaves. Per power-of-two class only the
// classes between `lowest` and `highest` are initialised: a participant's
// blocks fall into a few neighbouring classes, and clearing all of them
// would cost every short loop for nothing.
struct ParallelLoopEngine::BlockTally
{
    explicit BlockTally(ParallelLoopEngine& engine) noexcept : engine(engine) {}
    ~BlockTally() { Blocks::noteBlocks(engine, *this); }
    BlockTally(const BlockTally&) = delete;
    BlockTally& operator=(const BlockTally&) = delete;

    void add(std::int64_t size) noexcept
    {
        TRELM_INVARIANT(size >= 1, "a block handed out holds at least one index");
        const int at = int(std::bit_width(std::uint64_t(size))) - 1;
        if (highest < lowest) {
            lowest = highest = at;
            clear(at, at);
        } else if (at < lowest) {
            clear(at, lowest - 1);
            lowest = at;
        } else if (at > highest) {
            clear(highest + 1, at);
            highest = at;
        }
        ++blocks[std::size_t(at)];
        indices[std::size_t(at)] += size;
        smallest = std::min(smallest, size);
        largest = std::max(largest, size);
    }

    void clear(int from, int to) noexcept
    {
        for (int i = from; i <= to; ++i) {
            blocks[std::size_t(i)] = 0;
            indices[std::size_t(i)] = 0;
        }
    }

    ParallelLoopEngine& engine;
    int lowest = State::BlockClasses;
    int highest = -1;
    std::int64_t smallest = std::numeric_limits<std::int64_t>::max();
    std::int64_t largest = 0;
    // Only [lowest, highest] is initialised.
    std::array<std::int64_t, State::BlockClasses> blocks;
    std::array<std::int64_t, State::BlockClasses> indices;
};

// The lifetimes of helping nested loops (see loopnesting.cpp), carried by
// two types: a publication that withdraws itself, and a registration token
// that only a registered thread holds.

// A blocking loop shown in a slot of the loop it is nested in, for the
// lifetime of the object: the constructor publishes it, the destructor
// empties the slot and waits until no visitor reads it. Made by the nested
// loop's caller once registered in it, and gone before that caller
// unregisters (N1 in loopnesting.cpp). With no enclosing loop, or every
// slot taken, it shows nothing.
class ParallelLoopEngine::NestedPublication
{
public:
    NestedPublication(ParallelLoopEngine* enclosing, ParallelLoopEngine* nested) noexcept
        : m_outer(enclosing),
          m_slot(enclosing ? Nesting::publishNested(*enclosing, nested) : nullptr)
    {
        TRELM_INVARIANT(!m_slot || nested->barrier.currentCount() != 0,
                        "a nested loop is shown only while its caller is registered in it (N1)");
    }
    ~NestedPublication()
    {
        if (m_slot)
            Nesting::withdrawNested(*m_outer, m_slot);
    }
    NestedPublication(const NestedPublication&) = delete;
    NestedPublication& operator=(const NestedPublication&) = delete;

private:
    ParallelLoopEngine* const m_outer;
    NestedSlot* const m_slot;
};

// One registration of the calling thread in a loop's barrier. Only
// tryJoin() and enterToHelp() make a token that holds one, after they have
// registered the thread; its destructor unregisters it with threadExit(),
// after which the loop may be gone, so nothing of it may be used once the
// token is. The loops it registers in are blocking ones, which have no
// future interface: the release calls no completion hook and cannot throw.
class ParallelLoopEngine::Registration
{
public:
    Registration(Registration&& other) noexcept : m_engine(std::exchange(other.m_engine, nullptr))
    {
    }
    Registration& operator=(Registration&&) = delete;
    ~Registration()
    {
        if (m_engine)
            m_engine->threadExit();
    }

    // Whether the token holds a registration.
    explicit operator bool() const noexcept { return m_engine != nullptr; }
    // The loop registered in, alive as long as the token holds it.
    ParallelLoopEngine* operator->() const noexcept { return m_engine; }
    ParallelLoopEngine* loop() const noexcept { return m_engine; }

private:
    friend class ParallelLoopEngine;
    Registration() noexcept = default;
    explicit Registration(ParallelLoopEngine* registered) noexcept : m_engine(registered)
    {
        TRELM_INVARIANT(registered && registered->barrier.currentCount() != 0,
                        "a registration token holds a registration in a live barrier (N3)");
    }

    ParallelLoopEngine* m_engine = nullptr;
};

} // namespace TrelmConcurrent

#endif // TRELM_CONCURRENT_ALGORITHMS_LOOPENGINE_P_H
