#include <core/mutex>

#include "core/spinpause_p.h"

// Contended paths of the three-state mutex (see the header).
//
// lockInternal(): spin a little while the holder has no waiters (a short
// critical section often ends within that time), then announce ourselves by
// exchanging in LockedWithWaiters and sleep until the word changes. The
// exchange both takes the lock when it was free and marks it contended;
// taking it as LockedWithWaiters when there may be nobody left waiting costs
// at most one needless notify at unlock, and never loses one.
//
// unlockInternal(): the word was LockedWithWaiters and is now Unlocked; wake
// one sleeper, which retries the exchange. notify_one uses the word's address
// only, so a woken thread that takes the lock, unlocks it and destroys the
// mutex does not race with us.

void TrelmBasicMutex::lockInternal() noexcept
{
    for (int i = 0; i < 128; ++i) {
        std::uint32_t state = m_state.load(std::memory_order_relaxed);
        if (state == Unlocked) {
            if (m_state.compare_exchange_weak(state, Locked, std::memory_order_acquire,
                                              std::memory_order_relaxed))
                return;
        } else if (state == LockedWithWaiters) {
            break; // others already sleep: queue behind them
        }
        TrelmPrivate::spinPause();
    }
    while (m_state.exchange(LockedWithWaiters, std::memory_order_acquire) != Unlocked)
        m_state.wait(LockedWithWaiters, std::memory_order_relaxed);
}

void TrelmBasicMutex::unlockInternal() noexcept
{
    m_state.notify_one();
}
