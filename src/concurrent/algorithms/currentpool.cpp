// The pool of the job whose block this thread is running, kept per thread
// for the algorithms called with no pool (see currentParallelPool() in
// <concurrent/algorithms>).
#include <concurrent/algorithms>

namespace TrelmConcurrent {

namespace {

// Trivially destructible, so that it is safe in a library unloaded while the
// thread lives on; initial-exec for the reason the loop engine's
// thread-locals are (a read at a fixed offset from the thread pointer).
[[gnu::tls_model("initial-exec")]] constinit thread_local TrelmThreadPool* currentPool = nullptr;

} // namespace

TrelmThreadPool* currentParallelPool() noexcept
{
    return currentPool;
}

TrelmThreadPool* ParallelDetail::exchangeCurrentPool(TrelmThreadPool* pool) noexcept
{
    return std::exchange(currentPool, pool);
}

} // namespace TrelmConcurrent
