// Internal: handing a runnable to a claimed worker, and taking it there.
//
// Hand-off, starter side:  claim (fetch_and on idleBits), active + 1,
//   task = r (seq_cst), then if exchange(sleep, Awake) == Sleeping: wake.
// Worker side: take with task.exchange(nullptr); null means the start was
//   withdrawn in between, and the worker just goes on waiting.
//
// Sleeping without a lost wake-up (Dekker, all four accesses seq_cst):
//   worker:  sleep = Sleeping;  if (task) take it;  else futexWait(sleep, Sleeping)
//   starter: task = r;          if (exchange(sleep, Awake) == Sleeping) futexWake(sleep)
// Either the starter's exchange sees Sleeping, and then the futex either
// finds the word changed or is woken, or the worker's load of task, which
// comes after its store of Sleeping, sees r.
//
// Memory ordering of the hand-off: the starter's seq_cst store of task is a
// release and the worker's exchange of task is an acquire, so the worker sees
// everything the starter wrote before tryStart(), the runnable's state in
// particular. A claim's fetch_and is acq_rel and the worker's fetch_or that
// made it idle is seq_cst (a release), so the new owner also sees that the
// worker has emptied its slot and finished with its previous runnable.
//
// Both sides are on the hot path of every start, so they are inline here.
#ifndef TRELM_CORE_HANDOFF_P_H
#define TRELM_CORE_HANDOFF_P_H

#include "core/futex_p.h"
#include "core/idlespin_p.h"
#include "core/invariant_p.h"
#include "core/workerslots_p.h"

#include <sched.h>

namespace TrelmPrivate {

// The starter, owning the worker's claim, hands it `runnable` (W1).
inline void handOver(PoolWorker* worker, TrelmRunnable* runnable) noexcept
{
    TRELM_INVARIANT(worker->task.load(std::memory_order_relaxed) == nullptr,
                    "only the owner of a claim writes a slot, and only an empty one (W1)");
    worker->starterCpu.store(sched_getcpu(), std::memory_order_relaxed);
    worker->task.store(runnable, std::memory_order_seq_cst);
    if (worker->sleep.exchange(Awake, std::memory_order_seq_cst) == Sleeping) {
        // For the idle spin's measure of a wake-up: a clock read beside a
        // system call.
        worker->wokenAtNs.store(monotonicNs(), std::memory_order_relaxed);
        futexWake(&worker->sleep, 1);
    }
}

// The worker takes what its slot holds: the runnable, or null when the slot
// is empty or withdraw() took the start back first (W2).
inline TrelmRunnable* takeHandOff(PoolWorker* worker) noexcept
{
    if (!worker->task.load(std::memory_order_relaxed))
        return nullptr;
    return worker->task.exchange(nullptr, std::memory_order_acquire);
}

// withdraw()'s side of W2: takes `runnable` back from the worker's slot;
// true when it did, and the claim is then the caller's (W3).
inline bool withdrawHandOff(PoolWorker* worker, TrelmRunnable* runnable) noexcept
{
    if (worker->task.load(std::memory_order_seq_cst) != runnable)
        return false;
    TrelmRunnable* expected = runnable;
    // The one read-modify-write that races the worker's exchange (W2).
    return worker->task.compare_exchange_strong(expected, nullptr, std::memory_order_acq_rel,
                                                std::memory_order_relaxed);
}

} // namespace TrelmPrivate

#endif // TRELM_CORE_HANDOFF_P_H
