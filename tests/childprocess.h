// What the tests that run work in child processes (fork, exit, a thread's
// end) share: which sanitizer the build runs under, since each supports
// less after a fork, and a check that a child reports through its exit
// status, where GoogleTest's assertions would go unnoticed.
#ifndef TRELM_TESTS_CHILDPROCESS_H
#define TRELM_TESTS_CHILDPROCESS_H

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include <sys/wait.h>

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

// In the parent: the verdict on a child's waitpid() status (-1: the fork or
// the wait failed). A child killed by its alarm is reported as hung.
inline void expectCleanExit(int status)
{
    ASSERT_NE(status, -1) << "fork or waitpid failed";
    if (WIFSIGNALED(status)) {
        ADD_FAILURE() << "the child was killed by signal " << WTERMSIG(status)
                      << (WTERMSIG(status) == SIGALRM ? " (it hung)" : "");
        return;
    }
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the child failed a check (see its message)";
}

} // namespace TrelmTest

#endif // TRELM_TESTS_CHILDPROCESS_H
