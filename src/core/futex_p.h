// Internal: sleeping on a 32-bit word, with a timeout.
//
// std::atomic::wait has no timed form, and the semaphore's timed acquire and
// the pool's idle expiry both need one; so the few places that sleep with a
// deadline use the operating system's futex directly. Waking uses only the
// word's address, never its contents: waking a word whose object has just been
// destroyed is harmless (the kernel finds nobody to wake), which is what lets
// a semaphore be destroyed by the thread it has just woken.
#ifndef TRELM_CORE_FUTEX_P_H
#define TRELM_CORE_FUTEX_P_H

#include <atomic>
#include <cstdint>

namespace TrelmPrivate {

// Sleeps while *word == expected, at most timeoutNs nanoseconds (a negative
// value waits without a limit). May return early or spuriously: callers
// re-check their condition. Returns false only when the timeout expired.
bool futexWait(const std::atomic<std::uint32_t>* word, std::uint32_t expected,
               std::int64_t timeoutNs) noexcept;

// Wakes up to `count` threads sleeping on `word`.
void futexWake(const std::atomic<std::uint32_t>* word, int count) noexcept;

} // namespace TrelmPrivate

#endif // TRELM_CORE_FUTEX_P_H
