// Internal: the processor's pause hint for compare-and-swap retry loops.
#ifndef TRELM_CORE_SPINPAUSE_P_H
#define TRELM_CORE_SPINPAUSE_P_H

#include <chrono>
#include <cstdint>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace TrelmPrivate {

// Tells the processor that the caller is spinning, so that it saves power and
// frees the core's resources for a sibling hyper-thread, and avoids the memory
// order mis-speculation penalty when the awaited store arrives. It never
// yields, sleeps or blocks: a retry loop built on it stays on its core.
inline void spinPause() noexcept
{
#if defined(__x86_64__) || defined(__i386__)
    _mm_pause();
#elif defined(__aarch64__)
    asm volatile("yield" ::: "memory");
#else
    asm volatile("" ::: "memory");
#endif
}

// Spins with the pause hint until `ready()` holds or about `budgetNs`
// nanoseconds have passed; returns the last value of `ready()`. Used before
// going to sleep, where a short spin saves the sleep and wake-up when the
// awaited event is only microseconds away. The clock is read once every few
// dozen pauses, so the budget is approximate.
template <class Ready>
bool spinUntil(Ready ready, std::int64_t budgetNs) noexcept(noexcept(ready()))
{
    if (ready())
        return true;
    if (budgetNs <= 0)
        return false;
    const auto start = std::chrono::steady_clock::now();
    const auto budget = std::chrono::nanoseconds(budgetNs);
    for (;;) {
        for (int i = 0; i < 32; ++i) {
            spinPause();
            if (ready())
                return true;
        }
        if (std::chrono::steady_clock::now() - start >= budget)
            return ready();
    }
}

} // namespace TrelmPrivate

#endif // TRELM_CORE_SPINPAUSE_P_H
