// Suspension: a suspended job gives its threads back to the pool and parks,
// and resume() or cancel() takes it out again.
#include "concurrent/algorithms/loopengine_p.h"

#include <optional>

namespace TrelmConcurrent {

using namespace LoopInternal;
using namespace LoopTuning;

// A participant arrives in threadWork(). Only the last participant comes
// back there after stepping back (the others left); it counts again. With
// a suspension asked for, it steps back, or, once the job is suspended,
// parks: the result is then the one threadWork() returns. Nothing when the
// participant is to go on working (also once a resume or a cancellation
// came while it parked).
std::optional<WorkResult> ParallelLoopEngine::Parking::arriveOrPark(ParallelLoopEngine& e)
{
    if (steppedBackFrom == &e) {
        steppedBackFrom = nullptr;
        e.m_state.places.fetch_add(1, std::memory_order_relaxed);
    }
    if (!e.throttleRequested())
        return std::nullopt;
    // Read before the future's state; see park().
    const std::uint64_t wakeups = e.m_state.wakeups.load(std::memory_order_seq_cst);
    // A requested but not yet acknowledged suspension goes back to run(),
    // which acknowledges it once this is the last participant.
    if (!e.future->isSuspended())
        return stepBack(e);
    // Suspended, and this is the last participant: give the thread back to
    // the pool instead of holding it until the resume.
    if (park(e, wakeups))
        return Finished;
    return std::nullopt;
}

// A participant steps back for a suspension: it no longer counts, unless it
// turns out to be the last one, which comes back (see threadWork()). Keeping
// the count true lets the last one recruit again after a resume that came
// before the suspension took effect.
WorkResult ParallelLoopEngine::Parking::stepBack(ParallelLoopEngine& e) noexcept
{
    [[maybe_unused]] const int before = e.m_state.places.fetch_sub(1, std::memory_order_relaxed);
    TRELM_INVARIANT(before >= 1, "a participant that steps back was counted among the places");
    steppedBackFrom = &e;
    return Throttle;
}

// Parking. A suspended job gives its last thread back to the pool and keeps
// its state in the engine. While parked, the job holds one registration in
// the barrier (the token) and no participant, so the barrier does not reach
// 0 and the job does not end; m_state.parked says who owns the token.
//
// Invariants (model-checked in tests/model/park.pml, with a variant broken
// against each):
//  P1. m_state.parked is true only while the token is registered and owned by no
//      thread; whoever sets it false with an exchange owns the token and
//      must release it with threadExit() (after starting a worker, for a
//      resume).
//  P2. Only the last participant parks, and only after it has seen the
//      future suspended, having read m_state.wakeups before it looked.
//  P3. Every resume() and cancel() adds one to m_state.wakeups after changing the
//      future's state, and before it looks at m_state.parked.
//
// The race that matters: a resume or cancel arriving while the last
// participant parks. The parker reads m_state.wakeups (w0), sees the future
// suspended, sets m_state.parked and reads m_state.wakeups again; the waker changes the
// future, adds to m_state.wakeups and exchanges m_state.parked. All four operations on
// the two atomics are seq_cst, so they fall into one total order. If the
// parker's second read misses the waker's addition, that read comes first
// in the order, hence so does the parker's store, and the waker's exchange
// finds m_state.parked set: it restarts the job. If the read sees it, the parker
// tries to take the token back; the exchange gives it to exactly one of
// them. If even the first read saw the addition, the acquire on it makes
// the future's new state visible, and the parker does not park at all.
// (No fences: ThreadSanitizer does not model them.)
//
// A parked job is attached to its pool (TrelmPoolDependent) from before
// m_state.parked is set until after the token is taken back, so that a pool
// destroyed meanwhile cancels it (poolDestroying()) instead of leaving a
// handle to resume it on a pool that is gone. Whoever takes the token
// detaches first; the pool's lock orders that detach after a
// poolDestroying() in progress, whose cancellation the taker then sees.
bool ParallelLoopEngine::Parking::park(ParallelLoopEngine& e, std::uint64_t wakeupsSeen)
{
    TRELM_INVARIANT(!e.m_state.parked.load(std::memory_order_relaxed),
                    "a job parks with no token parked already (P1)");
    e.acquireBarrierSemaphore(); // the token
    e.pool->attach(&e);
    e.m_state.parked.store(true, std::memory_order_seq_cst);
    if (e.m_state.wakeups.load(std::memory_order_seq_cst) == wakeupsSeen)
        return true; // parked: a later resume or cancel finds the token
    if (!e.m_state.parked.exchange(false, std::memory_order_seq_cst))
        return true; // the waker took the token and restarts the job: leave
    TRELM_INVARIANT(e.barrier.currentCount() >= 2,
                    "the parker that takes the token back holds it and its own registration (P1)");
    e.pool->detach(&e);
    e.threadExit(); // this thread is registered, so the count stays above 0
    return false;
}

void ParallelLoopEngine::poolDestroying() noexcept
{
    // Under the pool's lock: nothing here calls the pool.
    m_state.poolGone.store(true, std::memory_order_relaxed);
    future->cancel();
    m_state.wakeups.fetch_add(1, std::memory_order_seq_cst);
    if (m_state.parked.exchange(false, std::memory_order_seq_cst)) {
        TRELM_INVARIANT(barrier.currentCount() >= 1,
                        "the token taken from a parked job is still registered (P1)");
        threadExit(); // the last unregistration: the job ends here
    }
}

void ParallelLoopEngine::resume()
{
    if (!future)
        return;
    future->resume();
    m_state.wakeups.fetch_add(1, std::memory_order_seq_cst);
    if (m_state.parked.exchange(false, std::memory_order_seq_cst))
        Parking::restart(*this);
}

void ParallelLoopEngine::cancel()
{
    if (!future)
        return;
    future->cancel();
    m_state.wakeups.fetch_add(1, std::memory_order_seq_cst);
    // A parked job has no participant to notice the cancellation: release
    // its token, which ends it (the last unregistration reports the future
    // finished).
    if (m_state.parked.exchange(false, std::memory_order_seq_cst)) {
        TRELM_INVARIANT(barrier.currentCount() >= 1,
                        "the token taken from a parked job is still registered (P1)");
        pool->detach(this);
        threadExit();
    }
}

// Called with the token owned (P1): starts a worker for the parked
// job, then releases the token. The job may end before that release (the
// worker finishes everything); the release is then the last unregistration
// and reports the future finished, on this thread.
void ParallelLoopEngine::Parking::restart(ParallelLoopEngine& e)
{
    TRELM_INVARIANT(e.barrier.currentCount() >= 1,
                    "the token taken from a parked job is still registered (P1)");
    e.pool->detach(&e);
    // A suspension asked for again meanwhile is the new worker's to
    // acknowledge: it parks the job again. A pool being destroyed has
    // cancelled the job by now (see park()).
    if (!e.isCanceled() && !e.m_state.poolGone.load(std::memory_order_relaxed)) {
        e.m_state.places.store(1, std::memory_order_relaxed);
        Job::startOrQueueWorker(e);
    }
    e.threadExit(); // the token
}

} // namespace TrelmConcurrent
