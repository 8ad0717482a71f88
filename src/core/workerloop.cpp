// A pool thread's life: wait for a hand-off, run it, take the queue's head
// or go idle, and leave when one of the exits of WorkerExit is due; every
// exit is decided in exitDue() and carried out by leave().
#include "core/handoff_p.h"
#include "core/invariant_p.h"
#include "core/threadpoolprivate_p.h"

#include <bit>
#include <mutex>

#include <sched.h>

namespace TrelmPrivate {

constinit thread_local const ThreadPoolPrivate* currentPool = nullptr;
constinit thread_local PoolWorker* currentWorker = nullptr;

// Pool threads run as batch threads (Linux's SCHED_BATCH: the same share of
// the processors, no wake-up preemption). A thread that hands work to a
// sleeping pool thread is usually still at work on the same job, and the
// scheduler often queues the thread it woke on its own processor. A normal
// thread woken there preempts its waker at once, and the two then share
// that processor a scheduler tick (4 ms on many kernels) at a time, while
// the waker (often the job's owner, which the job must wait for) sits in
// the run queue and other processors idle. A batch thread waits for the
// waker to stop or for the balancer to move it to a free processor; if the
// work runs out first, the job takes its start back. This cuts the tails of
// short jobs after idleness by an order of magnitude (docs/design/
// threadpool.md). A system that refuses the change leaves the thread as it
// was, which only costs those tails.
namespace {
void setBatchScheduling() noexcept
{
#ifdef SCHED_BATCH
    sched_param param{};
    param.sched_priority = 0;
    static_cast<void>(sched_setscheduler(0, SCHED_BATCH, &param));
#endif
}
} // namespace

void ThreadPoolPrivate::workerLoop(PoolWorker* worker)
{
    currentPool = this;
    currentWorker = worker;
    setBatchScheduling();
    WorkerSlots::setAwakeHint(worker, true);
    TrelmRunnable* runnable = waitForTask(worker);
    for (;;) {
        if (const WorkerExit why = exitDue(worker, WorkerMoment::Took, runnable);
            why != WorkerExit::Stay)
            return leave(worker, why);
        TRELM_INVARIANT(!WorkerSlots::isIdle(worker),
                        "a worker that holds a runnable owns its claim (W3)");
        {
            // Left by unwinding only when the thread ends in run().
            OnLeave ended([this, worker]() noexcept { endedInRun(worker); });
            runOne(runnable);
            ended.dismiss();
        }
        if (const WorkerExit why = exitDue(worker, WorkerMoment::Ran, nullptr);
            why != WorkerExit::Stay)
            return leave(worker, why);
        runnable = nextQueued();
        if (runnable)
            continue;
        // Idle before inactive: once waitForDone() has returned, the thread
        // can be claimed at once.
        WorkerSlots::setAwakeHint(worker, true);
        WorkerSlots::makeIdle(worker);
        noteInactive();
        if (const WorkerExit why = exitDue(worker, WorkerMoment::Idle, nullptr);
            why != WorkerExit::Stay)
            return leave(worker, why);
        if (queuedCount.load(std::memory_order_seq_cst) > 0)
            drainQueue(); // may hand the queue's head to this very worker
        runnable = waitForTask(worker);
    }
}

WorkerExit ThreadPoolPrivate::exitDue(PoolWorker* worker, WorkerMoment moment,
                                      TrelmRunnable* taken) noexcept
{
    switch (moment) {
    case WorkerMoment::Took:
        if (!taken)
            return WorkerExit::Expired;
        return taken == &stopToken ? WorkerExit::Told : WorkerExit::Stay;
    case WorkerMoment::Ran:
        // A lowered limit: surplus threads leave before taking more work.
        if (!takeSurplusPlace())
            return WorkerExit::Stay;
        noteInactive();
        return WorkerExit::Surplus;
    case WorkerMoment::Idle:
        // After the idle bit (seq_cst), so that the shutdown and a lowered
        // limit, which change their word first and then look for idle
        // workers, either find this one or are seen here.
        if (!(stopping.load(std::memory_order_seq_cst)
              || liveThreads.load(std::memory_order_seq_cst)
                     > std::max(1, maxThreads.load(std::memory_order_seq_cst)))
            || !WorkerSlots::claimSelf(worker))
            return WorkerExit::Stay;
        if (stopping.load(std::memory_order_relaxed))
            return WorkerExit::Stopping;
        if (takeSurplusPlace())
            return WorkerExit::Surplus;
        WorkerSlots::makeIdle(worker);
        return WorkerExit::Stay;
    }
    return WorkerExit::Stay;
}

void ThreadPoolPrivate::leave(PoolWorker* worker, WorkerExit why) noexcept
{
    switch (why) {
    case WorkerExit::Stay:
    case WorkerExit::Expired: // expire() has retired it
        return;
    case WorkerExit::Told:
    case WorkerExit::Surplus: retire(worker, true); return;
    case WorkerExit::Stopping: retire(worker, false); return;
    }
}

TrelmRunnable* ThreadPoolPrivate::waitForTask(PoolWorker* worker) noexcept
{
    TrelmRunnable* runnable = nullptr;
    // Null from takeHandOff(): withdraw() took the start back first (W2); go
    // on waiting. Between two looks at its own slot the thread looks at the
    // board of published work, which costs a read of one shared line while
    // nothing is published.
    auto take = [&]() noexcept {
        return (runnable = takeHandOff(worker)) != nullptr
               || (board.anyOpen() && (runnable = joinOpenWork(worker)) != nullptr);
    };
    bool taken =
        spin.spinWhileHot(worker->starterCpu.load(std::memory_order_relaxed), active, take);
    while (!taken) {
        // A thread that took part in a recent job sleeps until a lead before
        // the next one is expected, then spins through its window; the
        // others sleep until a start wakes them (see idlespin_p.h).
        const std::int64_t wakeAt = spin.wakeBefore(monotonicNs(), worker->tookPartIn);
        bool due = false;
        runnable = sleepForTask(worker, wakeAt, due);
        if (!due)
            break;
        const std::int64_t now = monotonicNs();
        spin.noteTimedWake(wakeAt, now);
        WorkerSlots::setAwakeHint(worker, true);
        taken = spin.spinForArrival(spin.windowEnd(now), active, take);
    }
    // Noted here, off the starter's path, rather than at the claim.
    if (runnable && runnable != &stopToken)
        worker->tookPartIn = spin.noteBusy(monotonicNs());
    return runnable;
}

// The claim first, as a starter would take it, so that no hand-off can come
// while the thread joins (W1, W4); a starter that claimed the thread first
// has its runnable on the way, and the thread goes back to its slot. Counted
// at work before it joins, as after a start, so that the pool's counts never
// show a thread at work in a job as idle. Joined or not, it leaves as a
// worker does after a runnable: idle before inactive.
TrelmRunnable* ThreadPoolPrivate::joinOpenWork(PoolWorker* worker) noexcept
{
    if (!WorkerSlots::claimSelf(worker))
        return nullptr;
    active.fetch_add(1, std::memory_order_relaxed);
    TrelmRunnable* runnable = board.join(static_cast<unsigned>(std::countr_zero(worker->bit)));
    if (runnable)
        return runnable;
    WorkerSlots::makeIdle(worker);
    noteInactive();
    return nullptr;
}

// Sleeps until the slot holds a runnable (see "Sleeping without a lost
// wake-up" in handoff_p.h) or the expiry time has passed; or, when `wakeAt`
// is not -1 and comes first, until then: it returns null with `due` set, the
// thread awake but still idle.
TrelmRunnable* ThreadPoolPrivate::sleepForTask(PoolWorker* worker, std::int64_t wakeAt,
                                               bool& due) noexcept
{
    TrelmRunnable* runnable = nullptr;
    WorkerSlots::setAwakeHint(worker, false);
    for (;;) {
        // Cleared before the sleep, so that a wake-up is measured only from
        // a stamp of its own starter (who stamps after it found the thread
        // asleep).
        worker->wokenAtNs.store(0, std::memory_order_relaxed);
        worker->sleep.store(Sleeping, std::memory_order_seq_cst);
        if (worker->task.load(std::memory_order_seq_cst)) {
            worker->sleep.store(Awake, std::memory_order_relaxed);
            if ((runnable = takeHandOff(worker))) {
                WorkerSlots::setAwakeHint(worker, true);
                return runnable;
            }
            continue;
        }
        const int expiry = expiryMs.load(std::memory_order_relaxed);
        std::int64_t timeoutNs = expiry < 0 ? -1 : std::int64_t{expiry} * 1'000'000;
        bool forArrival = false;
        if (wakeAt >= 0) {
            const std::int64_t left = std::max<std::int64_t>(wakeAt - monotonicNs(), 0);
            if (timeoutNs < 0 || left < timeoutNs) {
                timeoutNs = left;
                forArrival = true;
            }
        }
        const bool woken = futexWait(&worker->sleep, Sleeping, timeoutNs);
        worker->sleep.store(Awake, std::memory_order_relaxed);
        if ((runnable = takeHandOff(worker))) {
            if (const std::int64_t wokenAt = worker->wokenAtNs.load(std::memory_order_relaxed);
                woken && wokenAt != 0)
                spin.noteWake(wokenAt, monotonicNs());
            WorkerSlots::setAwakeHint(worker, true);
            return runnable;
        }
        if (woken)
            continue; // spurious, a signal, or a start that was withdrawn
        if (forArrival) {
            due = true;
            return nullptr;
        }

        // Idle for the whole expiry time: leave, unless a starter has just
        // claimed this worker, in which case its runnable is on the way (or
        // will be withdrawn, which makes the worker idle again), or unless
        // work waits in the queue.
        if (WorkerSlots::claimSelf(worker)) {
            runnable = expire(worker);
            if (runnable)
                WorkerSlots::setAwakeHint(worker, true);
            return runnable;
        }
    }
}

// The thread still owns its claim (W5), holds no lock and is counted in
// liveThreads and in `active`. It leaves the count under the lock, as an
// expiring thread does (L1). Unlike one, it did not choose to leave: work
// that start() queued while it ran relied on it to come back for the queue
// (L2), so a new thread is made for that work first; with none to be had
// (the limit, or the system's refusal), the queue's work waits for the next
// start() or thread that finishes. Inactive last, so that once waitForDone()
// returns the thread is out of the count and a start() makes a new one.
// Its std::thread stays joinable: the thread is ending, and whoever reuses
// the place, or the shutdown, joins it as any exited thread.
void ThreadPoolPrivate::endedInRun(PoolWorker* worker) noexcept
{
    WorkerSlots::setAwakeHint(worker, false);
    {
        std::lock_guard held(lock);
        [[maybe_unused]] const int before = liveThreads.fetch_sub(1, std::memory_order_relaxed);
        TRELM_INVARIANT(before > 0, "a thread that ends in a runnable was counted in liveThreads");
        worker->task.store(nullptr, std::memory_order_relaxed);
        // Before its place is free: a new thread must not take the place of
        // this one, whose handle it would have to join from this very thread.
        while (!queue.empty() && startNewThreadLocked(queue.front()))
            static_cast<void>(popQueueLocked());
        slots.keepPlaceLocked(worker);
    }
    noteInactive();
}

void ThreadPoolPrivate::retire(PoolWorker* worker, bool countedOut) noexcept
{
    WorkerSlots::setAwakeHint(worker, false);
    std::lock_guard held(lock);
    // Under the lock (L1): start() must not see this thread counted once it
    // can no longer come back for the queue.
    if (!countedOut) {
        [[maybe_unused]] const int before = liveThreads.fetch_sub(1, std::memory_order_relaxed);
        TRELM_INVARIANT(before > 0, "a retiring thread was counted in liveThreads");
    }
    worker->task.store(nullptr, std::memory_order_relaxed);
    slots.keepPlaceLocked(worker);
}

TrelmRunnable* ThreadPoolPrivate::expire(PoolWorker* worker) noexcept
{
    std::lock_guard held(lock);
    // A start() queued work after this thread's last look at the queue: had
    // it seen the thread counted, it relied on it (L1); so the thread stays
    // and takes the work, as drainQueue() would have handed it.
    if (!queue.empty()) {
        TrelmRunnable* runnable = popQueueLocked();
        // Under the lock, as in drainQueue().
        active.fetch_add(1, std::memory_order_relaxed);
        return runnable;
    }
    WorkerSlots::setAwakeHint(worker, false);
    [[maybe_unused]] const int before = liveThreads.fetch_sub(1, std::memory_order_relaxed);
    TRELM_INVARIANT(before > 0, "an expiring thread was counted in liveThreads");
    worker->task.store(nullptr, std::memory_order_relaxed);
    slots.keepPlaceLocked(worker);
    return nullptr;
}

} // namespace TrelmPrivate
