// Recruiting: the mechanism that acts on LoopPolicy's answers. Reserving
// places, starting pool threads, and taking back the ones that have not
// begun once the work is gone.
#include "concurrent/algorithms/loopengine_p.h"

namespace TrelmConcurrent {

using namespace LoopInternal;
using namespace LoopTuning;

// Starts pool workers while one more pays; returns how many it started.
// Threads that are still spinning cost well under a microsecond each to
// start; a sleeping one costs the recruiter the system call that wakes it,
// and it arrives some tens of microseconds later. Up to StartsPerCall of
// either kind go out at once, as many as the pool shows idle and pay; a
// thread that must be created costs far more, so one per call. The recruits
// recruit too, so the job spreads over the pool as a tree and no
// participant spends its time handing out work instead of doing it; with
// one sleeping thread a call, each level of that tree would wait for a
// wake-up and a block. Called by participants only, so that taking back
// starts (which unregisters them) never brings the barrier to 0.
//
// The starts of one call are reserved, counted and checked against the end
// of the work together, and timed as one: each of those steps touches a
// line that the threads just started touch too, as they begin to recruit in
// turn, and done once per start those misses would cost the recruiter more
// than the start. (Measurements: docs/design/loop-tuning.md.)
int ParallelLoopEngine::Recruiting::recruit(ParallelLoopEngine& e, bool* nonePaid)
{
    if (nonePaid)
        *nonePaid = false;
    if (!e.pool)
        return 0;
    const LoopPolicy::PoolView seen = viewOf(*e.pool);
    // The threads that spin now are started here: a few starts by one
    // recruiter touch lines that stay in its cache, where as many joiners
    // arriving at once would pass each line from one to the next. With none
    // left spinning, the loop is published for the threads that come free
    // later, from other work (see open()), and the starts go on for threads
    // that must be woken or made, when they pay. Those include threads that
    // sleep between loops that come one after another: the pool wakes a
    // thread ahead of the job it expects next only once it took part in
    // recent ones, so a loop shown to none of them would leave the loops
    // after it alone as well (docs/design/loop-tuning.md).
    if (seen.awakeIdle == 0)
        open(e);
    const LoopPolicy::RecruitKind kind = LoopPolicy::nextKind(seen);
    const int reserved = reservePlaces(
        e, seen, kind,
        LoopPolicy::startsWanted(e.m_state.tasks, kind, LoopPolicy::idleOfNextKind(seen)));
    if (reserved == 0) {
        // With no thread spinning, no joiner is there to weigh either.
        if (nonePaid)
            *nonePaid = seen.awakeIdle == 0
                        || e.m_state.openWork.publication.load(std::memory_order_relaxed) < 0;
        return 0;
    }
    TRELM_INVARIANT(e.m_state.places.load(std::memory_order_relaxed) <= e.m_state.threadLimit,
                    "reserved places keep the loop within its limit of participants");
    // R1 (see workIsGone()): counted before the first start, for all of
    // them, so that a scan of the pool that misses the count misses every
    // start too.
    e.m_state.recruitsStarted.fetch_add(reserved, std::memory_order_seq_cst);
    const std::int64_t startedAt = nowNs();
    int started = 0;
    while (started < reserved && !e.m_state.workGone.load(std::memory_order_relaxed)
           && e.startThreadInternal())
        ++started;
    TRELM_INVARIANT(started <= reserved, "a call starts no more threads than it reserved");
    if (started > 0)
        recruitCost(int(kind)).addSample((nowNs() - startedAt) / started);
    if (e.m_state.trace && started > 0)
        e.m_state.trace->recordRecruits(e.m_state.traceJob, ParallelTrace::RecruitEvent::Started,
                                        started, int(kind), startedAt);
    if (started < reserved) {
        e.m_state.places.fetch_sub(reserved - started, std::memory_order_relaxed);
        e.m_state.recruitsStarted.fetch_sub(reserved - started, std::memory_order_relaxed);
    }
    // R1: the end of the work is read after the starts; seen here, the
    // starts are taken back here.
    if (started > 0 && e.m_state.workGone.load(std::memory_order_seq_cst))
        takeBackRecruits(e);
    return started;
}

// A blocking loop nested in one of this loop's blocks is about to recruit:
// this loop takes the recruits instead, if it has indices left and they pay
// here. Its blocks are coarser than the nested loop's, so a thread spends
// less of its time on claiming and recruiting in them, and each of its
// blocks brings its own nested loop, which the thread then runs alone at
// full speed. A thread that the nested loop took instead would stay in it
// until it ends, while this loop had to wait for its first block before it
// could recruit at all, and its other indices would begin late.
//
// Until this loop's first block ends, the cost of its indices is unknown,
// and the nested loop is the first to know something: its whole work, which
// one index of the block contains. Spread over the block's indices, that is
// a lower bound on what an index costs, as far as the nested loop's own
// estimate holds (timed on its first blocks, which may have run cold, it
// may err high). The block's own time replaces it when the block ends.
//
// Called by participants of the nested loop, which may be no participants
// of this one: safe, since this loop's participant that runs the block is
// registered in the barrier until the nested loop has returned, so the
// barrier cannot reach 0 meanwhile and this engine outlives the call.
bool ParallelLoopEngine::Recruiting::recruitAround(ParallelLoopEngine& e, std::int64_t blockIndices,
                                                   double nestedWorkNs)
{
    if (e.m_state.tasks
        || e.m_state.places.load(std::memory_order_relaxed) >= e.m_state.threadLimit)
        return false;
    if (e.m_state.perIndexNs.load(std::memory_order_relaxed) <= 0.0) {
        double unknown = 0.0;
        e.m_state.perIndexNs.compare_exchange_strong(unknown, nestedWorkNs / double(blockIndices),
                                                     std::memory_order_relaxed);
    }
    return recruit(e) > 0;
}

// Reserves places for up to `wanted` more participants of `kind`, as many
// as pay, and returns how many. Every participant recruits at once, so a
// check of the count followed by a start could overshoot and put one thread
// more than the pool has; a reservation cannot. `seen` is the snapshot the
// kind was chosen on; a retry takes a new one.
int ParallelLoopEngine::Recruiting::reservePlaces(ParallelLoopEngine& e, LoopPolicy::PoolView seen,
                                                  LoopPolicy::RecruitKind kind, int wanted)
{
    if (e.throttleRequested() || e.m_state.stopped.load(std::memory_order_relaxed)
        || e.m_state.workGone.load(std::memory_order_relaxed))
        return 0;
    const auto explore = [](LoopPolicy::RecruitKind of) { return recruitCost(int(of)).explore(); };
    int taken = e.m_state.places.load(std::memory_order_relaxed);
    for (;;) {
        const int count = LoopPolicy::placesThatPay(Policy::loopOf(e), seen, currentCosts(), taken,
                                                    kind, wanted, explore);
        if (count == 0)
            return 0;
        if (e.m_state.places.compare_exchange_weak(taken, taken + count, std::memory_order_relaxed))
            return count;
        seen = viewOf(*e.pool);
    }
}

// Taking back recruits: the mechanism's ordering invariant.
//
// R1. A recruiter raises m_state.recruitsStarted before its first start and reads
//     m_state.workGone after its last one; the participant that finds the work
//     gone sets m_state.workGone and then reads m_state.recruitsStarted (and, through
//     withdrawUnstartedThreads(), the pool's hand-off slots). All four are
//     seq_cst, so they fall into one total order: either that participant
//     sees the count raised, and its scan of the pool finds every start
//     made before it, or the recruiter sees the flag and takes its starts
//     back itself. No start stays unclaimed in the pool once the work is
//     gone, so the job never waits for a thread that is still waking up.
//
// The work has run out (or failed, or was cancelled) for everyone: takes
// back the recruits that have not begun. Called by a registered
// participant. The first to get here scans the pool; later starts are taken
// back by their recruiters (see recruit()).
void ParallelLoopEngine::Recruiting::workIsGone(ParallelLoopEngine& e)
{
    TRELM_INVARIANT(e.barrier.currentCount() != 0,
                    "the end of the work is declared by a registered participant");
    if (e.m_state.workGone.load(std::memory_order_relaxed)
        || e.m_state.workGone.exchange(true, std::memory_order_seq_cst))
        return;
    // R1. A job that never recruited has nothing to take back and skips the
    // scan of the pool.
    if (e.m_state.recruitsStarted.load(std::memory_order_seq_cst) == 0)
        return;
    takeBackRecruits(e);
}

void ParallelLoopEngine::Recruiting::takeBackRecruits(ParallelLoopEngine& e)
{
    const int taken = e.withdrawUnstartedThreads();
    if (taken == 0)
        return;
    if (e.m_state.trace)
        e.m_state.trace->recordRecruits(e.m_state.traceJob, ParallelTrace::RecruitEvent::TakenBack,
                                        taken, 0, ParallelTrace::now());
    TRELM_INVARIANT(taken <= e.m_state.recruitsStarted.load(std::memory_order_relaxed),
                    "only started recruits are taken back (R1)");
    e.m_state.recruitsTakenBack.fetch_add(taken, std::memory_order_relaxed);
    e.m_state.places.fetch_sub(taken, std::memory_order_relaxed);
}

// Joining: the loop published on the pool's board of open work, and the
// idle threads that join it of their own accord (see TrelmOpenWork, and the
// board's own protocol in src/core/openwork_p.h).
//
// J1. The loop is published by a registered participant and closed by every
//     participant before it leaves the loop (its Participant's leave() and
//     destructor, on every path out of threadWork(), exceptions included).
//     The participant that published is one of them, so while the loop is
//     published some participant is registered and the barrier's count is
//     above 0.
// J2. join() runs only within a visit of the board (O2 there), and close()
//     returns only once the visits that could have found the loop are over
//     (O3). By J1 every join() therefore finds the count above 0, and its
//     registration (barrier.acquire()) is never the one that restarts a
//     barrier whose owner may have stopped waiting; the engine outlives
//     every join() because the owner waits for the barrier, and the barrier
//     for the participant that closes.
// J3. `publication` moves NotOpened -> Opening -> a number or Closed, and a
//     number -> Closed, each step one compare-and-swap, so exactly one
//     thread unpublishes a publication: close() when it takes the number,
//     open() itself when close() came while it was publishing.
// Relaxed throughout the loop's own words: what a joiner needs of the job
// reaches it through the board (the publication is a release, the visit's
// load an acquire), and its registration through the barrier.
namespace {
constexpr int Opening = -3;
} // namespace

// Called by a recruiter that found no thread spinning, once the cost of an
// index is known: publishes the loop once, when a joiner pays. Not a loop of
// tasks: each task is presumed to be worth a start, and the starts reach the
// threads as they come free (the tasks' recruiting asks at every task).
void ParallelLoopEngine::Recruiting::open(ParallelLoopEngine& e) noexcept
{
    ParallelDetail::LoopOpenWork& work = e.m_state.openWork;
    int seen = work.publication.load(std::memory_order_relaxed);
    if (seen != ParallelDetail::LoopOpenWork::NotOpened || !e.pool || e.m_state.tasks
        || !joinPays(e, e.m_state.places.load(std::memory_order_relaxed))
        || !work.publication.compare_exchange_strong(seen, Opening, std::memory_order_relaxed))
        return;
    const int number = e.pool->publish(&work);
    int opening = Opening;
    if (!work.publication.compare_exchange_strong(
            opening, number >= 0 ? number : ParallelDetail::LoopOpenWork::Closed,
            std::memory_order_relaxed)
        && number >= 0)
        e.pool->unpublish(number, &work); // J3: closed meanwhile
}

void ParallelLoopEngine::Recruiting::close(ParallelLoopEngine& e) noexcept
{
    ParallelDetail::LoopOpenWork& work = e.m_state.openWork;
    int seen = work.publication.load(std::memory_order_relaxed);
    while (seen != ParallelDetail::LoopOpenWork::Closed) {
        if (work.publication.compare_exchange_weak(seen, ParallelDetail::LoopOpenWork::Closed,
                                                   std::memory_order_relaxed)) {
            if (seen >= 0)
                e.pool->unpublish(seen, &work);
            return;
        }
    }
}

bool ParallelLoopEngine::Recruiting::joinPays(const ParallelLoopEngine& e, int places) noexcept
{
    return LoopPolicy::joinPays(Policy::loopOf(e), places, TrelmThreadPool::outsideWorkers(),
                                processors(), joinCost().estimateNs());
}

// An idle pool thread found the loop published: reserves it a place, if one
// more participant pays, and registers it (J2).
TrelmRunnable* ParallelLoopEngine::Recruiting::join(ParallelLoopEngine& e) noexcept
{
    if (e.m_state.stopped.load(std::memory_order_relaxed)
        || e.m_state.workGone.load(std::memory_order_relaxed))
        return nullptr;
    int taken = e.m_state.places.load(std::memory_order_relaxed);
    do {
        if (!joinPays(e, taken))
            return nullptr;
    } while (!e.m_state.places.compare_exchange_weak(taken, taken + 1, std::memory_order_relaxed));
    TRELM_INVARIANT(e.barrier.currentCount() != 0,
                    "a published loop has a registered participant (J1)");
    e.acquireBarrierSemaphore();
    joinedAtNs = nowNs(); // this is the joiner's thread; see Participant::run()
    return &e;
}

} // namespace TrelmConcurrent

namespace TrelmConcurrent::ParallelDetail {

TrelmRunnable* LoopOpenWork::join() noexcept
{
    return ParallelLoopEngine::Recruiting::join(m_engine);
}

} // namespace TrelmConcurrent::ParallelDetail
