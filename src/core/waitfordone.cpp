// waitForDone(), and the count of runnables at work that it waits on.
//
// waitForDone() on a pool thread (waitForOthers()) waits until active, the
// threads at work, equals poolWaiters, the pool threads waiting there, with
// an empty queue; noteInactive() notifies on every drop of active while a
// pool thread waits. Such a waiter runs queued work itself instead of
// sleeping, counted out of poolWaiters meanwhile (it is at work).
#include "core/invariant_p.h"
#include "core/threadpoolprivate_p.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <optional>

namespace TrelmPrivate {

void ThreadPoolPrivate::noteInactive() noexcept
{
    // seq_cst on both sides: waitForDone() raises doneWaiters (and, on a
    // pool thread, then poolWaiters) and then reads active; here active
    // drops and then poolWaiters and doneWaiters are read. One of the two
    // sees the other, and the notification is made under the lock, which the
    // waiter holds from its check until it sleeps. Pool threads that wait
    // wait for active to come down to their own number, not to 0: while any
    // waits, every drop notifies (rare, and never on the path of a pool
    // nobody waits on).
    const int before = active.fetch_sub(1, std::memory_order_seq_cst);
    TRELM_INVARIANT(before > 0, "a runnable that ends was counted in active");
    if (before == 1)
        spin.noteIdle(monotonicNs());
    if ((before == 1 || poolWaiters.load(std::memory_order_seq_cst) > 0)
        && doneWaiters.load(std::memory_order_seq_cst) > 0) {
        std::lock_guard held(lock);
        doneChanged.notifyAll();
    }
}

// waitForDone() on a thread of this pool, so inside one of its runnables
// (see the header). The caller counts in `active`, like every thread at work,
// and in poolWaiters while it waits: the others are done when the two are
// equal and the queue is empty. So waiters do not wait for each other: they
// all wait for the same state, and would otherwise never return. While the
// queue holds work, the waiter runs it itself rather than sleep, since the
// threads that could take it may all be waiting too (in a pool of one, say);
// it is at work then, so it leaves poolWaiters meanwhile, but stays in
// `active`, as the thread that runs the runnable.
bool ThreadPoolPrivate::waitForOthers(int msecs)
{
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(std::max(msecs, 0));
    std::unique_lock held(lock);
    // Before poolWaiters, and both before the check: see noteInactive().
    doneWaiters.fetch_add(1, std::memory_order_seq_cst);
    poolWaiters.fetch_add(1, std::memory_order_seq_cst);
    doneChanged.notifyAll(); // waiters that only waited for this thread are done
    bool done = false;
    for (;;) {
        done = othersDoneLocked();
        if (done)
            break;
        if (!queue.empty()) {
            // A run is not cut short: past the deadline, take no more.
            if (msecs >= 0 && Clock::now() >= deadline)
                break;
            TrelmRunnable* const runnable = popQueueLocked();
            poolWaiters.fetch_sub(1, std::memory_order_seq_cst);
            held.unlock();
            {
                // Left by unwinding when the thread ends in the runnable: it
                // waits no more. It stays in `active` until its worker loop
                // counts it out.
                OnLeave ended(
                    [this]() noexcept { doneWaiters.fetch_sub(1, std::memory_order_relaxed); });
                runOneOrTerminate(runnable);
                ended.dismiss();
            }
            held.lock();
            poolWaiters.fetch_add(1, std::memory_order_seq_cst);
            doneChanged.notifyAll();
            continue;
        }
        if (!doneChanged.waitUntil(held, msecs < 0 ? std::nullopt : std::optional(deadline))) {
            done = othersDoneLocked();
            break;
        }
    }
    [[maybe_unused]] const int waiters = poolWaiters.fetch_sub(1, std::memory_order_seq_cst);
    TRELM_INVARIANT(waiters > 0 && waiters <= active.load(std::memory_order_relaxed),
                    "pool threads waiting in waitForDone() are among those at work");
    doneWaiters.fetch_sub(1, std::memory_order_relaxed);
    return done;
}

bool ThreadPoolPrivate::waitForDone(int msecs)
{
    // currentPool is this thread's own, set once: only a runnable of this
    // pool can be running here.
    if (currentPool == this)
        return waitForOthers(msecs);
    std::unique_lock held(lock);
    doneWaiters.fetch_add(1, std::memory_order_seq_cst);
    std::optional<LockedSignal::Clock::time_point> deadline;
    if (msecs >= 0)
        deadline = LockedSignal::Clock::now() + std::chrono::milliseconds(msecs);
    bool result = true;
    while (!doneLocked()) {
        if (!doneChanged.waitUntil(held, deadline)) {
            result = doneLocked();
            break;
        }
    }
    doneWaiters.fetch_sub(1, std::memory_order_relaxed);
    return result;
}

} // namespace TrelmPrivate
