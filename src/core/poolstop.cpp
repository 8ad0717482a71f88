// Stopping a pool, and the dependents it tells when it goes.
#include "core/handoff_p.h"
#include "core/invariant_p.h"
#include "core/threadpoolprivate_p.h"

#include <mutex>

namespace TrelmPrivate {

// Stopping
//
// A pool stops in two steps. close() makes tryStart() refuse, so that jobs
// recruit no more threads and the work in progress comes to an end; start()
// on one of the pool's own threads still queues behind the threads, which
// take the queue as before, while start() on any other thread runs the
// runnable on that thread, so that a thread outside the pool that keeps
// starting work cannot keep the shutdown waiting for ever. Then,
// once the work is done, `stopping` is set under the lock: start() runs its
// runnable on the calling thread from then on , no thread is
// created any more, and the threads are told to stop and joined. What a
// start() queued in between, after the wait, is run by the thread that stops
// the pool, once it has joined the threads. The destructor frees the pool
// afterwards; the default pool stays, stopped, when the process exits.
void ThreadPoolPrivate::close() noexcept
{
    closed.store(true, std::memory_order_relaxed);
}

void ThreadPoolPrivate::shutDown()
{
    close();
    {
        // First, so that a suspended job ends instead of waiting for a
        // resume that would start it on a pool that is gone.
        std::lock_guard held(lock);
        dependentsTold = true;
        while (TrelmPoolDependent* dependent = dependents)
            tellDependentLocked(dependent);
    }
    waitForDone(-1);
    {
        // Under the lock: start() looks at the flag under it before it
        // queues, so nothing is queued after this.
        std::lock_guard held(lock);
        // seq_cst: pairs with a worker that sets its idle bit and then reads
        // stopping. Either that worker sees the flag and leaves by itself, or
        // the claims below find it idle.
        stopping.store(true, std::memory_order_seq_cst);
    }
    while (PoolWorker* worker = slots.claimIdle()) {
        liveThreads.fetch_sub(1, std::memory_order_relaxed);
        handOver(worker, &stopToken);
    }
    const int places = slots.places();
    for (int i = 0; i < places; ++i) {
        PoolWorker& worker = slots.workerAt(i);
        if (worker.thread.joinable())
            worker.thread.join();
    }
    std::unique_lock held(lock);
    TRELM_INVARIANT(liveThreads.load(std::memory_order_relaxed) == 0,
                    "a stopped pool counts no thread: each left the count as it stopped");
    while (!queue.empty()) {
        TrelmRunnable* const runnable = popQueueLocked();
        held.unlock();
        runOneOrTerminate(runnable);
        held.lock();
    }
}

void ThreadPoolPrivate::tellDependentLocked(TrelmPoolDependent* dependent) noexcept
{
    dependents = dependent->m_next;
    dependent->m_attached = false;
    dependent->m_previous = dependent->m_next = nullptr;
    dependent->poolDestroying();
}

void ThreadPoolPrivate::attach(TrelmPoolDependent* dependent) noexcept
{
    std::lock_guard held(lock);
    if (dependentsTold) {
        dependent->poolDestroying();
        return;
    }
    if (dependent->m_attached)
        return;
    dependent->m_attached = true;
    dependent->m_previous = nullptr;
    dependent->m_next = dependents;
    if (dependents)
        dependents->m_previous = dependent;
    dependents = dependent;
}

void ThreadPoolPrivate::detach(TrelmPoolDependent* dependent) noexcept
{
    std::lock_guard held(lock);
    if (!dependent->m_attached)
        return;
    if (dependent->m_previous)
        dependent->m_previous->m_next = dependent->m_next;
    else
        dependents = dependent->m_next;
    if (dependent->m_next)
        dependent->m_next->m_previous = dependent->m_previous;
    dependent->m_attached = false;
    dependent->m_previous = dependent->m_next = nullptr;
}

} // namespace TrelmPrivate
