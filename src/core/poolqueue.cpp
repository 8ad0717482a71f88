// The queue of start(): runnables that found no idle thread wait here for
// the next thread that finishes or goes idle.
//
// Going idle without stranding the queue (Dekker): a worker sets its idle
// bit (seq_cst) and then reads queuedCount (seq_cst); start() raises
// queuedCount (seq_cst) and then scans the idle bits (seq_cst). Either the
// worker sees the queued runnable, or start() sees the idle worker; both
// then drain the queue through drainQueue(). The shutdown's `stopping`
// flag pairs with the idle bit the same way.
//
// Queueing only behind a thread that will take the queue:
//   L1  liveThreads, the threads counted as existing, comes down to 0 only
//       under the lock: a thread that expires or stops leaves the count
//       under it (expire(), retire()), and a surplus thread leaves it
//       without the lock only while more than the limit, so at least one,
//       stay counted (takeSurplusPlace()). (The shutdown is the exception:
//       once `stopping` is set under the lock, start() queues no more.)
//   L2  Every counted thread comes back for the queue before it exits: a
//       busy one looks at the queue when its runnable ends, an idle one is
//       claimed by drainQueue() or sees queuedCount (the Dekker pair above),
//       and one that expires looks at the queue under the lock and stays to
//       run its head when there is one (expire()). A surplus thread exits
//       without looking, but leaves counted threads behind (L1), which do.
// So start() queues, under the lock, only while liveThreads is above 0; at 0
// no thread exists, and it creates one or throws. Thread creation fails only
// in the system (or through the tests' setThreadCreationFailure()), and
// tryStart() then simply refuses.
//
// queuedCount mirrors the queue's length: both change together under the
// lock, and the count lets the lock-free paths look without taking it.
#include "core/handoff_p.h"
#include "core/invariant_p.h"
#include "core/threadpoolprivate_p.h"

#include <algorithm>
#include <mutex>
#include <system_error>

namespace TrelmPrivate {

void ThreadPoolPrivate::start(TrelmRunnable* runnable)
{
    if (tryStart(runnable))
        return;
    {
        std::unique_lock held(lock);
        // A stopped pool, or a closed one whose threads have all gone: no
        // thread will come for the queue any more. A closed one's queue is
        // for its own threads only, so that callers outside the pool cannot
        // keep its shutdown waiting (see "Stopping").
        if (stopping.load(std::memory_order_relaxed)
            || (closed.load(std::memory_order_relaxed)
                && (liveThreads.load(std::memory_order_relaxed) == 0 || currentPool != this))) {
            held.unlock();
            runOneOrTerminate(runnable);
            return;
        }
        if (liveThreads.load(std::memory_order_relaxed) == 0) {
            // No thread at all (L1): nobody would ever take the queue. The
            // last one may have left since tryStart() looked; ask for a new
            // one again, and report the system's refusal.
            if (startNewThreadLocked(runnable))
                return;
            throw std::system_error(creationError,
                                    "TrelmThreadPool::start: no thread could be created");
        }
        // A thread exists, and will come back for the queue: the next one to
        // finish takes the runnable, or one that has gone idle since, through
        // drainQueue().
        queue.push_back(runnable);
        queuedCount.fetch_add(1, std::memory_order_seq_cst);
    }
    drainQueue();
}

TrelmRunnable* ThreadPoolPrivate::popQueueLocked() noexcept
{
    TRELM_INVARIANT(!queue.empty()
                        && queuedCount.load(std::memory_order_relaxed)
                               == static_cast<int>(queue.size()),
                    "queuedCount counts the queue; both change under the lock");
    TrelmRunnable* const runnable = queue.front();
    queue.pop_front();
    queuedCount.fetch_sub(1, std::memory_order_relaxed);
    return runnable;
}

TrelmRunnable* ThreadPoolPrivate::nextQueued() noexcept
{
    if (queuedCount.load(std::memory_order_relaxed) == 0)
        return nullptr;
    std::lock_guard held(lock);
    // Still counted in `active`: the thread goes on working.
    return queue.empty() ? nullptr : popQueueLocked();
}

void ThreadPoolPrivate::drainQueue() noexcept
{
    while (queuedCount.load(std::memory_order_seq_cst) > 0) {
        PoolWorker* worker = slots.claimIdle();
        if (!worker)
            return; // every thread is busy: the next to finish takes it
        TrelmRunnable* runnable = nullptr;
        {
            std::lock_guard held(lock);
            if (!queue.empty()) {
                runnable = popQueueLocked();
                // Active while the lock is held: waitForDone() checks the
                // queue and the count under it, and must not see the runnable
                // in neither.
                active.fetch_add(1, std::memory_order_relaxed);
            }
        }
        if (!runnable) {
            WorkerSlots::makeIdle(worker); // someone else emptied the queue; look again
            continue;
        }
        handOver(worker, runnable);
    }
}

int ThreadPoolPrivate::withdrawQueued(TrelmRunnable* runnable) noexcept
{
    if (queuedCount.load(std::memory_order_seq_cst) == 0)
        return 0;
    std::lock_guard held(lock);
    const auto before = queue.size();
    queue.erase(std::remove(queue.begin(), queue.end(), runnable), queue.end());
    const auto removed = static_cast<int>(before - queue.size());
    queuedCount.fetch_sub(removed, std::memory_order_relaxed);
    if (removed > 0 && (doneLocked() || othersDoneLocked()))
        doneChanged.notifyAll();
    return removed;
}

} // namespace TrelmPrivate
