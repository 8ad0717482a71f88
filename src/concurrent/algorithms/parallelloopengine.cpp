// The loop engine behind the parallel algorithms: its life as a job, from
// the start to the last participant's exit, and what it reports. Claiming
// and running blocks is in loopparticipant.cpp, recruiting in
// looprecruiting.cpp, helping nested loops in loopnesting.cpp, suspension in
// loopparking.cpp. See <concurrent/algorithms> for the behaviour as callers
// see it.
#include "concurrent/algorithms/loopengine_p.h"
#include "core/spinpause_p.h"

#include <cxxabi.h>

#include <climits>
#include <exception>
#include <new>
#include <stdexcept>

namespace TrelmConcurrent {

using namespace LoopInternal;
using namespace LoopTuning;

namespace {

// What the others learn when a thread of the job ends inside a block
// (pthread_exit(), or pthread_cancel() at a cancellation point). The forced
// unwinding that ends it must be let through: caught, it aborts the process.
TrelmUnhandledException endedThreadError()
{
    return TrelmUnhandledException(std::make_exception_ptr(std::runtime_error(
        "a thread of the parallel job ended inside the work (pthread_exit or pthread_cancel)")));
}

} // namespace

namespace LoopInternal {
// Set by a participant that steps back for a suspension, on its own thread,
// so that the one that comes back knows it did (see stepBack()). Trivially
// destructible: safe in a library unloaded while the thread lives on.
[[gnu::tls_model(
    "initial-exec")]] constinit thread_local const ParallelLoopEngine* steppedBackFrom = nullptr;

// Whether this thread already takes part in some loop: as a pool worker
// (inside run()), or as the caller of a blocking loop, counted as such by
// OutsideCaller. A blocking call made there is nested, not a caller from
// outside.
[[gnu::tls_model("initial-exec")]] constinit thread_local bool insideLoop = false;
[[gnu::tls_model("initial-exec")]] constinit thread_local std::int64_t joinedAtNs = 0;
[[gnu::tls_model("initial-exec")]] constinit thread_local RunningBlock runningBlock{};

} // namespace LoopInternal

namespace {

// Progress is an int: a count beyond INT_MAX is reported in units of
// 2^shift indices.
int shiftForProgress(std::int64_t n) noexcept
{
    int shift = 0;
    while ((n >> shift) > INT_MAX)
        ++shift;
    return shift;
}

} // namespace
ParallelCanceled::~ParallelCanceled() = default;

const char* ParallelCanceled::what() const noexcept
{
    return "the parallel job was cancelled";
}

void ParallelCanceled::raise() const
{
    throw *this;
}

ParallelCanceled* ParallelCanceled::clone() const
{
    return new ParallelCanceled(*this);
}

ParallelLoopEngine::ParallelLoopEngine(TrelmThreadPool* threadPool, std::int64_t count,
                                       Scheduling scheduling, ParallelLoopHistory* history)
    : ThreadEngineBase(threadPool),
      m_state(*this, std::max<std::int64_t>(count, 0), scheduling == Scheduling::EachIndexATask,
              LoopPolicy::threadLimit(threadPool != nullptr,
                                      threadPool ? threadPool->maxThreadCount() : 0,
                                      scheduling == Scheduling::EachIndexATask, processors()),
              int(std::clamp<std::int64_t>(count, 0, INT_MAX)),
              shiftForProgress(std::max<std::int64_t>(count, 0)), history)
{
    if (history && scheduling == Scheduling::Adaptive) {
        m_state.perIndexNs.store(history->nanosecondsPerIndex(), std::memory_order_relaxed);
        m_state.historyBlockSize = history->blockSize();
    }
}

ParallelLoopEngine::~ParallelLoopEngine() = default;

// No null check of the forced unwind's handler (see runGuarded()).
__attribute__((no_sanitize("null"))) void ParallelLoopEngine::runBlocking()
{
    if (m_state.count == 0)
        return;
    const OutsideCaller caller;
    // A loop nested in one on another pool recruits from its own pool only;
    // a loop with no pool recruits nobody and helps nobody.
    if (pool && runningBlock.engine && runningBlock.engine->pool == pool) {
        m_state.enclosing = runningBlock.engine;
        m_state.enclosingBlock = runningBlock.indices;
    }
    acquireBarrierSemaphore();
    m_state.workersJoined.fetch_add(1, std::memory_order_relaxed);
    m_state.places.store(1, std::memory_order_relaxed); // the caller
    std::exception_ptr routingFailure;
    try {
        // Shown to the enclosing loop's participants once they run out of
        // blocks, so that they join this loop; taken back while this caller
        // is still registered (see helpNested()).
        const NestedPublication shown(m_state.enclosing, this);
        try {
            Job::takePart(*this);
        } catch (abi::__forced_unwind&) {
            throw; // below, once the publication is taken back
        } catch (...) {
            // handleException() itself failed (out of memory copying the
            // exception). Keep it until the workers are gone: the engine
            // must outlive them.
            routingFailure = std::current_exception();
        }
    } catch (abi::__forced_unwind&) {
        // The calling thread ends: the job, on its stack, must outlive the
        // workers, which stop since takePart() failed the job.
        threadExit();
        barrier.wait(); // not waitForWorkers(): no more work on this thread
        throw;
    }
    threadExit();
    Job::waitForWorkers(*this);
    TRELM_INVARIANT(barrier.currentCount() == 0,
                    "every participant has left once the owner's wait returns");
    if (routingFailure)
        std::rethrow_exception(routingFailure);
    exceptionStore.throwPossibleException();
    if (hasFailed()) {
        // A block threw, but no copy of its exception could be kept (a
        // worker's routing failed and there was nobody to tell). The job
        // has still failed; say so the only way left.
        throw std::bad_alloc();
    }
    if (m_state.history && !m_state.tasks) {
        m_state.history->m_perIndexNs.store(m_state.perIndexNs.load(std::memory_order_relaxed),
                                            std::memory_order_relaxed);
        m_state.history->m_blockSize.store(
            m_state.largestSizerBlock.load(std::memory_order_relaxed), std::memory_order_relaxed);
    }
}

// No null check of the forced unwind's handler (see runGuarded()).
__attribute__((no_sanitize("null"))) void
ParallelLoopEngine::startAsync(std::shared_ptr<TrelmFutureInterfaceBase> futureInterface)
{
    TRELM_INVARIANT(!m_state.futureOwner && futureInterface,
                    "startAsync() is called once, with a future interface");
    m_state.futureOwner = std::move(futureInterface);
    future = m_state.futureOwner.get();
    future->reportStarted();
    future->setProgressRange(0, Blocks::progressOf(*this, m_state.count));
    if (m_state.count == 0) {
        future->reportFinished();
        return;
    }
    if (!pool) {
        // No pool (the default one has shut down): the job runs here.
        acquireBarrierSemaphore();
        m_state.workersJoined.fetch_add(1, std::memory_order_relaxed);
        try {
            Job::takePart(*this);
        } catch (abi::__forced_unwind&) {
            threadExit(); // the last one: reports the future finished
            throw;
        } catch (...) {
            Job::noteFailure(*this);
        }
        threadExit(); // the last one: reports the future finished
        return;
    }
    Job::startOrQueueWorker(*this);
}

// Starts one pool worker for an asynchronous job, or queues it with
// TrelmThreadPool::start() when every pool thread is busy.
void ParallelLoopEngine::Job::startOrQueueWorker(ParallelLoopEngine& e)
{
    if (e.startThread())
        return;
    e.acquireBarrierSemaphore();
    try {
        e.pool->start(&e);
    } catch (...) {
        // No thread to run it, or the queue could not grow: report that as
        // the job's exception (which also cancels it) and leave, which
        // finishes the future unless someone else still holds the job.
        try {
            e.handleException(TrelmUnhandledException(std::current_exception()));
        } catch (...) {
            noteFailure(e);
        }
        e.threadExit();
    }
}

// The other participants are at most one block each from the end, so the
// wait is usually short; it spins first, up to about a millisecond without
// anything to help, and sleeps only after that. Sleeping costs the wake-up, which on a virtual
// machine can take milliseconds and would make a short job as slow as its
// owner's wake-up.
// No null check of the forced unwind's handler (see runGuarded()).
__attribute__((no_sanitize("null"))) void
ParallelLoopEngine::Job::waitForWorkers(ParallelLoopEngine& e)
{
    if (e.barrier.currentCount() != 0) {
        std::int64_t giveUpAt = nowNs() + OwnerSpinNs;
        while (e.barrier.currentCount() != 0 && nowNs() < giveUpAt) {
            // The blocks still running may hold loops with work that this
            // thread can take (see helpNested()); time spent helping them
            // is no time spent spinning.
            bool helped = false;
            if (!e.m_state.stopped.load(std::memory_order_relaxed)
                && e.m_state.nestedCount.load(std::memory_order_relaxed) > 0) {
                try {
                    helped = Nesting::helpNested(e);
                } catch (abi::__forced_unwind&) {
                    // This thread ends in a nested loop it helped; the job
                    // on its stack must still outlive its workers.
                    e.barrier.wait();
                    throw;
                }
            }
            if (helped)
                giveUpAt = nowNs() + OwnerSpinNs;
            for (int i = 0; i < 32 && e.barrier.currentCount() != 0; ++i)
                TrelmPrivate::spinPause();
        }
    }
    // Returns at once at 0; the acquire load in it orders what the
    // participants wrote before leaving.
    e.barrier.wait();
}

void ParallelLoopEngine::run()
{
    m_state.workersJoined.fetch_add(1, std::memory_order_relaxed);
    if (m_state.trace)
        m_state.trace->recordRecruits(m_state.traceJob, ParallelTrace::RecruitEvent::Arrived, 1, 0,
                                      ParallelTrace::now());
    const bool wasInside = insideLoop;
    insideLoop = true;
    ThreadEngineBase::run();
    insideLoop = wasInside;
    // *this may be gone here: the base's run() has left the job. The mark
    // of a worker that stepped back and left must not outlive it: another
    // engine may be built at the same address.
    steppedBackFrom = nullptr;
}

// Relaxed throughout: counts for a report. Once the job has finished, the
// barrier or the future orders every participant's additions before the
// owner's reads; before that the report is a snapshot anyway.
void ParallelLoopEngine::Blocks::noteBlocks(ParallelLoopEngine& e, const BlockTally& tally) noexcept
{
    if (tally.highest < tally.lowest)
        return;
    TRELM_INVARIANT(1 <= tally.smallest && tally.smallest <= tally.largest,
                    "a participant's smallest block is no larger than its largest");
    for (int i = tally.lowest; i <= tally.highest; ++i) {
        if (tally.blocks[std::size_t(i)] == 0)
            continue;
        e.m_state.blocksOfClass[std::size_t(i)].fetch_add(tally.blocks[std::size_t(i)],
                                                          std::memory_order_relaxed);
        e.m_state.indicesOfClass[std::size_t(i)].fetch_add(tally.indices[std::size_t(i)],
                                                           std::memory_order_relaxed);
    }
    std::int64_t seen = e.m_state.smallestBlock.load(std::memory_order_relaxed);
    while (tally.smallest < seen
           && !e.m_state.smallestBlock.compare_exchange_weak(seen, tally.smallest,
                                                             std::memory_order_relaxed)) {
    }
    seen = e.m_state.largestBlock.load(std::memory_order_relaxed);
    while (tally.largest > seen
           && !e.m_state.largestBlock.compare_exchange_weak(seen, tally.largest,
                                                            std::memory_order_relaxed)) {
    }
}

ParallelLoopStatistics ParallelLoopEngine::statistics() const noexcept
{
    const auto asInt = [](std::int64_t size) {
        return int(std::min<std::int64_t>(size, std::numeric_limits<int>::max()));
    };
    ParallelLoopStatistics result;
    result.workers = m_state.workersJoined.load(std::memory_order_acquire);
    std::array<std::int64_t, State::BlockClasses> blocks{};
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        blocks[i] = m_state.blocksOfClass[i].load(std::memory_order_relaxed);
        result.blocks += blocks[i];
    }
    if (result.blocks > 0) {
        const std::int64_t smallest = m_state.smallestBlock.load(std::memory_order_relaxed);
        const std::int64_t largest = m_state.largestBlock.load(std::memory_order_relaxed);
        // The class that holds the lower median, and the mean of its blocks.
        const std::int64_t rank = (result.blocks - 1) / 2;
        std::int64_t below = 0;
        std::size_t at = 0;
        while (below + blocks[at] <= rank)
            below += blocks[at++];
        const std::int64_t mean = m_state.indicesOfClass[at].load(std::memory_order_relaxed)
                                  / std::max<std::int64_t>(1, blocks[at]);
        result.minBlockSize = asInt(smallest);
        result.maxBlockSize = asInt(largest);
        result.medianBlockSize = asInt(std::clamp(mean, smallest, std::max(smallest, largest)));
    }
    result.recruitsStarted = m_state.recruitsStarted.load(std::memory_order_relaxed);
    result.recruitsTakenBack = m_state.recruitsTakenBack.load(std::memory_order_relaxed);
    return result;
}

bool ParallelLoopEngine::mayStartThread()
{
    return false;
}

// The asynchronous form's end: called once, by the last worker to leave.
void ParallelLoopEngine::onLastThreadExit()
{
    TRELM_INVARIANT(future != nullptr, "only a job with a future interface has a completion");
    if (hasFailed() && !future->hasException()) {
        // A block threw but its exception could not be kept (memory ran
        // out copying it): the job must not end as a success. Try to say
        // why; if even that fails, it ends cancelled.
        try {
            future->reportException(
                TrelmUnhandledException(std::make_exception_ptr(std::bad_alloc())));
        } catch (...) {
            future->cancel();
        }
    }
    // The owner may delete the engine, and drop the future, as soon as the
    // future reads finished, even before reportFinished() has returned: the
    // future interface allows that. So the future is destroyed by its
    // owner's thread, never here, and nothing of *this is touched after the
    // call.
    future->reportFinished();
}

// A block threw: the other participants claim no more (without a future
// interface nothing else would stop them; the exception store keeps only
// the first exception), and recruits that have not begun are taken back.
void ParallelLoopEngine::Job::noteFailure(ParallelLoopEngine& e) noexcept
{
    e.m_state.stopped.store(true, std::memory_order_release);
    Recruiting::workIsGone(e);
}

// The calling thread of runBlocking() doing a worker's part. Exceptions are
// routed as run() routes them; only a failure of the routing itself
// escapes.
// No null check of the forced unwind's handler (see runGuarded()).
__attribute__((no_sanitize("null"))) void ParallelLoopEngine::Job::takePart(ParallelLoopEngine& e)
{
    try {
        while (e.threadWork() == Throttle) {
        }
        steppedBackFrom = nullptr;
    } catch (abi::__forced_unwind&) {
        steppedBackFrom = nullptr;
        noteFailure(e);
        try {
            e.handleException(endedThreadError());
        } catch (...) {
            // No copy could be kept: the job fails all the same (noteFailure()).
        }
        throw;
    } catch (const TrelmException& exception) {
        steppedBackFrom = nullptr;
        e.handleException(exception);
    } catch (...) {
        steppedBackFrom = nullptr;
        e.handleException(TrelmUnhandledException(std::current_exception()));
    }
}

} // namespace TrelmConcurrent
