// parallelfor.h: a parallel loop over an integer range, written as an engine
// derived from TrelmConcurrent::ThreadEngineBase. Header-only: copy it into
// your own code and link Trelm6::Concurrent.
//
// Synopsis
//   namespace TrelmExamples {
//   using ParallelForBody = std::function<void(int blockBegin, int blockEnd)>;
//   struct ParallelForStatistics { int workers; int minBlockSize; int maxBlockSize; };
//
//   // Blocking: the calling thread works along; rethrows the first exception.
//   void parallelFor(TrelmThreadPool& pool, int begin, int end, ParallelForBody body,
//                    ParallelForStatistics* statistics = nullptr);
//
//   // Asynchronous: returns at once with a handle on the running job.
//   ParallelForHandle parallelForAsync(TrelmThreadPool& pool, int begin, int end,
//                                      ParallelForBody body);
//
//   class ParallelForHandle {
//   public:
//     int progressValue() const;  int progressMinimum() const;  int progressMaximum() const;
//     void cancel();  void suspend();  void resume();
//     bool isCanceled() const;  bool isSuspending() const;  bool isSuspended() const;
//     bool isFinished() const;  void waitForFinished();  void throwPossibleException();
//     ParallelForStatistics statistics() const;
//   };
//
//   class ParallelForEngine : public TrelmConcurrent::ThreadEngineBase { ... };
//   }
//
// Usage
//
//   TrelmThreadPool pool;
//   std::vector<float> out(n);
//   TrelmExamples::parallelFor(pool, 0, n, [&](int first, int last) {
//       for (int i = first; i < last; ++i)
//           out[i] = f(i);
//   });
//
// How the loop runs
//
// The body is called on blocks [blockBegin, blockEnd) of consecutive indices;
// the blocks of one job are disjoint and together cover [begin, end) exactly
// once (unless the job is cancelled or a body throws). An empty or reversed
// range calls the body never. Several blocks run at once on different
// threads, so the body must be safe for that.
//
// Workers claim their blocks from one shared cursor with a fetch_add. Each
// worker sizes its blocks with its own BlockSizeManager, which times the body
// and doubles the block while the loop's own overhead is not negligible
// beside it: cheap bodies end up in large blocks, costly ones in small
// blocks. A block is also capped by the work that is left divided among the
// threads (remaining / (2 * threads), at least one index), so that a worker
// whose manager has grown large cannot take the whole tail of an irregular
// loop while the other cores go idle.
//
// Recruiting: every worker recruits further workers when it starts, while
// blocks are left, no suspension is asked for or in effect, and fewer
// participants than pool->maxThreadCount() are registered. The calling thread
// of the blocking form counts as one of them, so a loop on a pool of N
// threads runs on N threads in all (two on a pool of one: the caller and the
// one worker it starts itself).
//
// Indices are computed in 64 bits: a range up to [INT_MIN, INT_MAX) works,
// and the body always receives values inside [begin, end).
#ifndef TRELM_EXAMPLES_PARALLELFOR_H
#define TRELM_EXAMPLES_PARALLELFOR_H

#include <concurrent/blocksize>
#include <concurrent/threadengine>
#include <core/exception>
#include <core/futureinterface>
#include <core/threadpool>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <functional>
#include <memory>
#include <utility>

namespace TrelmExamples {

// Called with the bounds of one block; blockBegin < blockEnd always.
using ParallelForBody = std::function<void(int blockBegin, int blockEnd)>;

// What a job did, for reports and tuning. Final once the job has finished.
struct ParallelForStatistics
{
    // Threads that took part: pool workers, plus the calling thread in the
    // blocking form. A worker that the engine re-recruits after a resume
    // counts again.
    int workers = 0;
    // The block sizes the workers' BlockSizeManagers had reached when they
    // stopped, smallest and largest over the workers that ran at least one
    // block; both 0 when no block ran. The blocks actually handed out may be
    // smaller (see the cap above).
    int minBlockSize = 0;
    int maxBlockSize = 0;
};

// The engine. Most code uses parallelFor() and parallelForAsync() below; the
// class is public for callers that manage the lifetime themselves.
//
// Lifetime: the owner creates the engine and deletes it, after
// waitForWorkers() has returned (blocking form, which runBlocking() does
// itself) or after the attached future has reported the job finished
// (asynchronous form). An engine runs one job.
class ParallelForEngine final : public TrelmConcurrent::ThreadEngineBase
{
public:
    ParallelForEngine(TrelmThreadPool* pool, int begin, int end, ParallelForBody body)
        : ThreadEngineBase(pool), first(begin),
          count(end > begin ? std::int64_t(end) - std::int64_t(begin) : 0),
          threadLimit(std::max(1, pool->maxThreadCount())),
          sizerIterations(int(std::min<std::int64_t>(count, INT_MAX))),
          progressShift(shiftForProgress(count)), body(std::move(body))
    {
    }

    // The blocking form: the calling thread registers as a participant,
    // starts the first pool worker and works along; then waits until every
    // worker has left. If the pool refuses that first worker, the caller does
    // the whole loop alone. Rethrows the first exception the body threw,
    // with its original type (a std::runtime_error arrives as itself); after
    // an exception the workers claim no further blocks.
    //
    // Call at most once, and not together with startAsync().
    void runBlocking()
    {
        if (count == 0)
            return;
        // Registered before the first worker can run, so that the job cannot
        // look finished before the caller has taken part.
        acquireBarrierSemaphore();
        workersJoined.fetch_add(1, std::memory_order_relaxed);
        places.store(2, std::memory_order_relaxed); // the caller and the first worker
        startThread();
        std::exception_ptr routingFailure;
        try {
            takePart();
        } catch (...) {
            // handleException() itself failed (out of memory copying the
            // exception). Keep it until the workers are gone: the engine
            // must outlive them.
            routingFailure = std::current_exception();
        }
        threadExit();
        waitForWorkers();
        if (routingFailure)
            std::rethrow_exception(routingFailure);
        exceptionStore.throwPossibleException();
    }

    // The asynchronous form: attaches `futureInterface` (reported started,
    // progress range 0 .. iterations) and starts the first pool worker; the
    // future is reported finished by the last worker to leave. Returns at
    // once.
    //
    // If the pool refuses the first worker (all its threads are busy), one
    // worker is queued with pool->start() instead: it runs as soon as a pool
    // thread frees up, and recruits the others from there. So the job never
    // runs on the caller's thread and never gets lost, but it waits for the
    // pool: do not wait for it from the very runnables that keep the pool
    // busy. Cancelling a queued job makes the queued worker finish at once.
    //
    // Call at most once, and not together with runBlocking().
    void startAsync(std::shared_ptr<TrelmFutureInterfaceBase> futureInterface)
    {
        futureOwner = std::move(futureInterface);
        future = futureOwner.get();
        future->reportStarted();
        future->setProgressRange(0, progressOf(count));
        if (count == 0) {
            future->reportFinished();
            return;
        }
        if (startThread())
            return;
        acquireBarrierSemaphore();
        try {
            pool->start(this);
        } catch (...) {
            // The queue could not grow: report that as the job's exception
            // (which also cancels it) and leave, which finishes the future.
            handleException(TrelmUnhandledException(std::current_exception()));
            threadExit();
        }
    }

    // Sleeps until every participant has left: the blocking form's wait.
    // One thread at a time (ThreadBarrier::wait()).
    void waitForWorkers() { barrier.wait(); }

    // Counts the worker, then does what every worker does.
    void run() override
    {
        workersJoined.fetch_add(1, std::memory_order_relaxed);
        ThreadEngineBase::run();
        // *this may be gone here: the base's run() has left the job.
    }

    std::int64_t iterationCount() const noexcept { return count; }
    // Indices whose block has returned; grows only.
    std::int64_t indicesDone() const noexcept { return done.load(std::memory_order_acquire); }

    ParallelForStatistics statistics() const noexcept
    {
        ParallelForStatistics result;
        result.workers = workersJoined.load(std::memory_order_acquire);
        result.maxBlockSize = largestBlockSize.load(std::memory_order_acquire);
        result.minBlockSize =
            result.maxBlockSize == 0 ? 0 : smallestBlockSize.load(std::memory_order_acquire);
        return result;
    }

protected:
    // One worker's share of the loop: claims blocks until none is left, the
    // job is cancelled or failed, or a suspension is asked for (Throttle).
    // Runs on every worker at once.
    TrelmConcurrent::WorkResult threadWork() override
    {
        if (throttleRequested()) {
            // Only the last participant gets here while the suspension is in
            // effect: the others stepped back, and nobody recruits while
            // throttleRequested() holds. Sleep instead of spinning through
            // run()'s loop; a requested but not yet acknowledged suspension
            // goes back to run(), which acknowledges it.
            if (!future->isSuspended())
                return TrelmConcurrent::Throttle;
            waitForResume();
            // The others left when the job was suspended; bring them back.
            places.store(1, std::memory_order_relaxed);
            startThreads();
        }

        TrelmConcurrent::BlockSizeManager sizer(pool, sizerIterations);
        bool ranBlock = false;
        TrelmConcurrent::WorkResult result = TrelmConcurrent::Finished;
        for (;;) {
            // Checked before every claim, so that a cancellation, a failure
            // or a suspension costs at most the block each worker is in.
            if (isCanceled() || stopped.load(std::memory_order_relaxed))
                break;
            if (throttleRequested()) {
                result = TrelmConcurrent::Throttle;
                break;
            }
            std::int64_t blockBegin = 0;
            std::int64_t blockEnd = 0;
            if (!claimBlock(sizer.blockSize(), blockBegin, blockEnd))
                break;
            ranBlock = true;
            sizer.timeBeforeUser();
            try {
                body(int(first + blockBegin), int(first + blockEnd));
            } catch (...) {
                // Without a future interface nothing else would stop the
                // other workers: the exception store only keeps the first
                // exception. run() routes the exception itself.
                stopped.store(true, std::memory_order_relaxed);
                noteBlockSize(sizer.blockSize());
                throw;
            }
            sizer.timeAfterUser();
            const std::int64_t total =
                done.fetch_add(blockEnd - blockBegin, std::memory_order_acq_rel)
                + (blockEnd - blockBegin);
            if (future)
                setProgressValue(progressOf(total));
        }
        if (ranBlock)
            noteBlockSize(sizer.blockSize());
        return result;
    }

    // Recruit only while there is something to hand out, and no more
    // participants than the pool has threads. Every running worker recruits
    // at once, so a check of the barrier's count followed by a recruit could
    // overshoot and put one thread more than there are cores; a place is
    // reserved instead, and a reservation cannot. A place reserved for a
    // start that the pool then refuses stays unused, which costs nothing:
    // recruiting stops at the first refusal.
    bool mayStartThread() override
    {
        if (throttleRequested() || stopped.load(std::memory_order_relaxed)
            || cursor.load(std::memory_order_relaxed) >= count)
            return false;
        int taken = places.load(std::memory_order_relaxed);
        while (taken < threadLimit) {
            if (places.compare_exchange_weak(taken, taken + 1, std::memory_order_relaxed))
                return true;
        }
        return false;
    }

    // The asynchronous form's end: called once, by the last worker to leave.
    void onLastThreadExit() override
    {
        // The owner may delete the engine, and drop the future, as soon as
        // the future reads finished, even before reportFinished() has
        // returned: the future interface allows that. So the future is
        // destroyed by its owner's thread, never here, and nothing of *this
        // is touched after the call.
        future->reportFinished();
    }

private:
    // Takes the next block of at most `wanted` indices (offsets from
    // `first`); false when none is left.
    bool claimBlock(int wanted, std::int64_t& blockBegin, std::int64_t& blockEnd) noexcept
    {
        const std::int64_t seen = cursor.load(std::memory_order_relaxed);
        if (seen >= count)
            return false;
        const std::int64_t share = std::max<std::int64_t>(1, (count - seen) / (2 * threadLimit));
        const std::int64_t size = std::min<std::int64_t>(wanted, share);
        // Relaxed: the blocks only need to be disjoint; what the bodies wrote
        // reaches the owner through the barrier or the future.
        blockBegin = cursor.fetch_add(size, std::memory_order_relaxed);
        if (blockBegin >= count)
            return false; // the cursor may overshoot count; 64 bits leave room
        blockEnd = std::min(blockBegin + size, count);
        return true;
    }

    void noteBlockSize(int size) noexcept
    {
        int seen = smallestBlockSize.load(std::memory_order_relaxed);
        while (size < seen
               && !smallestBlockSize.compare_exchange_weak(seen, size, std::memory_order_acq_rel)) {
        }
        seen = largestBlockSize.load(std::memory_order_relaxed);
        while (size > seen
               && !largestBlockSize.compare_exchange_weak(seen, size, std::memory_order_acq_rel)) {
        }
    }

    // Progress is an int: a count beyond INT_MAX is reported in units of
    // 2^progressShift indices.
    static int shiftForProgress(std::int64_t n) noexcept
    {
        int shift = 0;
        while ((n >> shift) > INT_MAX)
            ++shift;
        return shift;
    }
    int progressOf(std::int64_t indices) const noexcept { return int(indices >> progressShift); }

    // The calling thread of runBlocking() doing a worker's part. Exceptions
    // are routed as run() routes them; only a failure of the routing itself
    // escapes.
    void takePart()
    {
        try {
            while (threadWork() == TrelmConcurrent::Throttle) {
            }
        } catch (const TrelmException& exception) {
            handleException(exception);
        } catch (...) {
            handleException(TrelmUnhandledException(std::current_exception()));
        }
    }

    // Cache-line size on the machines we build for; keeps the hot cursor
    // and done counter off each other's line.
    static constexpr std::size_t lineSize = 64;

    const std::int64_t first;
    const std::int64_t count;
    const int threadLimit;
    const int sizerIterations; // the count as a BlockSizeManager takes it
    const int progressShift;
    const ParallelForBody body;
    std::shared_ptr<TrelmFutureInterfaceBase> futureOwner; // asynchronous form only

    // Offset of the next unclaimed index; may run past count.
    alignas(lineSize) std::atomic<std::int64_t> cursor{0};
    alignas(lineSize) std::atomic<std::int64_t> done{0};
    std::atomic<bool> stopped{false}; // a body threw
    std::atomic<int> workersJoined{0};
    // Participants the job has made room for: the first worker (and, in the
    // blocking form, the caller) plus every recruit. See mayStartThread().
    std::atomic<int> places{1};
    std::atomic<int> smallestBlockSize{INT_MAX};
    std::atomic<int> largestBlockSize{0};
};

// A running asynchronous loop. It owns the engine and the future interface.
//
// Threads: the queries and cancel(), suspend(), resume(), waitForFinished()
// and throwPossibleException() may be called from any thread at once; moving
// and destroying the handle from one thread, while no other uses it.
//
// Destruction waits for the job to finish; it does not cancel it (call
// cancel() first for that). A suspended job is resumed first, since nobody
// could resume it once the handle is gone.
class ParallelForHandle
{
public:
    ParallelForHandle() noexcept = default;
    ParallelForHandle(ParallelForHandle&& other) noexcept = default;
    ParallelForHandle& operator=(ParallelForHandle&& other) noexcept
    {
        if (this != &other) {
            finish();
            futureInterface = std::move(other.futureInterface);
            engine = std::move(other.engine);
        }
        return *this;
    }
    ~ParallelForHandle() { finish(); }

    // Indices done, from 0 to the number of indices (divided by a power of
    // two for loops longer than INT_MAX). Grows only.
    int progressValue() const noexcept { return futureInterface->progressValue(); }
    int progressMinimum() const noexcept { return futureInterface->progressMinimum(); }
    int progressMaximum() const noexcept { return futureInterface->progressMaximum(); }

    // Stops handing out blocks; each worker finishes the block it is in.
    void cancel() { futureInterface->cancel(); }
    // Asks the workers to step back after their current block; once they
    // have, isSuspended() is true and the progress stands still.
    void suspend() { futureInterface->suspend(); }
    void resume() { futureInterface->resume(); }

    bool isCanceled() const noexcept { return futureInterface->isCanceled(); }
    bool isSuspending() const noexcept { return futureInterface->isSuspending(); }
    bool isSuspended() const noexcept { return futureInterface->isSuspended(); }
    bool isFinished() const noexcept { return futureInterface->isFinished(); }
    void waitForFinished() { futureInterface->waitForFinished(); }

    // Rethrows the first exception a body threw, with its original type;
    // nothing when there was none. An exception also cancels the job.
    void throwPossibleException() { futureInterface->throwPossibleException(); }

    // Final once isFinished(); a snapshot before.
    ParallelForStatistics statistics() const noexcept { return engine->statistics(); }

private:
    friend ParallelForHandle parallelForAsync(TrelmThreadPool& pool, int begin, int end,
                                              ParallelForBody body);

    void finish() noexcept
    {
        if (!futureInterface)
            return;
        if (futureInterface->isSuspending() || futureInterface->isSuspended())
            futureInterface->resume();
        futureInterface->waitForFinished();
        // Finished: no worker touches the engine any more.
        engine.reset();
        futureInterface.reset();
    }

    std::shared_ptr<TrelmFutureInterfaceBase> futureInterface;
    std::unique_ptr<ParallelForEngine> engine;
};

// Runs body over [begin, end) on `pool` and the calling thread; returns when
// every index is done. Rethrows the first exception of a body, with its
// type. Fills *statistics when given.
inline void parallelFor(TrelmThreadPool& pool, int begin, int end, ParallelForBody body,
                        ParallelForStatistics* statistics = nullptr)
{
    ParallelForEngine engine(&pool, begin, end, std::move(body));
    // Statistics are wanted most when something went wrong, too.
    struct Report
    {
        const ParallelForEngine& engine;
        ParallelForStatistics* out;
        ~Report()
        {
            if (out)
                *out = engine.statistics();
        }
    } report{engine, statistics};
    engine.runBlocking();
}

// Starts body over [begin, end) on `pool` and returns at once; see
// ParallelForEngine::startAsync() for a pool that is busy.
inline ParallelForHandle parallelForAsync(TrelmThreadPool& pool, int begin, int end,
                                          ParallelForBody body)
{
    ParallelForHandle handle;
    handle.futureInterface = std::make_shared<TrelmFutureInterfaceBase>();
    handle.engine = std::make_unique<ParallelForEngine>(&pool, begin, end, std::move(body));
    handle.engine->startAsync(handle.futureInterface);
    return handle;
}

} // namespace TrelmExamples

#endif // TRELM_EXAMPLES_PARALLELFOR_H
