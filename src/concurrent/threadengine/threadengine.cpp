#include <concurrent/threadengine>

#include <cxxabi.h>
#include <exception>
#include <mutex>
#include <stdexcept>

namespace TrelmConcurrent {

namespace {

// What the other workers of a job learn when one of its threads ends inside
// the work.
std::runtime_error endedThreadError()
{
    return std::runtime_error(
        "a thread of the parallel job ended inside the work (pthread_exit or pthread_cancel)");
}

} // namespace

ThreadEngineBase::ThreadEngineBase(TrelmThreadPool* pool) : pool(pool)
{
    // The owner deletes the engine, never the pool: one engine object runs on
    // many pool threads, and the last of them cannot know whether the owner
    // still needs it.
    setAutoDelete(false);
}

ThreadEngineBase::~ThreadEngineBase() = default;

// ---- the calling thread ---------------------------------------------------

void ThreadEngineBase::startSingleThreaded()
{
    prepare();
    while (threadWork() != Finished) {
    }
    conclude();
}

// ---- forwarding to the future interface -------------------------------------

bool ThreadEngineBase::isCanceled()
{
    return future && future->isCanceled();
}

void ThreadEngineBase::waitForResume()
{
    if (future)
        future->waitForResume();
}

bool ThreadEngineBase::isProgressReportingEnabled()
{
    return future != nullptr;
}

void ThreadEngineBase::setProgressValue(int progress)
{
    if (future)
        future->setProgressValue(progress);
}

void ThreadEngineBase::setProgressRange(int minimum, int maximum)
{
    if (future)
        future->setProgressRange(minimum, maximum);
}

void ThreadEngineBase::reportIfSuspensionDone() const
{
    if (future && future->isSuspending())
        future->reportSuspended();
}

void ThreadEngineBase::handleException(const TrelmException& exception)
{
    if (future) {
        future->reportException(exception);
        return;
    }
    // The first exception of the job wins, whichever worker raised it.
    std::lock_guard lock(exceptionMutex);
    if (!exceptionStore.hasException())
        exceptionStore.setException(exception);
}

// ---- default hooks ---------------------------------------------------------

void ThreadEngineBase::prepare() {}

void ThreadEngineBase::conclude() {}

WorkResult ThreadEngineBase::threadWork()
{
    return Finished;
}

bool ThreadEngineBase::mayStartThread()
{
    return !throttleRequested();
}

bool ThreadEngineBase::throttleRequested()
{
    if (!future)
        return false;
    return future->isSuspending() || future->isSuspended();
}

// ---- workers on the pool ---------------------------------------------------

bool ThreadEngineBase::startThread()
{
    return startThreadInternal();
}

bool ThreadEngineBase::startThreadInternal()
{
    if (isCanceled())
        return false;
    // Registered before the pool sees it, so that the worker is counted from
    // the moment it could run.
    barrier.acquire();
    if (pool->tryStart(this))
        return true;
    // Undo the registration. Even if this brings the count to 0 the job has
    // not ended through a worker, so no hook runs.
    barrier.release();
    return false;
}

void ThreadEngineBase::startThreads()
{
    while (mayStartThread() && startThreadInternal()) {
    }
}

void ThreadEngineBase::acquireBarrierSemaphore() noexcept
{
    barrier.acquire();
}

bool ThreadEngineBase::threadThrottleExit() noexcept
{
    return barrier.releaseIfNotLast();
}

void ThreadEngineBase::threadExit()
{
    // Read before leaving: once the barrier counts this worker out, the
    // owner may delete the engine.
    const bool hasFuture = future != nullptr;
    const int remaining = barrier.release();
    if (remaining == 0 && hasFuture)
        onLastThreadExit();
    // Nothing of *this is touched from here on.
}

int ThreadEngineBase::withdrawUnstartedThreads()
{
    // Read before anything is unregistered, as in threadExit().
    const bool hasFuture = future != nullptr;
    const int taken = pool->withdraw(this);
    // Each start taken back held one registration, made before its hand-off
    // (startThreadInternal()), so the count stays above 0 until the last of
    // them is undone, at the earliest.
    for (int i = 0; i < taken; ++i) {
        if (barrier.release() == 0) {
            if (hasFuture)
                onLastThreadExit();
            return taken; // *this may be gone
        }
    }
    return taken;
}

void ThreadEngineBase::run()
{
    if (!runGuarded())
        return; // left through threadThrottleExit(): *this may be gone
    // A noexcept frame around the exit: an exception from onLastThreadExit()
    // terminates here instead of escaping into the pool (see the header).
    [this]() noexcept { threadExit(); }();
}

// The worker's one catch boundary. It covers the cancellation check, the
// recruiting and the work, so that whatever they throw is routed like an
// exception from the work and the worker still leaves exactly once. Returns
// false when the worker has already left through threadThrottleExit().
//
// The types it catches, in order: the forced unwinding of a thread that
// ends inside the work (pthread_exit(), or pthread_cancel() at a
// cancellation point), which must go on to end the thread, so the worker
// fails the job for the others, leaves and lets it pass; a TrelmException;
// anything else.
//
// The forced unwind is a foreign exception with no object to bind the
// handler's reference to; UndefinedBehaviorSanitizer's null check flags that
// binding, which the C++ runtime documents as the way to catch it, so the
// check is off in the functions that catch it.
__attribute__((no_sanitize("null"))) bool ThreadEngineBase::runGuarded()
{
    try {
        if (isCanceled())
            return true;
        startThreads();
        for (;;) {
            if (threadWork() != Throttle)
                return true;
            if (threadThrottleExit())
                return false;
            // The last participant stays; a suspension it was asked for is
            // now in effect, since every other worker has stepped back.
            reportIfSuspensionDone();
        }
    } catch (abi::__forced_unwind&) {
        handleSafely(TrelmUnhandledException(std::make_exception_ptr(endedThreadError())));
        // As run() would after the work; *this may be gone afterwards.
        [this]() noexcept { threadExit(); }();
        throw;
    } catch (const TrelmException& exception) {
        handleSafely(exception);
    } catch (...) {
        // Constructing the wrapper does not throw; it keeps the exception
        // in flight alive until handleException() has copied it.
        const TrelmUnhandledException unhandled(std::current_exception());
        handleSafely(unhandled);
    }
    return true;
}

void ThreadEngineBase::handleSafely(const TrelmException& exception) noexcept
{
    try {
        handleException(exception);
    } catch (...) {
        // Routing itself failed (out of memory copying the exception, or a
        // future interface that throws). There is nowhere left to put it;
        // dropping it lets the worker leave, so the job still ends instead of
        // hanging its owner.
    }
}

} // namespace TrelmConcurrent
