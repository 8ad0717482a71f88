#include <core/semaphore>

#include "core/futex_p.h"
#include "core/spinpause_p.h"

#include <algorithm>
#include <chrono>
#include <climits>

// The word: permits in bits 0-30, SleepersBit in bit 31.
//
// Invariants:
//   S1  permits never exceed MaxPermits and never go below 0.
//   S2  A thread sleeps on the word only with SleepersBit set in the value it
//       passed to the futex, so a release that changes the word either comes
//       before the sleep (the futex returns at once: the value differs) or
//       finds SleepersBit set and wakes everyone.
//   S3  Only release() clears SleepersBit, in the same compare-and-swap that
//       adds permits; the sleepers it wakes set the bit again if they still
//       have to wait. No wake-up is lost because the bit is never cleared
//       without a wake of every sleeper.
//
// Memory ordering: release() adds permits with a release compare-and-swap and
// acquire() takes them with an acquire compare-and-swap, so everything the
// releasing thread wrote before release() is visible to the thread whose
// acquire() took the permit. Setting SleepersBit is relaxed: it publishes
// nothing, and the futex re-reads the word itself.

namespace {

constexpr std::uint32_t SleepersBit = 1u << 31;
constexpr std::uint32_t PermitMask = SleepersBit - 1;
constexpr std::uint32_t MaxPermits = PermitMask;

// Long enough to catch a release that is a few microseconds away (the end of
// a short parallel job), short enough that an idle waiter costs nothing
// measurable.
constexpr std::int64_t SpinBudgetNs = 20'000;

std::int64_t nowNs() noexcept
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

} // namespace

TrelmSemaphore::TrelmSemaphore(int n) noexcept
    : m_word(static_cast<std::uint32_t>(std::clamp<long long>(n, 0, MaxPermits)))
{
}

TrelmSemaphore::~TrelmSemaphore() = default;

bool TrelmSemaphore::tryAcquire(int n) noexcept
{
    return acquireFor(n, 0);
}

bool TrelmSemaphore::tryAcquire(int n, int timeoutMs) noexcept
{
    return acquireFor(n, timeoutMs < 0 ? -1 : std::int64_t{timeoutMs} * 1'000'000);
}

void TrelmSemaphore::acquire(int n) noexcept
{
    acquireFor(n, -1);
}

int TrelmSemaphore::available() const noexcept
{
    return static_cast<int>(m_word.load(std::memory_order_relaxed) & PermitMask);
}

bool TrelmSemaphore::acquireFor(int n, std::int64_t timeoutNs) noexcept
{
    if (n <= 0)
        return true;
    const auto wanted = static_cast<std::uint32_t>(n);

    // Takes the permits if the word has enough; false when it has too few.
    std::uint32_t word = m_word.load(std::memory_order_relaxed);
    auto tryTake = [&]() noexcept {
        for (;;) {
            if ((word & PermitMask) < wanted)
                return false;
            // Subtracting leaves SleepersBit as it is (S3).
            if (m_word.compare_exchange_weak(word, word - wanted, std::memory_order_acquire,
                                             std::memory_order_relaxed))
                return true;
            TrelmPrivate::spinPause();
        }
    };

    if (tryTake())
        return true;
    if (timeoutNs == 0)
        return false;

    const std::int64_t deadline = timeoutNs < 0 ? -1 : nowNs() + timeoutNs;
    const std::int64_t spinBudget =
        timeoutNs < 0 ? SpinBudgetNs : std::min(SpinBudgetNs, timeoutNs);
    if (TrelmPrivate::spinUntil(
            [&]() noexcept {
                word = m_word.load(std::memory_order_relaxed);
                return tryTake();
            },
            spinBudget))
        return true;

    for (;;) {
        word = m_word.load(std::memory_order_relaxed);
        if (tryTake())
            return true;
        if (!(word & SleepersBit)) {
            if (!m_word.compare_exchange_weak(word, word | SleepersBit, std::memory_order_relaxed))
                continue; // the word changed: look at the permits again
            word |= SleepersBit;
        }
        std::int64_t remaining = -1;
        if (deadline >= 0) {
            remaining = deadline - nowNs();
            if (remaining <= 0)
                return false;
        }
        // S2: sleeps only while the word still reads `word`, SleepersBit set.
        TrelmPrivate::futexWait(&m_word, word, remaining);
    }
}

void TrelmSemaphore::release(int n) noexcept
{
    if (n <= 0)
        return;
    std::uint32_t word = m_word.load(std::memory_order_relaxed);
    for (;;) {
        const std::uint32_t permits = std::min<std::uint64_t>(
            std::uint64_t{word & PermitMask} + static_cast<std::uint32_t>(n), MaxPermits);
        // S3: clear SleepersBit in the same step that adds the permits.
        if (m_word.compare_exchange_weak(word, permits, std::memory_order_release,
                                         std::memory_order_relaxed))
            break;
        TrelmPrivate::spinPause();
    }
    // From here on the semaphore may be gone: a spinning acquirer can take the
    // permit and destroy it. The wake below uses the address only.
    if (word & SleepersBit)
        TrelmPrivate::futexWake(&m_word, INT_MAX);
}
