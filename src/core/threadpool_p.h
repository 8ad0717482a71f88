// Internal: a way for the tests to make the pool's thread creation fail.
//
// A pool must cope with a system that refuses it threads (a process at its
// RLIMIT_NPROC, or an address space with no room left for another stack),
// but a test cannot bring that about reliably: root ignores RLIMIT_NPROC,
// glibc reuses the stacks of exited threads without asking for address space,
// and the sanitizers' runtimes die rather than fail under RLIMIT_AS. So the
// pool asks this switch before it creates a thread, and fails the creation
// exactly as std::thread reports a refusal of the system.
#ifndef TRELM_CORE_THREADPOOL_P_H
#define TRELM_CORE_THREADPOOL_P_H

#include <core/trelmcore_export.h>

namespace TrelmPrivate {

// While `error` (an errno value, EAGAIN say) is not 0, every pool's attempts
// to create a thread fail with std::system_error carrying that error, as if
// the system had refused them; 0, the initial value, lets them succeed
// again. Threads that exist already are not affected. For tests only.
TRELM_CORE_EXPORT void setThreadCreationFailure(int error) noexcept;

} // namespace TrelmPrivate

#endif // TRELM_CORE_THREADPOOL_P_H
