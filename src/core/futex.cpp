/*
 * Wraps the Linux futex system call as a wait and a wake on one atomic word, which pair up through
 * that word's address.
 */
#include "core/futex_p.h"

#include <cerrno>
#include <climits>
#include <ctime>

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace TrelmPrivate {

// Both calls below hand the kernel the atomic's own storage, cast to a plain integer pointer.
static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t),
              "the futex word must be a plain 32-bit integer");

bool futexWait(const std::atomic<std::uint32_t>* word, std::uint32_t expected,
               std::int64_t timeoutNs) noexcept
{
    // For example, 1'500'000'000 ns becomes 1 s and 500'000'000 ns; a negative value leaves the
    // pointer null, which means no limit.
    timespec relative{};
    timespec* timeout = nullptr;
    if (timeoutNs >= 0) {
        relative.tv_sec = static_cast<time_t>(timeoutNs / 1'000'000'000);
        relative.tv_nsec = static_cast<long>(timeoutNs % 1'000'000'000);
        timeout = &relative;
    }
    // The kernel compares the word with `expected` and goes to sleep atomically with respect to
    // wakes, so a change made just before the call is not missed. The timeout is relative, so a
    // caller that loops must pass the time remaining.
    const long rc = syscall(SYS_futex, reinterpret_cast<const std::uint32_t*>(word),
                            FUTEX_WAIT_PRIVATE, expected, timeout, nullptr, 0);
    // EAGAIN: the word had already changed; EINTR: a signal. Both are early
    // returns that the caller's re-check handles.
    return !(rc == -1 && errno == ETIMEDOUT);
}

void futexWake(const std::atomic<std::uint32_t>* word, int count) noexcept
{
    // The private flag must match the one in futexWait(), and it limits both to threads of one
    // process.
    syscall(SYS_futex, reinterpret_cast<const std::uint32_t*>(word), FUTEX_WAKE_PRIVATE, count,
            nullptr, nullptr, 0);
}

} // namespace TrelmPrivate
