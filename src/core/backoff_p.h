// Internal: the one backoff of the pool's retry and spin loops.
//
// Two policies, kept apart on purpose:
//
//   Backoff::retry()      after a failed compare-and-swap (or another
//                         read-modify-write that lost a race) on a contended
//                         word: 1, 2, 4, ... processor pause hints, at most
//                         MaxRetryPauses, before the next attempt. It never
//                         yields, sleeps or blocks: the winner of the race
//                         is running and finishes within nanoseconds, and a
//                         retry loop built on it stays on its core.
//   Backoff::idleStep()   one step of a thread that waits for a word to
//                         change (an idle pool thread watching its hand-off
//                         slot): IdleStepPauses pause hints, the same every
//                         step, between two looks at the word. When such a
//                         spin stops, yields or sleeps is not decided here
//                         but by the waiter's own policy (the pool's is in
//                         idlespin_p.h), which reads the clock between
//                         steps.
//
// Usage:
//   Backoff backoff;
//   while (!word.compare_exchange_weak(seen, next(seen)))
//       backoff.retry();
#ifndef TRELM_CORE_BACKOFF_P_H
#define TRELM_CORE_BACKOFF_P_H

#include "core/spinpause_p.h"

namespace TrelmPrivate {

class Backoff
{
public:
    // The longest wait between two attempts, in pause hints: a few hundred
    // nanoseconds to some microseconds, depending on the processor.
    static constexpr unsigned MaxRetryPauses = 64;
    // Pauses between two looks of an idle spin: frequent enough to take a
    // hand-off within a fraction of a microsecond, rare enough that the
    // watched line is not read in a tight loop.
    static constexpr unsigned IdleStepPauses = 32;

    // Waits before the next attempt of a retry loop, each time twice as long
    // up to MaxRetryPauses. Never yields or sleeps.
    void retry() noexcept
    {
        for (unsigned i = 0; i < m_pauses; ++i)
            spinPause();
        if (m_pauses < MaxRetryPauses)
            m_pauses *= 2;
    }

    // One step of an idle spin: IdleStepPauses pauses, looking at `ready`
    // after each; returns true as soon as it holds. Never yields or sleeps.
    template <class Ready>
    static bool idleStep(Ready ready) noexcept(noexcept(ready()))
    {
        for (unsigned i = 0; i < IdleStepPauses; ++i) {
            spinPause();
            if (ready())
                return true;
        }
        return false;
    }

private:
    unsigned m_pauses = 1;
};

} // namespace TrelmPrivate

#endif // TRELM_CORE_BACKOFF_P_H
