// The loop engine's policy: how many threads a loop recruits, of which kind,
// and how large a block each participant claims. Pure functions over
// snapshots of the pool and of the loop, with the recruits' cost table passed
// in: they read no clock, no atomic and no process-wide state, so that a
// test can put them in any situation (tests/algorithms/looppolicy_test.cpp,
// tests/fuzz/looppolicy_fuzz.cpp). The mechanism that acts on their answers
// (reserving places, starting threads, taking them back) is the engine's.
//
// Header-only and inline: the engine calls them between blocks, and the
// claim on every block.
#ifndef TRELM_CONCURRENT_ALGORITHMS_LOOPPOLICY_P_H
#define TRELM_CONCURRENT_ALGORITHMS_LOOPPOLICY_P_H

#include "concurrent/algorithms/looptuning_p.h"
#include "core/invariant_p.h"

#include <concurrent/blocksize>

#include <algorithm>
#include <array>
#include <climits>
#include <cstddef>
#include <cstdint>

namespace TrelmConcurrent::LoopPolicy {

// The kind of idle thread a start gets, by what its start costs: one still
// spinning, one asleep, or none, so that the pool creates one. The values
// index CostTable.
enum class RecruitKind : int { Awake = 0, Asleep = 1, NewThread = 2 };

// What the pool showed when the snapshot was taken. The counts change as
// the pool's threads come and go; the policy decides on what it was shown.
struct PoolView
{
    int busy = 0;      // TrelmThreadPool::activeThreadCount()
    int idle = 0;      // idleThreadCount(): spinning or asleep
    int awakeIdle = 0; // awakeIdleThreadCount(): still spinning
    int maxThreads = 1;
    int outside = 0;    // TrelmThreadPool::outsideWorkers()
    int processors = 1; // the hardware threads the process may run on
};

// What the loop knew when the snapshot was taken.
struct LoopView
{
    bool tasks = false;      // Scheduling::EachIndexATask
    std::int64_t count = 0;  // offsets in all
    std::int64_t left = 0;   // offsets not yet claimed; may be below 0
    int threadLimit = 1;     // participants at most
    double perIndexNs = 0.0; // serial cost of one index; 0: unknown
};

// What a start of each kind costs the participant that makes it, in
// nanoseconds; indexed by RecruitKind.
struct CostTable
{
    std::array<double, 3> startNs{};
    double of(RecruitKind kind) const noexcept { return startNs[std::size_t(kind)]; }
};

// How many participants a job may have. A loop's work is processor time, so
// more participants than the process has processors would only share them:
// whatever the pool's limit, a loop stops there. Tasks may wait for each
// other, so they get as many threads as the pool allows. No pool: one.
inline int threadLimit(bool hasPool, int poolMaxThreads, bool tasks, int processors) noexcept
{
    if (!hasPool)
        return 1;
    const int limit = std::max(1, poolMaxThreads);
    return tasks ? limit : std::min(limit, processors);
}

// Whether the processors leave room for one more participant in a loop of
// `participants`, with `poolBusy` of the pool's threads at work: a loop
// recruits no thread while the pool's busy threads and the callers from
// outside already use every processor, since it would only share one with
// them. And while several callers from outside run loops at once, each loop
// keeps to its share of the processors: helpers otherwise go to whichever
// loop asks first, and the callers that came later run alone while the
// first ones have the whole pool, so that all of them wait for the slowest.
// As callers finish, the share of the others grows. Tasks may wait for each
// other, so they are not held to it.
inline bool processorsLeaveRoom(bool tasks, int participants, int poolBusy, int outside,
                                int processors) noexcept
{
    if (tasks)
        return true;
    if (poolBusy + outside >= processors)
        return false;
    return outside <= 1 || participants < (processors + outside - 1) / outside;
}

// The kind of thread the next start would get.
inline RecruitKind nextKind(const PoolView& pool) noexcept
{
    if (pool.awakeIdle > 0)
        return RecruitKind::Awake;
    return pool.idle > 0 ? RecruitKind::Asleep : RecruitKind::NewThread;
}

// How many idle threads of the next start's kind the pool shows (none for a
// new thread).
inline int idleOfNextKind(const PoolView& pool) noexcept
{
    return pool.awakeIdle > 0 ? pool.awakeIdle : pool.idle;
}

// How many starts one call makes at most. Tasks are presumed costly enough
// for any kind of start. Loops start several only of the threads seen idle:
// a start that finds the last of them taken wakes a sleeping one, or creates
// one, which costs more than the rest of the call.
inline int startsWanted(bool tasks, RecruitKind kind, int idleOfKind) noexcept
{
    if (tasks)
        return LoopTuning::StartsPerCall;
    return kind != RecruitKind::NewThread ? std::min(LoopTuning::StartsPerCall, idleOfKind) : 1;
}

enum class Verdict {
    No,
    Pays,
    // Pays only as the exploring start that goes out now and then (see
    // recruitVerdict()); the caller decides whether this is its turn.
    PaysIfExploring,
};

// Whether one more recruit pays in a loop of `participants`. It pays when
// the work left, shared among them and the newcomer, is at least
// RecruitPayback times what its start costs (SleeperPayback for the first
// sleeping thread of a call); never while the cost of an index is unknown.
// For tasks, a recruit pays while there are tasks that no participant holds:
// each participant is about to take one. `alsoStarting` counts the starts
// that the same call is about to make before this one: they will keep pool
// threads busy that the pool does not count yet.
inline Verdict recruitVerdict(const LoopView& loop, const PoolView& pool, const CostTable& costs,
                              int participants, RecruitKind kind, int alsoStarting) noexcept
{
    if (loop.left <= 0)
        return Verdict::No;
    // Processors, not the pool's limit, bound what a recruit can add. A
    // new thread only while the pool's busy threads leave a processor free:
    // beyond that the pool would grow without the work going faster (a pool
    // whose limit is far above the machine's, with loops nested in loops,
    // could otherwise make thousands). Nor one that the pool's limit would
    // refuse: asking costs its lock.
    const int poolBusy = pool.busy + alsoStarting;
    if (kind == RecruitKind::NewThread
        && (poolBusy >= pool.processors || poolBusy >= pool.maxThreads))
        return Verdict::No;
    if (!processorsLeaveRoom(loop.tasks, participants, poolBusy, pool.outside, pool.processors))
        return Verdict::No;
    if (loop.tasks)
        return loop.left > 1 && participants < loop.count ? Verdict::Pays : Verdict::No;
    if (loop.perIndexNs <= 0.0)
        return Verdict::No;
    // A new thread is made once and then serves the loops that follow; a
    // program whose loops come one after another finds it still spinning.
    // So it is judged as a spinning thread would be: its far dearer start is
    // the price of the first loop only, and where loops are far apart, the
    // rule for sleeping threads decides whether it is ever woken for them.
    const RecruitKind judged = kind == RecruitKind::NewThread ? RecruitKind::Awake : kind;
    const double work = double(loop.left) * loop.perIndexNs;
    const double start = costs.of(judged);
    const double payback = judged == RecruitKind::Asleep && alsoStarting == 0
                               ? LoopTuning::SleeperPayback
                               : LoopTuning::RecruitPayback;
    if (work >= payback * start * double(participants + 1))
        return Verdict::Pays;
    // Now and then a recruit goes out anyway, so that an estimate spoiled
    // by a run of slow recruits (a loaded machine) is measured again once
    // the machine is quiet; otherwise nothing would ever correct it. That
    // also brings back threads that went to sleep between loops that come
    // one after another: they would be spinning, and cheap, had they been
    // woken once. Only for work that a start could pay for on its own,
    // though: a loop of a few microseconds never wakes a thread. For a
    // sleeping thread that means work at least as long as its wake-up, not
    // RecruitPayback times as long (see docs/design/loop-tuning.md). Once
    // woken, a thread is found spinning by the loops that follow.
    const double explorePayback = judged == RecruitKind::Asleep ? 1.0 : LoopTuning::RecruitPayback;
    return work >= explorePayback * start ? Verdict::PaysIfExploring : Verdict::No;
}

// Whether an idle thread that found the loop published should join it, as
// participant `places` + 1. A joiner costs the loop nothing to start, only
// its arrival (`arrivalNs`: its registration and first claim, misses on
// lines the others use), so it pays while the work left per participant,
// itself included, is JoinPayback times that arrival; while the cost of an
// index is still unknown, whenever two indices are left. A thread that is
// idle holds a processor already, so the processors bound only the loop's
// share among several callers from outside (see processorsLeaveRoom()).
inline bool joinPays(const LoopView& loop, int places, int outside, int processors,
                     double arrivalNs) noexcept
{
    if (loop.left <= 0 || places >= loop.threadLimit)
        return false;
    if (!loop.tasks && outside > 1 && places >= (processors + outside - 1) / outside)
        return false;
    if (loop.tasks)
        return places < loop.count;
    if (loop.perIndexNs <= 0.0)
        return loop.left >= 2;
    return double(loop.left) * loop.perIndexNs
           >= LoopTuning::JoinPayback * arrivalNs * double(places + 1);
}

// How many of up to `wanted` more participants pay, in a loop that has made
// room for `taken` already; each counts the ones before it as starting. Only
// the first may be an exploring start, and only if explore(kind), asked
// then and only then, says it is the turn of one (it counts its calls).
template <class Explore>
int placesThatPay(const LoopView& loop, const PoolView& pool, const CostTable& costs, int taken,
                  RecruitKind kind, int wanted, Explore&& explore)
{
    int count = 0;
    while (count < wanted && taken + count < loop.threadLimit) {
        const Verdict verdict = recruitVerdict(loop, pool, costs, taken + count, kind, count);
        if (verdict == Verdict::No
            || (verdict == Verdict::PaysIfExploring && !(count == 0 && explore(kind))))
            break;
        ++count;
    }
    TRELM_INVARIANT(count <= wanted && (count == 0 || taken + count <= loop.threadLimit),
                    "a call reserves no more places than it wants or the loop's limit allows");
    return count;
}

// How many indices of `perIndexNs` each `ns` of work holds: at least 1, at
// most `left` (and so always representable, however cheap an index).
inline std::int64_t indicesOf(std::int64_t ns, double perIndexNs, std::int64_t left) noexcept
{
    return std::int64_t(std::min(double(left), std::max(1.0, double(ns) / perIndexNs)));
}

// The block size at which the loop's own overhead (`controlNs` between two
// blocks) is 1/OverheadRatio of the body's time, which is where each
// BlockSizeManager would end up after doubling from 1; from the measured
// costs, so that a new participant starts there instead of climbing. 0
// until both costs are known.
inline int costBasedBlockSize(double perIndexNs, double controlNs) noexcept
{
    if (perIndexNs <= 0.0 || controlNs <= 0.0)
        return 0;
    const double size = double(BlockSizeManager::OverheadRatio) * controlNs / perIndexNs;
    return int(std::min(size, double(INT_MAX / 2)));
}

// The floor of the guided share for a cost-based size (see
// SmallestBlockInControls).
inline int guidedFloor(int costBased) noexcept
{
    return int(std::int64_t{costBased} * LoopTuning::SmallestBlockInControls
               / BlockSizeManager::OverheadRatio);
}

// What a participant knows when it claims a block. The guided share needs
// only the first group; the lone participant's rule also asks
// `recruitWouldPay`, a callable, and only when it applies, since answering
// reads the pool.
struct ClaimView
{
    bool tasks = false;
    bool hasPool = true;
    bool hasFuture = false; // the job can be watched, cancelled, suspended
    std::int64_t left = 1;  // offsets not yet claimed, above 0
    int places = 1;         // participants the job has made room for
    // Participants that have begun, recruits that are still on their way
    // left out; 0: not known, taken as `places`.
    int arrived = 0;
    int threadLimit = 1;        // participants at most
    int wanted = 1;             // what the participant's sizing asks for, at least 1
    int smallest = 0;           // the floor of the guided share
    double perIndexNs = 0.0;    // the loop's estimate; 0: unknown
    double ownPerIndexNs = 0.0; // the participant's last timed block; 0: none
    bool enclosingDone = false; // nested in a loop that has handed out its last block
};

// What an index costs for the bound of LongestBlockNs: the participant's own
// last timed block, the best guess at its next one when the cost varies
// along the range, or before it has timed one the loop's estimate; 0 when
// neither is known.
inline double capCost(const ClaimView& claim) noexcept
{
    return claim.ownPerIndexNs > 0.0 ? claim.ownPerIndexNs : claim.perIndexNs;
}

// The size of the next block, in [1, left]. Participants that share the
// loop take a half of their fair share of what is left (guided), so that the
// blocks shrink towards the end and the participants finish together, but
// not less than `smallest` unless that is more than a whole fair share (see
// SmallestBlockInControls). A participant that is alone and for which no
// recruit would pay takes LoneBlockNs of work, or `wanted` if more; and
// everything left once that would leave less than it takes, so that a short
// loop still runs as one block and a long one ends without a sliver. The
// caller of a blocking loop that nobody can join (a limit of one thread)
// takes everything at once: its blocks would only grow from one index, seven
// timed blocks at each size, and on a loop of a few microseconds that
// bookkeeping costs more than the loop. So does a loop with no pool, in
// either form: its asynchronous form runs inside startAsync(), before anyone
// holds a handle that could watch, cancel or suspend it.
//
// Once the cost of an index is known, no block holds more than
// LongestBlockNs of work, at capCost(): the loop's estimate, shared by all,
// moves slowly and is fed only while the loop recruits. And nested in a loop that has handed out
// its last block, no block takes more than TailBlockNs: that loop's participants are about to run
// out and join the loops nested in it, and must find work to share.
template <class RecruitWouldPay>
std::int64_t blockSize(const ClaimView& claim, RecruitWouldPay&& recruitWouldPay)
{
    const std::int64_t left = claim.left;
    if (claim.tasks)
        return 1;
    std::int64_t size = 0;
    if (!claim.hasPool || (claim.places == 1 && claim.threadLimit == 1 && !claim.hasFuture)) {
        size = left;
    } else if (claim.places == 1 && claim.perIndexNs > 0.0 && !recruitWouldPay()) {
        const double perIndex = claim.perIndexNs;
        const double bounded =
            std::min(std::max(double(claim.wanted), double(LoopTuning::LoneBlockNs) / perIndex),
                     std::max(1.0, double(LoopTuning::LongestBlockNs) / capCost(claim)));
        size = bounded >= double(left) / 2.0 ? left : std::int64_t(bounded);
    } else {
        // The participants that are there share what is left; a recruit
        // still on its way (a sleeping thread takes tens of microseconds)
        // takes its share when it comes, and until then the guided share
        // would shrink the blocks of the others for nobody.
        const int there = claim.arrived > 0 ? std::min(claim.places, claim.arrived) : claim.places;
        const std::int64_t sharers = std::max<std::int64_t>(2, there);
        const std::int64_t share = std::max<std::int64_t>(1, left / (2 * sharers));
        const std::int64_t floor = std::min<std::int64_t>(claim.smallest, left / sharers);
        size = std::min<std::int64_t>(claim.wanted, std::max(share, floor));
        if (capCost(claim) > 0.0)
            size = std::min(size, indicesOf(LoopTuning::LongestBlockNs, capCost(claim), left));
    }
    TRELM_INVARIANT(size >= 1 && size <= left,
                    "a block holds at least one index and at most what is left");
    if (claim.enclosingDone && claim.perIndexNs > 0.0) {
        // Not below the guided floor, unless that floor is itself above the
        // bound of LongestBlockNs. The tail is timed at capCost() too, so
        // that a participant whose own blocks cost more than the loop's
        // estimate says keeps within LongestBlockNs here as well.
        const std::int64_t floor =
            capCost(claim) > 0.0 ? std::min<std::int64_t>(
                claim.smallest, indicesOf(LoopTuning::LongestBlockNs, capCost(claim), left))
                                 : claim.smallest;
        size = std::min(size,
                        std::max<std::int64_t>(
                            {1, floor, indicesOf(LoopTuning::TailBlockNs, capCost(claim), left)}));
    }
    return size;
}

} // namespace TrelmConcurrent::LoopPolicy

#endif // TRELM_CONCURRENT_ALGORITHMS_LOOPPOLICY_P_H
