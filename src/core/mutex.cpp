#include <core/mutex>

#include "core/spinpause_p.h"

// Contended paths of the three-state mutex (see the header).
//
// lockInternal(): spin for a few microseconds while the holder has no waiters
// (a short critical section ends within that time), then announce ourselves by
// exchanging in LockedWithWaiters and sleep until the word changes. The
// exchange both takes the lock when it was free and marks it contended;
// taking it as LockedWithWaiters when there may be nobody left waiting costs
// at most one needless notify at unlock, and never loses one.
//
// unlockInternal(): the word was LockedWithWaiters and is now Unlocked; wake
// one sleeper, which retries the exchange. notify_one uses the word's address
// only, so a woken thread that takes the lock, unlocks it and destroys the
// mutex does not race with us.

namespace {
// Long enough to outlast a short critical section whose holder runs, short
// enough that a holder that was preempted costs little more than a sleep.
constexpr std::int64_t SpinBudgetNs = 10'000;
} // namespace

void TrelmBasicMutex::lockInternal() noexcept
{
    // Spin while the word says nobody sleeps yet: the holder is most likely
    // in a critical section of a few hundred nanoseconds. The budget is time,
    // not a count of pauses, because a pause costs from a few cycles to over
    // a hundred depending on the processor.
    bool acquired = false;
    TrelmPrivate::spinUntil(
        [&]() noexcept {
            std::uint32_t state = m_state.load(std::memory_order_relaxed);
            if (state == Unlocked) {
                acquired = m_state.compare_exchange_weak(state, Locked, std::memory_order_acquire,
                                                         std::memory_order_relaxed);
                return acquired;
            }
            return state == LockedWithWaiters; // others already sleep: queue behind them
        },
        SpinBudgetNs);
    if (acquired)
        return;
    while (m_state.exchange(LockedWithWaiters, std::memory_order_acquire) != Unlocked)
        m_state.wait(LockedWithWaiters, std::memory_order_relaxed);
}

void TrelmBasicMutex::unlockInternal() noexcept
{
    m_state.notify_one();
}
