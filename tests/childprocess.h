// What the tests that run work in child processes (fork, exit, a thread's
// end) share: which sanitizer the build runs under, since each supports
// less after a fork, and a check that a child reports through its exit
// status, where GoogleTest's assertions would go unnoticed.
#ifndef TRELM_TESTS_CHILDPROCESS_H
#define TRELM_TESTS_CHILDPROCESS_H

#include <cstdio>
#include <cstdlib>

namespace TrelmTest {

#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool AddressSanitizer = true;
#elif defined(__has_feature)
inline constexpr bool AddressSanitizer = __has_feature(address_sanitizer);
#else
inline constexpr bool AddressSanitizer = false;
#endif
#if defined(__SANITIZE_THREAD__)
inline constexpr bool ThreadSanitizer = true;
#elif defined(__has_feature)
inline constexpr bool ThreadSanitizer = __has_feature(thread_sanitizer);
#else
inline constexpr bool ThreadSanitizer = false;
#endif

// A child that hangs ends with SIGALRM after this long.
inline constexpr unsigned ChildAlarmSeconds = 30;

// In the child: ends it with status 1 and `what` on stderr unless `holds`.
inline void childCheck(bool holds, const char* what)
{
    if (holds)
        return;
    std::fprintf(stderr, "child: %s\n", what);
    std::fflush(stderr);
    std::_Exit(1);
}

} // namespace TrelmTest

#endif // TRELM_TESTS_CHILDPROCESS_H
