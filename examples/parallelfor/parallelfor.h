// parallelfor.h: a parallel loop over an integer range, written as an engine
// derived from TrelmConcurrent::ThreadEngineBase. Header-only: copy it into
// your own code and link Trelm6::Concurrent.
//
// Synopsis
//   namespace TrelmExamples {
//   using ParallelForBody = std::function<void(int blockBegin, int blockEnd)>;
//   struct ParallelForStatistics { int workers; int minBlockSize; int maxBlockSize; };
//   class ParallelForHistory;  // what one call site learned, for its next run
//
//   // Blocking: the calling thread works along; rethrows the first exception.
//   void parallelFor(TrelmThreadPool& pool, int begin, int end, ParallelForBody body,
//                    ParallelForStatistics* statistics = nullptr);
//   void parallelFor(TrelmThreadPool& pool, int begin, int end, ParallelForBody body,
//                    ParallelForHistory& history, ParallelForStatistics* statistics = nullptr);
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
// blocks. A worker does not start at 1, though: it takes blocks of at least
// the size where the measured overhead is a hundredth of the measured body
// time, and, with a ParallelForHistory, starts at the size the last run
// reached. A block is also capped by the work that
// is left divided among the participants (remaining / (2 * participants),
// counting at least two; at least one index), so that a worker whose
// manager has grown large cannot take the whole tail of an irregular loop
// while the other cores go idle.
//
// Recruiting: a helper thread pays only when it arrives while there is still
// enough work for it. So the loop measures two things: what an index of the
// body costs (timing its blocks) and what a recruit costs the participant
// that starts it (timing the start, kept per process, apart for idle
// threads that are still spinning, sleeping ones and new threads; see
// TrelmThreadPool::awakeIdleThreadCount()). Between blocks, every
// participant recruits one more thread while the work left per
// participant, the newcomer included, is at least eight times what a recruit
// costs, no suspension is asked for or in effect, and fewer participants
// than pool->maxThreadCount() are registered.
// A participant that is alone and finds that no recruit would pay takes all
// that is left in one block, so a loop smaller than the cost of a recruit
// runs on the calling thread at serial speed. The calling thread of the
// blocking form counts as a participant, so a loop on a pool of N threads
// runs on at most N threads in all (two on a pool of one: the caller and
// the one worker it starts itself).
//
// Ending: the participant that finds the work gone takes back every recruit
// that no pool thread has begun yet (ThreadEngineBase::
// withdrawUnstartedThreads()), so the job never waits for a thread that is
// still waking up. Whoever starts a recruit after that point sees the work
// gone and takes it back itself.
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
#include <array>
#include <atomic>
#include <chrono>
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
    // smaller (see the cap above) or, for a participant that is alone at
    // the end, larger.
    int minBlockSize = 0;
    int maxBlockSize = 0;
    // Pool threads the job started, and how many of those it took back
    // because the work was gone before they began.
    int recruitsStarted = 0;
    int recruitsTakenBack = 0;
};

// What the runs of one loop taught it, carried into its next run: the cost
// of an index of the body and the block size reached. Keep one per call
// site (a loop whose body or size changes a lot between runs gains
// nothing). Safe to share between threads; each blocking parallelFor()
// given it reads it at the start and updates it at the end.
class ParallelForHistory
{
public:
    // Nanoseconds of serial work per index, as last measured; 0 before the
    // first run.
    double nanosecondsPerIndex() const noexcept
    {
        return perIndexNs.load(std::memory_order_relaxed);
    }
    // The largest block size a worker's manager reached; 0 before the first
    // run.
    int blockSize() const noexcept { return block.load(std::memory_order_relaxed); }

private:
    friend class ParallelForEngine;
    std::atomic<double> perIndexNs{0.0};
    std::atomic<int> block{0};
};

namespace ParallelForDetail {

// The processor's hint for a spin-wait loop.
inline void pause() noexcept
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield" ::: "memory");
#endif
}

inline std::int64_t nowNs() noexcept
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// What a recruit costs the participant that starts it: the time of the
// start itself. For a thread that is still spinning that is a few hundred
// nanoseconds; for a sleeping one it includes the system call that wakes
// it, some microseconds (about 10 on the virtual machines we measured); a
// pool with no idle thread creates one, which costs far more.
// How long the recruit then takes to arrive does not count: a recruit that
// has not begun when the work runs out is taken back, so a late one costs
// the job nothing but its start. One estimate per kind of idle thread and
// per process, the median of the last Window samples of its kind, so that
// a rare slow start does not make every later recruit look dear. Each kind
// starts from a deliberately rough guess, replaced as samples arrive, so
// the same build adapts to the machine it runs on.
class RecruitCost
{
public:
    enum Kind { Awake = 0, Asleep = 1, NewThread = 2 };

    static double estimateNs(Kind kind) noexcept
    {
        return double(history(kind).median.load(std::memory_order_relaxed));
    }
    // Lossy under contention (two recruits may write the same slot): an
    // estimate, not a count.
    static void addSample(Kind kind, std::int64_t ns) noexcept
    {
        if (ns <= 0)
            return;
        History& h = history(kind);
        // A start far dearer than the median is most likely of another kind
        // (the spinning thread seen a moment ago was taken by another
        // recruiter, and the pool created a thread): left out, unless such
        // starts keep coming, which means the costs have changed.
        if (ns > OutlierFactor * h.median.load(std::memory_order_relaxed)
            && h.outliers.fetch_add(1, std::memory_order_relaxed) < Window)
            return;
        h.outliers.store(0, std::memory_order_relaxed);
        const unsigned at = h.next.fetch_add(1, std::memory_order_relaxed) % Window;
        h.samples[at].store(ns, std::memory_order_relaxed);
        std::array<std::int64_t, Window> sorted{};
        for (unsigned i = 0; i < Window; ++i)
            sorted[i] = h.samples[i].load(std::memory_order_relaxed);
        std::nth_element(sorted.begin(), sorted.begin() + Window / 2, sorted.end());
        h.median.store(sorted[Window / 2], std::memory_order_relaxed);
    }

    // True once every ExploreEvery calls for that kind.
    static bool explore(Kind kind) noexcept
    {
        return history(kind).declined.fetch_add(1, std::memory_order_relaxed) % ExploreEvery
               == ExploreEvery - 1;
    }

private:
    static constexpr unsigned Window = 9;
    static constexpr unsigned ExploreEvery = 64;
    static constexpr std::int64_t OutlierFactor = 16;
    struct History
    {
        explicit History(std::int64_t guess) : median(guess)
        {
            for (auto& sample : samples)
                sample.store(guess, std::memory_order_relaxed);
        }
        std::array<std::atomic<std::int64_t>, Window> samples;
        std::atomic<unsigned> next{0};
        std::atomic<unsigned> declined{0};
        std::atomic<unsigned> outliers{0};
        std::atomic<std::int64_t> median;
    };
    static History& history(Kind kind) noexcept
    {
        static History awake(1'000);
        static History asleep(20'000);
        static History newThread(100'000);
        return kind == Awake ? awake : kind == Asleep ? asleep : newThread;
    }
};

} // namespace ParallelForDetail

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
    ParallelForEngine(TrelmThreadPool* pool, int begin, int end, ParallelForBody body,
                      ParallelForHistory* history = nullptr)
        : ThreadEngineBase(pool), first(begin),
          count(end > begin ? std::int64_t(end) - std::int64_t(begin) : 0),
          threadLimit(std::max(1, pool->maxThreadCount())),
          sizerIterations(int(std::min<std::int64_t>(count, INT_MAX))),
          progressShift(shiftForProgress(count)), body(std::move(body)), history(history)
    {
        if (history) {
            perIndexNs.store(history->nanosecondsPerIndex(), std::memory_order_relaxed);
            historyBlockSize = history->blockSize();
        }
    }

    // The blocking form: the calling thread registers as a participant and
    // works; between blocks it recruits pool workers while that pays (see
    // above), and then waits until every worker has left. If the pool
    // refuses every recruit, the caller does the whole loop alone. Rethrows
    // the first exception the body threw, with its original type (a
    // std::runtime_error arrives as itself); after an exception the workers
    // claim no further blocks. Updates the history, if any, unless the job
    // failed.
    //
    // Call at most once, and not together with startAsync().
    void runBlocking()
    {
        if (count == 0)
            return;
        acquireBarrierSemaphore();
        workersJoined.fetch_add(1, std::memory_order_relaxed);
        places.store(1, std::memory_order_relaxed); // the caller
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
        if (history && !stopped.load(std::memory_order_relaxed)) {
            history->perIndexNs.store(perIndexNs.load(std::memory_order_relaxed),
                                      std::memory_order_relaxed);
            history->block.store(largestBlockSize.load(std::memory_order_relaxed),
                                 std::memory_order_relaxed);
        }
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

    // Waits until every participant has left: the blocking form's wait. One
    // thread at a time (ThreadBarrier::wait()).
    //
    // The other participants are at most one block each from the end, so
    // the wait is usually short; it spins first, up to about a millisecond,
    // and sleeps only after that. Sleeping costs the wake-up, which on a
    // virtual machine can take milliseconds and would make a short job as
    // slow as its owner's wake-up.
    void waitForWorkers()
    {
        if (barrier.currentCount() != 0) {
            const std::int64_t giveUpAt = ParallelForDetail::nowNs() + OwnerSpinNs;
            while (barrier.currentCount() != 0 && ParallelForDetail::nowNs() < giveUpAt) {
                for (int i = 0; i < 32 && barrier.currentCount() != 0; ++i)
                    ParallelForDetail::pause();
            }
        }
        // Returns at once at 0; the acquire load in it orders what the
        // participants wrote before leaving.
        barrier.wait();
    }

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
        result.recruitsStarted = recruitsStarted.load(std::memory_order_relaxed);
        result.recruitsTakenBack = recruitsTakenBack.load(std::memory_order_relaxed);
        return result;
    }

protected:
    // One participant's share of the loop: claims blocks until none is left,
    // the job is cancelled or failed, or a suspension is asked for
    // (Throttle), recruiting between blocks while that pays. Runs on every
    // participant at once.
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
        }

        TrelmConcurrent::BlockSizeManager sizer(pool, sizerIterations);
        Pacing pacing;
        int firstBlockSize = historyBlockSize;
        std::int64_t lastEndedAt = 0;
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
            const bool recruiting = places.load(std::memory_order_relaxed) < threadLimit;
            if (recruiting && pacing.due())
                pacing.refused(!recruit());

            const int managed = sizer.blockSize();
            std::int64_t blockBegin = 0;
            std::int64_t blockEnd = 0;
            // The history's size counts for the first block only: an
            // irregular loop must not keep blocks that suited its cheap part.
            const int wanted = std::max({managed, firstBlockSize, costBasedBlockSize()});
            firstBlockSize = 0;
            if (!claimBlock(wanted, blockBegin, blockEnd))
                break;
            ranBlock = true;
            // Timed while the cost of an index still decides recruiting.
            const std::int64_t startedAt = recruiting ? ParallelForDetail::nowNs() : 0;
            if (recruiting && lastEndedAt != 0)
                noteControlCost(startedAt - lastEndedAt);
            sizer.timeBeforeUser();
            try {
                body(int(first + blockBegin), int(first + blockEnd));
            } catch (...) {
                // Without a future interface nothing else would stop the
                // other workers: the exception store only keeps the first
                // exception. run() routes the exception itself.
                stopped.store(true, std::memory_order_relaxed);
                noteBlockSize(sizer.blockSize());
                workIsGone();
                throw;
            }
            sizer.timeAfterUser();
            if (recruiting) {
                lastEndedAt = ParallelForDetail::nowNs();
                notePerIndexCost(lastEndedAt - startedAt, blockEnd - blockBegin);
            }
            const std::int64_t total =
                done.fetch_add(blockEnd - blockBegin, std::memory_order_acq_rel)
                + (blockEnd - blockBegin);
            if (future)
                setProgressValue(progressOf(total));
        }
        if (ranBlock)
            noteBlockSize(sizer.blockSize());
        if (result == TrelmConcurrent::Finished)
            workIsGone();
        return result;
    }

    // Recruiting happens in threadWork(), between blocks, where the loop
    // knows what a block costs and can give back the place of a start that
    // the pool refused; the base's recruiting at the start of run() is not
    // used.
    bool mayStartThread() override { return false; }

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
    // When a participant next considers recruiting: at every block while
    // the pool accepts, backing off (1, 2, 4, ... up to 1024 blocks) while
    // it refuses, so that a loop on a busy pool does not ask it after every
    // block, yet still gets threads as they become free.
    struct Pacing
    {
        int wait = 0;
        int backoff = 1;
        bool due() noexcept { return wait == 0 || --wait == 0; }
        void refused(bool wasRefused) noexcept
        {
            if (!wasRefused) {
                backoff = 1;
                return;
            }
            wait = backoff;
            backoff = std::min(backoff * 2, 1024);
        }
    };

    // Starts pool workers while one more pays; false when the pool refused
    // one. Threads that are still spinning cost a few hundred nanoseconds to
    // start, and up to AwakeStartsPerCall of them go out at once; a thread
    // that must be woken or created costs the recruiter far more, so one
    // per call. Either way the recruits recruit too, so the job spreads
    // over the pool as a tree and no participant spends its time handing
    // out work instead of doing it. Called by participants only, so that
    // taking back starts (which unregisters them) never brings the barrier
    // to 0.
    bool recruit()
    {
        for (int started = 0; started < AwakeStartsPerCall; ++started) {
            const auto kind = nextRecruitKind();
            if ((started > 0 && kind != ParallelForDetail::RecruitCost::Awake)
                || !reservePlace(kind))
                return true;
            const std::int64_t startedAt = ParallelForDetail::nowNs();
            // seq_cst: see workIsGone().
            recruitsStarted.fetch_add(1, std::memory_order_seq_cst);
            if (!startThreadInternal()) {
                places.fetch_sub(1, std::memory_order_relaxed);
                recruitsStarted.fetch_sub(1, std::memory_order_relaxed);
                return false;
            }
            ParallelForDetail::RecruitCost::addSample(kind, ParallelForDetail::nowNs() - startedAt);
            // seq_cst: pairs with workIsGone(), which sets the flag and then
            // scans the pool (itself seq_cst). Either that scan saw this
            // start, or this load sees the flag and the start is taken back
            // here.
            if (workGone.load(std::memory_order_seq_cst)) {
                takeBackRecruits();
                return true;
            }
        }
        return true;
    }

    // Reserves a place for one more participant if it pays. Every
    // participant recruits at once, so a check of the count followed by a
    // start could overshoot and put one thread more than the pool has; a
    // reservation cannot.
    bool reservePlace(ParallelForDetail::RecruitCost::Kind kind)
    {
        if (throttleRequested() || stopped.load(std::memory_order_relaxed)
            || workGone.load(std::memory_order_relaxed))
            return false;
        int taken = places.load(std::memory_order_relaxed);
        while (taken < threadLimit) {
            if (!recruitPays(taken, kind))
                return false;
            if (places.compare_exchange_weak(taken, taken + 1, std::memory_order_relaxed))
                return true;
        }
        return false;
    }

    // With `participants` at work, one more pays when the work left, shared
    // among them and the newcomer, is at least eight times what its start
    // costs: the start is only part of what a participant adds (it must
    // arrive, claim its blocks and leave), and its share must outweigh all
    // of it. Unknown
    // until a block has been timed (or a history says).
    bool recruitPays(int participants) const noexcept
    {
        return recruitPays(participants, nextRecruitKind());
    }
    bool recruitPays(int participants, ParallelForDetail::RecruitCost::Kind kind) const noexcept
    {
        const double perIndex = perIndexNs.load(std::memory_order_relaxed);
        if (perIndex <= 0.0)
            return false;
        const std::int64_t left = count - cursor.load(std::memory_order_relaxed);
        if (left <= 0)
            return false;
        const double recruitNs = ParallelForDetail::RecruitCost::estimateNs(kind);
        if (double(left) * perIndex >= 8.0 * recruitNs * double(participants + 1))
            return true;
        // Now and then a first recruit goes out anyway, so that an estimate
        // spoiled by a run of slow recruits (a loaded machine) is measured
        // again once the machine is quiet; otherwise nothing would ever
        // correct it.
        return participants == 1 && ParallelForDetail::RecruitCost::explore(kind);
    }

    ParallelForDetail::RecruitCost::Kind nextRecruitKind() const noexcept
    {
        if (pool->awakeIdleThreadCount() > 0)
            return ParallelForDetail::RecruitCost::Awake;
        return pool->idleThreadCount() > 0 ? ParallelForDetail::RecruitCost::Asleep
                                           : ParallelForDetail::RecruitCost::NewThread;
    }
    // The work has run out (or failed, or was cancelled) for everyone:
    // takes back the recruits that have not begun. Called by a registered
    // participant. The first to get here scans the pool; later starts are
    // taken back by their recruiters (see recruit()).
    void workIsGone()
    {
        if (workGone.load(std::memory_order_relaxed)
            || workGone.exchange(true, std::memory_order_seq_cst))
            return;
        // A job that never recruited has nothing to take back and skips the
        // scan of the pool. seq_cst, with the flag above: a recruiter raises
        // the count before its start and reads the flag after it, so either
        // this load sees its start or it sees the flag.
        if (recruitsStarted.load(std::memory_order_seq_cst) == 0)
            return;
        takeBackRecruits();
    }
    void takeBackRecruits()
    {
        const int taken = withdrawUnstartedThreads();
        if (taken == 0)
            return;
        recruitsTakenBack.fetch_add(taken, std::memory_order_relaxed);
        places.fetch_sub(taken, std::memory_order_relaxed);
    }

    void notePerIndexCost(std::int64_t ns, std::int64_t indices) noexcept
    {
        // A clock that did not move still says "cheap", not "unknown".
        const double sample = std::max(double(ns), 1.0) / double(indices);
        const double old = perIndexNs.load(std::memory_order_relaxed);
        perIndexNs.store(old <= 0.0 ? sample : (3.0 * old + sample) / 4.0,
                         std::memory_order_relaxed);
    }

    // What the loop spends between two blocks of one participant: claiming,
    // timing, recruiting. Measured alongside the cost of an index.
    void noteControlCost(std::int64_t ns) noexcept
    {
        const double sample = double(std::max<std::int64_t>(ns, 1));
        const double old = controlNs.load(std::memory_order_relaxed);
        controlNs.store(old <= 0.0 ? sample : (3.0 * old + sample) / 4.0,
                        std::memory_order_relaxed);
    }

    // The block size at which the loop's own overhead is a hundredth of the
    // body's time, which is where each BlockSizeManager would end up after
    // doubling from 1; from the measured costs, so that a new participant
    // starts there instead of climbing. 0 until both costs are known.
    int costBasedBlockSize() const noexcept
    {
        const double perIndex = perIndexNs.load(std::memory_order_relaxed);
        const double control = controlNs.load(std::memory_order_relaxed);
        if (perIndex <= 0.0 || control <= 0.0)
            return 0;
        const double size =
            double(TrelmConcurrent::BlockSizeManager::OverheadRatio) * control / perIndex;
        return int(std::min(size, double(INT_MAX / 2)));
    }

    // Takes the next block of at most `wanted` indices (offsets from
    // `first`); false when none is left. A participant that is alone and
    // for which no recruit would pay takes everything that is left.
    bool claimBlock(int wanted, std::int64_t& blockBegin, std::int64_t& blockEnd) noexcept
    {
        const std::int64_t seen = cursor.load(std::memory_order_relaxed);
        if (seen >= count)
            return false;
        std::int64_t size = 0;
        if (places.load(std::memory_order_relaxed) == 1
            && perIndexNs.load(std::memory_order_relaxed) > 0.0 && !recruitPays(1)) {
            size = count - seen;
        } else {
            const std::int64_t sharers =
                std::max<std::int64_t>(2, places.load(std::memory_order_relaxed));
            const std::int64_t share = std::max<std::int64_t>(1, (count - seen) / (2 * sharers));
            size = std::min<std::int64_t>(wanted, share);
        }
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

    // How many spinning threads one participant starts between two blocks.
    static constexpr int AwakeStartsPerCall = 4;
    // How long the blocking form's owner spins before it sleeps.
    static constexpr std::int64_t OwnerSpinNs = 1'000'000;

    // Cache-line size on the machines we build for; keeps the hot cursor
    // and done counter off each other's line.
    static constexpr std::size_t lineSize = 64;

    const std::int64_t first;
    const std::int64_t count;
    const int threadLimit;
    const int sizerIterations; // the count as a BlockSizeManager takes it
    const int progressShift;
    const ParallelForBody body;
    ParallelForHistory* const history;
    std::shared_ptr<TrelmFutureInterfaceBase> futureOwner; // asynchronous form only

    // Offset of the next unclaimed index; may run past count.
    alignas(lineSize) std::atomic<std::int64_t> cursor{0};
    alignas(lineSize) std::atomic<std::int64_t> done{0};
    std::atomic<bool> stopped{false};  // a body threw
    std::atomic<bool> workGone{false}; // see workIsGone()
    std::atomic<int> workersJoined{0};
    // Participants the job has made room for: the caller or first worker
    // plus every recruit not taken back. See reservePlace().
    std::atomic<int> places{1};
    std::atomic<double> perIndexNs{0.0}; // serial cost of one index; 0: unknown
    std::atomic<double> controlNs{0.0};  // the loop's time between blocks; 0: unknown
    int historyBlockSize = 0;            // set before the first worker starts
    std::atomic<int> recruitsStarted{0};
    std::atomic<int> recruitsTakenBack{0};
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

namespace ParallelForDetail {

inline void runBlocking(TrelmThreadPool& pool, int begin, int end, ParallelForBody body,
                        ParallelForHistory* history, ParallelForStatistics* statistics)
{
    ParallelForEngine engine(&pool, begin, end, std::move(body), history);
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

} // namespace ParallelForDetail

// Runs body over [begin, end) on `pool` and the calling thread; returns when
// every index is done. Rethrows the first exception of a body, with its
// type. Fills *statistics when given.
inline void parallelFor(TrelmThreadPool& pool, int begin, int end, ParallelForBody body,
                        ParallelForStatistics* statistics = nullptr)
{
    ParallelForDetail::runBlocking(pool, begin, end, std::move(body), nullptr, statistics);
}

// The same, starting from what earlier runs with `history` learned (the
// cost of an index, the block size) and updating it at the end. A loop run
// again and again, such as one per frame or per solver step, then decides
// from its first block on how many threads pay.
inline void parallelFor(TrelmThreadPool& pool, int begin, int end, ParallelForBody body,
                        ParallelForHistory& history, ParallelForStatistics* statistics = nullptr)
{
    ParallelForDetail::runBlocking(pool, begin, end, std::move(body), &history, statistics);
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
