#include <concurrent/threadengine>

#include "core/spinpause_p.h"

#include <cassert>
#include <stdexcept>

// The barrier's protocol
//
// count's magnitude is the number of registered participants; a negative
// sign says that one waiter has announced itself and sleeps, or is about to
// sleep, on semaphore (header: invariants I1 to I4).
//
//   acquire()           c >= 0: c -> c + 1       c < 0: c -> c - 1
//   release()           c == -1: c -> 0, then release the semaphore
//                       c < -1:  c -> c + 1      c > 0:  c -> c - 1
//   releaseIfNotLast()  |c| == 1: refuse, no change; otherwise as release()
//   wait()              c == 0: return;  c > 0: c -> -c, then acquire the
//                       semaphore
//
// Every step is one compare-and-swap on count from the value just loaded, so
// each operation acts on one consistent value and the sign survives every
// join and leave. The interleavings that matter:
//
// * The waiter comes first: it swaps n for -n; the leavers then count up
//   towards 0 and the one that swaps -1 for 0 releases the semaphore, which
//   the waiter is asleep on, or about to take without sleeping.
// * The last leaver comes first: it swaps 1 for 0 (no waiter, nothing to
//   release); the waiter then loads 0 and returns without sleeping.
// * A join races the waiter: an acquire() between the waiter's load and its
//   compare-and-swap makes that swap fail, and the waiter retries with the
//   new magnitude; an acquire() after the swap counts from -n to -n-1, so
//   the newcomer is waited for too.
// * The last leaver and the waiter race on 1: exactly one compare-and-swap
//   wins. If the leaver's 1 -> 0 wins, the waiter retries and sees 0; if the
//   waiter's 1 -> -1 wins, the leaver retries, finds -1 and releases.
//
// No wake-up is lost: the waiter sleeps only after its swap made count
// negative, and from then on the participant that brings count to 0 must do
// so from -1 and releases the semaphore (a semaphore keeps the permit if the
// waiter is not yet asleep). No early wake-up: the semaphore is released only
// after the swap to 0 succeeded, so when the waiter wakes count reads 0.
//
// Memory ordering: every compare-and-swap is seq_cst (acq_rel would do): the
// leavers' swaps form one chain of read-modify-writes on count, so the one
// that reaches 0 has acquired the writes of every participant that left
// before it; its semaphore release hands them on to the waiter's acquire.
// The plain loads are relaxed: a stale value only makes the swap fail. The
// load in wait() that may return at once at 0 is an acquire, so that the
// waiter then sees what the participants wrote, as if it had slept.

namespace TrelmConcurrent {

ThreadBarrier::ThreadBarrier() noexcept : count(0), semaphore(0) {}

ThreadBarrier::~ThreadBarrier() = default;

void ThreadBarrier::acquire() noexcept
{
    std::int32_t c = count.load(std::memory_order_relaxed);
    for (;;) {
        // Grow the magnitude, keep the sign (I2 counts this participant).
        const std::int32_t next = c >= 0 ? c + 1 : c - 1;
        if (count.compare_exchange_weak(c, next, std::memory_order_seq_cst,
                                        std::memory_order_relaxed))
            return;
        TrelmPrivate::spinPause();
    }
}

int ThreadBarrier::release() noexcept
{
    std::int32_t c = count.load(std::memory_order_relaxed);
    for (;;) {
        assert(c != 0 && "ThreadBarrier::release: no participant is registered (I3)");
        if (c == -1) {
            if (count.compare_exchange_weak(c, 0, std::memory_order_seq_cst,
                                            std::memory_order_relaxed)) {
                // I4. The waiter may now wake, return and destroy the barrier
                // with the engine around it: nothing of *this is read after
                // this call, and the semaphore itself touches only its word's
                // address once the permit is visible.
                semaphore.release(1);
                return 0;
            }
        } else if (c < -1) {
            if (count.compare_exchange_weak(c, c + 1, std::memory_order_seq_cst,
                                            std::memory_order_relaxed))
                return -(c + 1);
        } else {
            if (count.compare_exchange_weak(c, c - 1, std::memory_order_seq_cst,
                                            std::memory_order_relaxed))
                return c - 1;
        }
        TrelmPrivate::spinPause();
    }
}

bool ThreadBarrier::releaseIfNotLast() noexcept
{
    std::int32_t c = count.load(std::memory_order_relaxed);
    for (;;) {
        assert(c != 0 && "ThreadBarrier::releaseIfNotLast: no participant is registered (I3)");
        // The last participant never leaves this way: it is the one that
        // must take count to 0 through release().
        if (c == 1 || c == -1)
            return false;
        const std::int32_t next = c < 0 ? c + 1 : c - 1;
        if (count.compare_exchange_weak(c, next, std::memory_order_seq_cst,
                                        std::memory_order_relaxed))
            return true;
        TrelmPrivate::spinPause();
    }
}

void ThreadBarrier::wait()
{
    std::int32_t c = count.load(std::memory_order_acquire);
    for (;;) {
        if (c == 0)
            return;
        if (c < 0)
            throw std::logic_error("ThreadBarrier::wait: another thread is already waiting");
        // Announce the waiter: the participant that later swaps -1 for 0
        // owes us one permit.
        if (count.compare_exchange_weak(c, -c, std::memory_order_seq_cst,
                                        std::memory_order_acquire))
            break;
        TrelmPrivate::spinPause();
    }
    semaphore.acquire(1);
    // count is 0 now, and every participant's writes before it left are
    // visible here. The caller may destroy the barrier.
}

} // namespace TrelmConcurrent
