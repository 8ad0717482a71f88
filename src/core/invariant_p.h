// Internal: assertions that name the invariant they check.
//
// TRELM_INVARIANT(condition, "what broke") checks `condition` in debug builds
// and in every sanitizer build (which are optimised, so plain assert() is off
// there), and compiles to nothing otherwise; the condition is then not
// evaluated (only named, so that what it uses counts as used), so it must
// have no side effect. A broken invariant prints the
// sentence, the condition and where it was checked, and aborts: the state is
// already wrong, and going on would only move the crash away from its cause.
// The sentence says what should have held, in the words of the protocol
// comment beside the code ("a claimed worker's slot is empty (W1)").
#ifndef TRELM_CORE_INVARIANT_P_H
#define TRELM_CORE_INVARIANT_P_H

#include <cstdio>
#include <cstdlib>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define TRELM_INVARIANTS_CHECKED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)                            \
    || __has_feature(undefined_behavior_sanitizer)
#define TRELM_INVARIANTS_CHECKED 1
#endif
#endif
#if !defined(TRELM_INVARIANTS_CHECKED) && !defined(NDEBUG)
#define TRELM_INVARIANTS_CHECKED 1
#endif
#ifndef TRELM_INVARIANTS_CHECKED
#define TRELM_INVARIANTS_CHECKED 0
#endif

namespace TrelmPrivate {

// Out of line in effect (cold, never inlined into the fast paths); reports
// with the C library only, so that it works under any lock and in any state.
[[noreturn, gnu::cold, gnu::noinline]] inline void
invariantBroken(const char* what, const char* condition, const char* file, int line) noexcept
{
    std::fprintf(stderr, "%s:%d: invariant broken: %s [%s]\n", file, line, what, condition);
    std::fflush(stderr);
    std::abort();
}

} // namespace TrelmPrivate

#if TRELM_INVARIANTS_CHECKED
#define TRELM_INVARIANT(condition, what)                                                           \
    ((condition) ? static_cast<void>(0)                                                            \
                 : ::TrelmPrivate::invariantBroken(what, #condition, __FILE__, __LINE__))
#else
#define TRELM_INVARIANT(condition, what) static_cast<void>(sizeof((condition) ? 1 : 0))
#endif

#endif // TRELM_CORE_INVARIANT_P_H
