// Starting work: handing a runnable to an idle thread or to a new one, taking
// unstarted starts back, and the limit on threads.
#include "core/backoff_p.h"
#include "core/handoff_p.h"
#include "core/invariant_p.h"
#include "core/threadpool_p.h"
#include "core/threadpoolprivate_p.h"

#include <mutex>
#include <system_error>
#include <thread>

namespace TrelmPrivate {

namespace {

// The error that thread creation fails with, for the tests; 0 normally (see
// setThreadCreationFailure()). Relaxed: it orders nothing, and it is read
// only where a thread is about to be created, which costs far more.
constinit std::atomic<int> threadCreationFailure{0};

} // namespace

void setThreadCreationFailure(int error) noexcept
{
    threadCreationFailure.store(error, std::memory_order_relaxed);
}

bool ThreadPoolPrivate::tryStart(TrelmRunnable* runnable) noexcept
{
    if (closed.load(std::memory_order_relaxed))
        return false;
    if (PoolWorker* worker = slots.claimIdle()) {
        active.fetch_add(1, std::memory_order_relaxed);
        handOver(worker, runnable);
        return true;
    }
    if (liveThreads.load(std::memory_order_relaxed) >= effectiveMax())
        return false;
    std::lock_guard held(lock);
    return startNewThreadLocked(runnable);
}

bool ThreadPoolPrivate::startNewThreadLocked(TrelmRunnable* runnable) noexcept
{
    if (liveThreads.load(std::memory_order_relaxed) >= effectiveMax()
        || stopping.load(std::memory_order_relaxed)) // written under the lock
        return false;
    PoolWorker* worker = slots.freePlaceLocked();
    if (!worker) {
        creationError = std::make_error_code(std::errc::not_enough_memory);
        return false;
    }
    try {
        if (worker->thread.joinable())
            worker->thread.join(); // it has exited, or is returning from its loop
        TRELM_INVARIANT(!WorkerSlots::isIdle(worker) && !worker->awakeBitSet,
                        "a free place is neither idle nor awake: its thread retired (W5)");
        if (const int error = threadCreationFailure.load(std::memory_order_relaxed))
            throw std::system_error(error, std::generic_category(), "thread creation refused");
        worker->sleep.store(Awake, std::memory_order_relaxed);
        worker->task.store(nullptr, std::memory_order_relaxed);
        // Created under the lock, so that no one reuses the place before its
        // thread handle is stored; the new thread needs the lock only when it
        // retires. It starts waiting with its idle bit clear: this starter
        // owns its claim, as after any claim.
        worker->thread = std::thread([this, worker] { workerLoop(worker); });
    } catch (const std::system_error& error) {
        // No thread (the process is at its limit, or no address space is
        // left for a stack): keep nothing, as promised. Nothing was put in
        // the slot, so nobody can have withdrawn anything from it.
        creationError = error.code();
        slots.keepPlaceLocked(worker);
        return false;
    } catch (...) {
        creationError = std::make_error_code(std::errc::not_enough_memory); // std::bad_alloc
        slots.keepPlaceLocked(worker);
        return false;
    }
    liveThreads.fetch_add(1, std::memory_order_relaxed);
    // Active before the hand-off, as in tryStart(): a withdraw() that takes
    // the start back counts it inactive again.
    active.fetch_add(1, std::memory_order_relaxed);
    handOver(worker, runnable);
    return true;
}

int ThreadPoolPrivate::withdraw(TrelmRunnable* runnable) noexcept
{
    // Memory ordering: the scan's loads are seq_cst, like the stores of a
    // hand-off (and of a new place). A caller that sets a flag of its own
    // (seq_cst) before calling withdraw(), while starters read that flag
    // (seq_cst) after each start, gets a guarantee: every start either is
    // seen by this scan or its starter sees the flag and can withdraw it
    // itself.
    int taken = 0;
    const int places = slots.places();
    for (int i = 0; i < places; ++i) {
        PoolWorker& worker = slots.workerAt(i);
        if (!withdrawHandOff(&worker, runnable))
            continue;
        // The claim is ours now (W3): the worker, still waiting, is idle
        // again.
        TRELM_INVARIANT(!WorkerSlots::isIdle(&worker),
                        "the worker of a withdrawn hand-off is still claimed (W3)");
        ++taken;
        WorkerSlots::makeIdle(&worker);
        noteInactive();
    }
    taken += withdrawQueued(runnable);
    if (taken > 0 && queuedCount.load(std::memory_order_seq_cst) > 0)
        drainQueue(); // the workers given back may serve the queue
    return taken;
}

void ThreadPoolPrivate::setMaxThreads(int maxThreadCount) noexcept
{
    {
        std::lock_guard held(lock);
        // seq_cst: pairs with a worker going idle, which reads the limit
        // after setting its idle bit (see exitDue()).
        maxThreads.store(maxThreadCount, std::memory_order_seq_cst);
        // A higher limit: start threads for whatever waits in the queue.
        while (!queue.empty()) {
            if (!startNewThreadLocked(queue.front()))
                break;
            static_cast<void>(popQueueLocked());
        }
    }
    // A lower one: idle threads beyond it leave now; busy ones when they
    // finish. Each place is taken from liveThreads before its thread is
    // told to stop, so that surplus threads leaving by themselves and these
    // never take the count below the limit.
    while (takeSurplusPlace()) {
        PoolWorker* worker = slots.claimIdle();
        if (!worker) {
            liveThreads.fetch_add(1, std::memory_order_relaxed);
            break;
        }
        handOver(worker, &stopToken);
    }
}

bool ThreadPoolPrivate::takeSurplusPlace() noexcept
{
    Backoff backoff;
    int live = liveThreads.load(std::memory_order_relaxed);
    while (live > effectiveMax()) {
        // Relaxed: a count of places, ordering nothing; L1 holds because the
        // loop never takes the count to the limit or below.
        if (liveThreads.compare_exchange_weak(live, live - 1, std::memory_order_relaxed))
            return true;
        backoff.retry();
    }
    return false;
}

} // namespace TrelmPrivate
