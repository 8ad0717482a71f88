// Internal: a condition variable for the pool's lock that survives fork().
#ifndef TRELM_CORE_LOCKEDSIGNAL_P_H
#define TRELM_CORE_LOCKEDSIGNAL_P_H

#include "core/futex_p.h"

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdint>
#include <optional>

namespace TrelmPrivate {

// A condition variable on a futex word: a waiter reads the word's generation
// under the lock, together with what it waits for, and sleeps while the
// generation stays; a notifier changes the state under the lock and then
// advances the generation and wakes everyone. So a notification that comes
// after the waiter's check changes the word before the waiter sleeps, or
// wakes it. Unlike std::condition_variable it keeps no count of its waiters,
// which fork() would leave wrong in the child (where a waiter counted in the
// parent does not exist), and which would then block the child's next
// notification for ever.
class LockedSignal
{
public:
    using Clock = std::chrono::steady_clock;

    // Under the lock, after the change that waiters wait for.
    void notifyAll() noexcept
    {
        // seq_cst: the kernel compares the word in futexWait() afterwards.
        m_generation.fetch_add(1, std::memory_order_seq_cst);
        futexWake(&m_generation, INT_MAX);
    }

    // Called with `held` locked; unlocks it while it sleeps and locks it
    // again. Returns false once `deadline` (none: no limit) has passed; true
    // otherwise, spuriously too: the caller checks again what it waits for.
    template <class Lock>
    bool waitUntil(Lock& held, std::optional<Clock::time_point> deadline) noexcept
    {
        const std::uint32_t seen = m_generation.load(std::memory_order_relaxed); // under the lock
        std::int64_t timeoutNs = -1;
        if (deadline) {
            timeoutNs =
                std::chrono::duration_cast<std::chrono::nanoseconds>(*deadline - Clock::now())
                    .count();
            if (timeoutNs <= 0)
                return false;
        }
        held.unlock();
        const bool woken = futexWait(&m_generation, seen, timeoutNs);
        held.lock();
        return woken || !deadline || Clock::now() < *deadline;
    }

private:
    std::atomic<std::uint32_t> m_generation{0};
};

} // namespace TrelmPrivate

#endif // TRELM_CORE_LOCKEDSIGNAL_P_H
