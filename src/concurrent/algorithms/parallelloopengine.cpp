// The loop engine behind the parallel algorithms: claiming blocks, sizing
// them, recruiting while it pays, and taking back recruits once the work is
// gone. See <concurrent/algorithms> for the behaviour as callers see it.
#include <concurrent/algorithms>
#include <concurrent/blocksize>

#include "core/spinpause_p.h"

#include <cxxabi.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <climits>
#include <cmath>
#include <new>
#include <stdexcept>
#include <thread>
#include <utility>

namespace TrelmConcurrent {

namespace {

// What the others learn when a thread of the job ends inside a block
// (pthread_exit(), or pthread_cancel() at a cancellation point). The forced
// unwinding that ends it must be let through: caught, it aborts the process.
TrelmUnhandledException endedThreadError()
{
    return TrelmUnhandledException(std::make_exception_ptr(std::runtime_error(
        "a thread of the parallel job ended inside the work (pthread_exit or pthread_cancel)")));
}

// The thread-local variables below are read by every blocking call. In the
// default model for a shared library each read goes through
// __tls_get_addr() and the thread's table of modules, and after idle time
// those are cache and TLB misses. The initial-exec model reads them at a
// fixed offset from the thread pointer: a loop of 10 microseconds after 2 ms
// of sleep took 1 to 2.5 microseconds less. glibc places such variables of a
// library opened with dlopen() in the spare static TLS it reserves for
// this; we need a few bytes of it, and the space is reused when the library
// is unloaded and opened again (tried: 80,000 such cycles over 40 libraries).

// Set by a participant that steps back for a suspension, on its own thread,
// so that the one that comes back knows it did (see stepBack()). Trivially
// destructible: safe in a library unloaded while the thread lives on.
[[gnu::tls_model("initial-exec")]] thread_local const ParallelLoopEngine* steppedBackFrom = nullptr;

// Whether this thread already takes part in some loop: as a pool worker
// (inside run()), or as the caller of a blocking loop, counted as such by
// OutsideCaller. A blocking call made there is nested, not a caller from
// outside.
[[gnu::tls_model("initial-exec")]] thread_local bool insideLoop = false;

// The block this thread is running, if any: its loop and how many indices
// it has. A blocking loop called inside it is nested in that loop and offers
// it its recruits first (see ParallelLoopEngine::recruitAround()).
// Trivially destructible, as above.
struct RunningBlock
{
    ParallelLoopEngine* engine = nullptr;
    std::int64_t indices = 0;
};
[[gnu::tls_model("initial-exec")]] thread_local RunningBlock runningBlock;

// Marks this thread as running a block of `engine` for its lifetime, and
// puts back what was there before, also when the block throws.
class RunningBlockMark
{
public:
    RunningBlockMark(ParallelLoopEngine* engine, std::int64_t indices) noexcept
        : m_outer(runningBlock)
    {
        runningBlock = {engine, indices};
    }
    ~RunningBlockMark() { runningBlock = m_outer; }
    RunningBlockMark(const RunningBlockMark&) = delete;
    RunningBlockMark& operator=(const RunningBlockMark&) = delete;

private:
    const RunningBlock m_outer;
};

// Counts the calling thread among the threads from outside at work (see
// TrelmThreadPool::outsideWorkBegins()) for one blocking call, unless it is
// a pool worker or already counted. Eight threads of a program, each running
// loops on one shared pool, would otherwise each recruit as if the machine
// were theirs, and the pool's idle threads would spin on the processors they
// use. A loop nested in the caller's own block counts it no second time:
// two would halve the share of the processors that each caller's loops
// keep to, and the outer loop would stop recruiting at half the machine.
class OutsideCaller
{
public:
    OutsideCaller() noexcept : m_counted(!insideLoop)
    {
        if (m_counted) {
            insideLoop = true;
            TrelmThreadPool::outsideWorkBegins();
        }
    }
    ~OutsideCaller()
    {
        if (m_counted) {
            TrelmThreadPool::outsideWorkEnds();
            insideLoop = false;
        }
    }
    OutsideCaller(const OutsideCaller&) = delete;
    OutsideCaller& operator=(const OutsideCaller&) = delete;

private:
    const bool m_counted;
};

// One visit of a slot of ParallelLoopEngine::m_nested, announced in its
// visitors for the guard's lifetime (see the comment before publishNested()):
// the loop read from the slot stays alive until the guard goes. A template,
// since the slot's type is the engine's own.
template <class Slot>
class SlotVisit
{
public:
    explicit SlotVisit(Slot& slot) noexcept : m_slot(slot)
    {
        m_slot.visitors.fetch_add(1, std::memory_order_seq_cst);
    }
    ~SlotVisit() { m_slot.visitors.fetch_sub(1, std::memory_order_release); }
    SlotVisit(const SlotVisit&) = delete;
    SlotVisit& operator=(const SlotVisit&) = delete;

    auto* loop() const noexcept { return m_slot.loop.load(std::memory_order_seq_cst); }

private:
    Slot& m_slot;
};

std::int64_t nowNs() noexcept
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
// the job nothing but its start. One estimate per kind of idle thread for
// the whole process, the median of the last Window samples of its kind, so
// that a rare slow start does not make every later recruit look dear. Each
// kind starts from a deliberately rough guess, replaced as samples arrive,
// so the same build adapts to the machine it runs on.
class RecruitCost
{
public:
    explicit RecruitCost(std::int64_t guess) noexcept
        : RecruitCost(guess, std::make_index_sequence<Window>{})
    {
    }

    double estimateNs() const noexcept { return double(m_median.load(std::memory_order_relaxed)); }

    // Lossy under contention (two recruits may write the same slot): an
    // estimate, not a count. Relaxed throughout for the same reason.
    void addSample(std::int64_t ns) noexcept
    {
        if (ns <= 0)
            return;
        // A start far dearer than the median is most likely of another kind
        // (the spinning thread seen a moment ago was taken by another
        // recruiter, and the pool created a thread): left out, unless such
        // starts keep coming, which means the costs have changed.
        if (ns > OutlierFactor * m_median.load(std::memory_order_relaxed)
            && m_outliers.fetch_add(1, std::memory_order_relaxed) < Window)
            return;
        m_outliers.store(0, std::memory_order_relaxed);
        const unsigned at = m_next.fetch_add(1, std::memory_order_relaxed) % Window;
        m_samples[at].store(ns, std::memory_order_relaxed);
        std::array<std::int64_t, Window> sorted{};
        for (unsigned i = 0; i < Window; ++i)
            sorted[i] = m_samples[i].load(std::memory_order_relaxed);
        std::nth_element(sorted.begin(), sorted.begin() + Window / 2, sorted.end());
        m_median.store(sorted[Window / 2], std::memory_order_relaxed);
    }

    // True once every ExploreEvery calls.
    bool explore() noexcept
    {
        return m_declined.fetch_add(1, std::memory_order_relaxed) % ExploreEvery
               == ExploreEvery - 1;
    }

private:
    static constexpr unsigned Window = 9;
    static constexpr unsigned ExploreEvery = 64;
    static constexpr std::int64_t OutlierFactor = 16;

    template <std::size_t... I>
    RecruitCost(std::int64_t guess, std::index_sequence<I...>) noexcept
        : m_samples{((void)I, guess)...}, m_median(guess)
    {
    }

    std::array<std::atomic<std::int64_t>, Window> m_samples;
    std::atomic<unsigned> m_next{0};
    std::atomic<unsigned> m_declined{0};
    std::atomic<unsigned> m_outliers{0};
    std::atomic<std::int64_t> m_median;
};

// Indexed by ParallelLoopEngine::RecruitKind: spinning, sleeping, new.
// Made on first use, so usable from any static constructor.
RecruitCost& recruitCost(int kind) noexcept
{
    static std::array<RecruitCost, 3> costs{RecruitCost(1'000), RecruitCost(20'000),
                                            RecruitCost(100'000)};
    return costs[std::size_t(kind)];
}

// Moves a known cost estimate a quarter of the way to a new sample, unless
// the sample agrees with it within an eighth. Every participant times every
// block while the loop recruits, and every block reads the line the
// estimates live on: with a store at each block that line moved between all
// the participants all the time. The estimates only weigh recruits and size
// blocks, within a factor of a few; a drift of less than an eighth changes
// neither. Relaxed, and lossy when two participants blend at once: an
// estimate, not a count.
void blendIntoEstimate(std::atomic<double>& estimate, double sample) noexcept
{
    const double old = estimate.load(std::memory_order_relaxed);
    if (std::abs(sample - old) > old / 8.0)
        estimate.store((3.0 * old + sample) / 4.0, std::memory_order_relaxed);
}

// A first block shorter than this is timed again; see notePerIndexCost().
constexpr std::int64_t ColdBlockNs = 10'000;
// The smallest block the guided share asks for, in units of the loop's
// control time (what a participant spends between two blocks). A block
// shorter than a few of those spends more on being claimed than it buys in
// balance: on 15 threads every claim misses on the cursor's line, about
// 0.6 microseconds, and the guided share of a loop of 100 microseconds of
// tiny indices came down to blocks of a few hundred nanoseconds, so that
// two thirds of each participant's time went to claiming. With the floor,
// loops of 2 x 10^4 tiny indices on 15 threads, back to back, went from
// 38.1 to 29.1 microseconds a loop (and a floor without the cap below took
// loops of 10^5 from 89.5 to 62.2). Rows of a Mandelbrot
// picture are thousands of times longer than the floor, which leaves them
// alone; and the floor never exceeds a participant's whole fair share, so
// a loop only a few blocks long still spreads.
constexpr int SmallestBlockInControls = 4;
// The most work a participant that is alone, and for which no recruit pays,
// claims at once. It looks at the pool again after each such block, so a
// thread that becomes free waits at most this long to be recruited: a loop
// nested in another that started while the outer loop held every thread
// must not run alone to its end once the outer work runs out (on 64 outer
// indices of 10^5 tiny ones at 15 threads, the last four ran alone for 250
// microseconds while the other threads waited). Each block
// costs a claim and a look at the pool, a few hundred nanoseconds, and is
// never smaller than costBasedBlockSize(), where those are a hundredth of
// its time.
constexpr std::int64_t LoneBlockNs = 50'000;
// The most work a block of a nested loop takes once the enclosing loop has
// handed out its last block, so that the participants that join it as they
// run out find work left to share (see claimBlock()).
constexpr std::int64_t TailBlockNs = 10'000;
// How many idle threads of one kind one participant starts between two
// blocks.
constexpr int StartsPerCall = 4;
// How long the blocking form's owner spins before it sleeps.
constexpr std::int64_t OwnerSpinNs = 1'000'000;
// A recruit pays when the work left per participant, the newcomer
// included, is at least this many times what its start costs: the start is
// only part of what a participant adds (it must arrive, claim its blocks
// and leave), and its share must outweigh all of it.
constexpr double RecruitPayback = 8.0;
// The same for a sleeping thread. Its start, the system call that wakes it,
// already dwarfs what arriving and claiming add, so a smaller multiple
// covers the rest. Measured on loops of 100 microseconds at 4 threads, back
// to back: 43 microseconds a loop with 4, 57 to 91 with 8, which mostly left
// the threads that had fallen asleep where they were. Only the first
// sleeping thread of a call is judged so; the others are judged as spinning
// ones, since each of them wakes only after the system calls for those
// before it (see recruit()).
constexpr double SleeperPayback = 4.0;

// How many participants a job may have. A loop's work is processor time, so
// more participants than the machine has hardware threads would only share
// the same processors: whatever the pool's limit, a loop stops there. Tasks
// may wait for each other, so they get as many threads as the pool allows.
// The hardware threads this process may run on, asked once: the question
// is a system call, and loops ask it between blocks.
int processors() noexcept
{
    static const int count = TrelmThreadPool::idealThreadCount();
    return count;
}

// Whether the processors leave room for one more participant in a loop of
// `participants`, with `poolBusy` of the pool's threads at work: a loop
// recruits no thread while the pool's busy threads and the callers from
// outside already use every processor, since it would only share one with
// them. And while several callers from outside run loops at once, each loop
// keeps to its share of the processors: helpers otherwise go to whichever
// loop asks first, and the callers that came later run alone while the
// first ones have the whole pool, so that all of them wait for the slowest.
// As callers finish, the share of the others grows. Tasks may wait for each
// other, so they are not held to it.
bool processorsLeaveRoom(ParallelLoopEngine::Scheduling scheduling, int participants,
                         int poolBusy) noexcept
{
    if (scheduling != ParallelLoopEngine::Scheduling::Adaptive)
        return true;
    const int outside = TrelmThreadPool::outsideWorkers();
    if (poolBusy + outside >= processors())
        return false;
    return outside <= 1 || participants < (processors() + outside - 1) / outside;
}

int threadLimitFor(const TrelmThreadPool* pool, ParallelLoopEngine::Scheduling scheduling) noexcept
{
    if (!pool)
        return 1;
    const int limit = std::max(1, pool->maxThreadCount());
    if (scheduling == ParallelLoopEngine::Scheduling::EachIndexATask)
        return limit;
    return std::min(limit, processors());
}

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

// When a participant next considers recruiting: at every block while
// recruits go out, backing off (1, 2, 4, ... up to 1024 blocks) while the
// pool refuses or no recruit pays, so that a loop on a busy pool does not ask
// it after every block, yet still gets threads as they become free.
struct ParallelLoopEngine::Pacing
{
    int wait = 0;
    int backoff = 1;
    bool due() noexcept { return wait == 0 || --wait == 0; }
    void asked(int started) noexcept
    {
        if (started > 0) {
            backoff = 1;
            return;
        }
        wait = backoff;
        backoff = std::min(backoff * 2, 1024);
    }
};

ParallelLoopEngine::ParallelLoopEngine(TrelmThreadPool* threadPool, std::int64_t count,
                                       Scheduling scheduling, ParallelLoopHistory* history)
    : ThreadEngineBase(threadPool), m_count(std::max<std::int64_t>(count, 0)),
      m_scheduling(scheduling), m_threadLimit(threadLimitFor(threadPool, scheduling)),
      m_sizerIterations(int(std::min<std::int64_t>(m_count, INT_MAX))),
      m_progressShift(shiftForProgress(m_count)), m_history(history)
{
    if (history && scheduling == Scheduling::Adaptive) {
        m_perIndexNs.store(history->nanosecondsPerIndex(), std::memory_order_relaxed);
        m_historyBlockSize = history->blockSize();
    }
}

ParallelLoopEngine::~ParallelLoopEngine() = default;

// No null check of the forced unwind's handler (see runGuarded()).
__attribute__((no_sanitize("null"))) void ParallelLoopEngine::runBlocking()
{
    if (m_count == 0)
        return;
    const OutsideCaller caller;
    // A loop nested in one on another pool recruits from its own pool only.
    if (runningBlock.engine && runningBlock.engine->pool == pool) {
        m_enclosing = runningBlock.engine;
        m_enclosingBlock = runningBlock.indices;
    }
    acquireBarrierSemaphore();
    m_workersJoined.fetch_add(1, std::memory_order_relaxed);
    m_places.store(1, std::memory_order_relaxed); // the caller
    // Shown to the enclosing loop's participants once they run out of
    // blocks, so that they join this loop; taken back while this caller is
    // still registered (see helpNested()).
    NestedSlot* const shown = m_enclosing ? m_enclosing->publishNested(this) : nullptr;
    std::exception_ptr routingFailure;
    try {
        takePart();
    } catch (abi::__forced_unwind&) {
        // The calling thread ends: the job, on its stack, must outlive the
        // workers, which stop since takePart() failed the job.
        if (shown)
            m_enclosing->withdrawNested(shown);
        threadExit();
        barrier.wait(); // not waitForWorkers(): no more work on this thread
        throw;
    } catch (...) {
        // handleException() itself failed (out of memory copying the
        // exception). Keep it until the workers are gone: the engine must
        // outlive them.
        routingFailure = std::current_exception();
    }
    if (shown)
        m_enclosing->withdrawNested(shown);
    threadExit();
    waitForWorkers();
    if (routingFailure)
        std::rethrow_exception(routingFailure);
    exceptionStore.throwPossibleException();
    if (hasFailed()) {
        // A block threw, but no copy of its exception could be kept (a
        // worker's routing failed and there was nobody to tell). The job
        // has still failed; say so the only way left.
        throw std::bad_alloc();
    }
    if (m_history && m_scheduling == Scheduling::Adaptive) {
        m_history->m_perIndexNs.store(m_perIndexNs.load(std::memory_order_relaxed),
                                      std::memory_order_relaxed);
        m_history->m_blockSize.store(m_largestBlockSize.load(std::memory_order_relaxed),
                                     std::memory_order_relaxed);
    }
}

// No null check of the forced unwind's handler (see runGuarded()).
__attribute__((no_sanitize("null"))) void
ParallelLoopEngine::startAsync(std::shared_ptr<TrelmFutureInterfaceBase> futureInterface)
{
    m_futureOwner = std::move(futureInterface);
    future = m_futureOwner.get();
    future->reportStarted();
    future->setProgressRange(0, progressOf(m_count));
    if (m_count == 0) {
        future->reportFinished();
        return;
    }
    if (!pool) {
        // No pool (the default one has shut down): the job runs here.
        acquireBarrierSemaphore();
        m_workersJoined.fetch_add(1, std::memory_order_relaxed);
        try {
            takePart();
        } catch (abi::__forced_unwind&) {
            threadExit(); // the last one: reports the future finished
            throw;
        } catch (...) {
            noteFailure();
        }
        threadExit(); // the last one: reports the future finished
        return;
    }
    startOrQueueWorker();
}

// Starts one pool worker for an asynchronous job, or queues it with
// TrelmThreadPool::start() when every pool thread is busy.
void ParallelLoopEngine::startOrQueueWorker()
{
    if (startThread())
        return;
    acquireBarrierSemaphore();
    try {
        pool->start(this);
    } catch (...) {
        // No thread to run it, or the queue could not grow: report that as
        // the job's exception (which also cancels it) and leave, which
        // finishes the future unless someone else still holds the job.
        try {
            handleException(TrelmUnhandledException(std::current_exception()));
        } catch (...) {
            noteFailure();
        }
        threadExit();
    }
}

// The other participants are at most one block each from the end, so the
// wait is usually short; it spins first, up to about a millisecond without
// anything to help, and sleeps only after that. Sleeping costs the wake-up, which on a virtual
// machine can take milliseconds and would make a short job as slow as its
// owner's wake-up.
// No null check of the forced unwind's handler (see runGuarded()).
__attribute__((no_sanitize("null"))) void ParallelLoopEngine::waitForWorkers()
{
    if (barrier.currentCount() != 0) {
        std::int64_t giveUpAt = nowNs() + OwnerSpinNs;
        while (barrier.currentCount() != 0 && nowNs() < giveUpAt) {
            // The blocks still running may hold loops with work that this
            // thread can take (see helpNested()); time spent helping them
            // is no time spent spinning.
            bool helped = false;
            if (!m_stopped.load(std::memory_order_relaxed)
                && m_nestedCount.load(std::memory_order_relaxed) > 0) {
                try {
                    helped = helpNested();
                } catch (abi::__forced_unwind&) {
                    // This thread ends in a nested loop it helped; the job
                    // on its stack must still outlive its workers.
                    barrier.wait();
                    throw;
                }
            }
            if (helped)
                giveUpAt = nowNs() + OwnerSpinNs;
            for (int i = 0; i < 32 && barrier.currentCount() != 0; ++i)
                TrelmPrivate::spinPause();
        }
    }
    // Returns at once at 0; the acquire load in it orders what the
    // participants wrote before leaving.
    barrier.wait();
}

void ParallelLoopEngine::run()
{
    m_workersJoined.fetch_add(1, std::memory_order_relaxed);
    const bool wasInside = insideLoop;
    insideLoop = true;
    ThreadEngineBase::run();
    insideLoop = wasInside;
    // *this may be gone here: the base's run() has left the job. The mark
    // of a worker that stepped back and left must not outlive it: another
    // engine may be built at the same address.
    steppedBackFrom = nullptr;
}

ParallelLoopStatistics ParallelLoopEngine::statistics() const noexcept
{
    ParallelLoopStatistics result;
    result.workers = m_workersJoined.load(std::memory_order_acquire);
    result.maxBlockSize = m_largestBlockSize.load(std::memory_order_acquire);
    result.minBlockSize =
        result.maxBlockSize == 0 ? 0 : m_smallestBlockSize.load(std::memory_order_acquire);
    result.recruitsStarted = m_recruitsStarted.load(std::memory_order_relaxed);
    result.recruitsTakenBack = m_recruitsTakenBack.load(std::memory_order_relaxed);
    return result;
}

// One participant's share of the loop: claims blocks until none is left,
// the job is cancelled or failed, or a suspension is asked for (Throttle),
// recruiting between blocks while that pays. Runs on every participant at
// once.
WorkResult ParallelLoopEngine::threadWork()
{
    // Only the last participant comes back here after stepping back (the
    // others left); it counts again.
    if (steppedBackFrom == this) {
        steppedBackFrom = nullptr;
        m_places.fetch_add(1, std::memory_order_relaxed);
    }
    if (throttleRequested()) {
        // Read before the future's state; see park().
        const std::uint64_t wakeups = m_wakeups.load(std::memory_order_seq_cst);
        // A requested but not yet acknowledged suspension goes back to
        // run(), which acknowledges it once this is the last participant.
        if (!future->isSuspended())
            return stepBack();
        // Suspended, and this is the last participant: give the thread back
        // to the pool instead of holding it until the resume.
        if (park(wakeups))
            return Finished;
        // Resumed (or cancelled) while parking: carry on.
    }

    const bool eachIndexATask = m_scheduling == Scheduling::EachIndexATask;
    BlockSizeManager sizer(pool, m_sizerIterations);
    Pacing pacing;
    const auto idleThreadHasRoom = [this] {
        return pool && pool->idleThreadCount() > 0
               && processorsLeaveRoom(m_scheduling, m_places.load(std::memory_order_relaxed),
                                      pool->activeThreadCount());
    };
    int firstBlockSize = m_historyBlockSize;
    std::int64_t lastEndedAt = 0;
    double coldPerIndexNs = 0.0; // see notePerIndexCost()
    bool ranBlock = false;
    WorkResult result = Finished;
    for (;;) {
        // Checked before every claim, so that a cancellation, a failure or a
        // suspension costs at most the block each worker is in.
        if (isCanceled() || m_stopped.load(std::memory_order_relaxed))
            break;
        if (throttleRequested()) {
            result = stepBack();
            break;
        }
        const bool recruiting = m_places.load(std::memory_order_relaxed) < m_threadLimit;
        // Until a block has been timed (or a history tells), nothing says
        // whether a recruit pays, so the pool is not asked: the first block
        // of a loop of a few microseconds runs without reading the pool's
        // shared state, which after idle time costs a cache miss a line.
        const bool costKnown = eachIndexATask || m_perIndexNs.load(std::memory_order_relaxed) > 0.0;
        // A pool that has refused, or whose threads did not pay, is asked
        // again after a pause, but at once when it shows an idle thread that
        // the processors leave room for: a loop nested in another, on a pool
        // that the outer loop keeps full, gets threads as the outer work
        // runs out. Asking costs reads of the pool's lines, which its
        // threads write as they come and go: on 64 outer indices of 10^5
        // tiny ones at 15 threads, where the pool's fifteenth thread stays
        // idle (the caller takes its place), every block of every inner loop
        // asked, 2000 times a job, and found no processor free. The loop
        // this one is nested in gets the first offer of each recruit.
        if (recruiting && costKnown && (pacing.due() || idleThreadHasRoom())
            && !(m_enclosing
                 && m_enclosing->recruitAround(m_enclosingBlock,
                                               m_perIndexNs.load(std::memory_order_relaxed)
                                                   * double(m_count))))
            pacing.asked(recruit());

        std::int64_t blockBegin = 0;
        std::int64_t blockEnd = 0;
        if (eachIndexATask) {
            if (!claimBlock(1, blockBegin, blockEnd, 1))
                break;
            ranBlock = true;
            try {
                const RunningBlockMark mark(this, 1);
                runBlock(blockBegin, blockEnd);
            } catch (...) {
                noteFailure();
                throw;
            }
        } else {
            // The history's size counts for the first block only: an
            // irregular loop must not keep blocks that suited its cheap
            // part.
            const int costBased = costBasedBlockSize();
            const int wanted = std::max({sizer.blockSize(), firstBlockSize, costBased});
            firstBlockSize = 0;
            const int smallest = int(std::int64_t{costBased} * SmallestBlockInControls
                                     / BlockSizeManager::OverheadRatio);
            if (!claimBlock(wanted, blockBegin, blockEnd, smallest))
                break;
            ranBlock = true;
            // Timed while the cost of an index still decides recruiting.
            const std::int64_t startedAt = recruiting ? nowNs() : 0;
            if (recruiting && lastEndedAt != 0)
                noteControlCost(startedAt - lastEndedAt);
            sizer.timeBeforeUser();
            try {
                const RunningBlockMark mark(this, blockEnd - blockBegin);
                runBlock(blockBegin, blockEnd);
            } catch (...) {
                noteBlockSize(sizer.blockSize());
                noteFailure();
                throw;
            }
            sizer.timeAfterUser();
            if (recruiting) {
                lastEndedAt = nowNs();
                notePerIndexCost(lastEndedAt - startedAt, blockEnd - blockBegin, coldPerIndexNs);
            }
        }
        const std::int64_t total =
            m_done.fetch_add(blockEnd - blockBegin, std::memory_order_acq_rel)
            + (blockEnd - blockBegin);
        if (future)
            setProgressValue(progressOf(total));
    }
    if (ranBlock && !eachIndexATask)
        noteBlockSize(sizer.blockSize());
    if (result == Finished) {
        workIsGone();
        if (!isCanceled() && !m_stopped.load(std::memory_order_relaxed))
            helpNested();
    }
    return result;
}

bool ParallelLoopEngine::mayStartThread()
{
    return false;
}

// The asynchronous form's end: called once, by the last worker to leave.
void ParallelLoopEngine::onLastThreadExit()
{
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
void ParallelLoopEngine::noteFailure() noexcept
{
    m_stopped.store(true, std::memory_order_release);
    workIsGone();
}

// Starts pool workers while one more pays; returns how many it started.
// Threads that are still spinning cost well under a microsecond each to
// start; a sleeping one costs the recruiter the system call that wakes it,
// and it arrives some tens of microseconds later. Up to StartsPerCall of
// either kind go out at once, as many as the pool shows idle and pay; a
// thread that must be created costs far more, so one per call. The recruits
// recruit too, so the job spreads over the pool as a tree and no
// participant spends its time handing out work instead of doing it. With one
// sleeping thread a call, each level of that tree waited for a wake-up and
// a block: after 2 ms of idle time on 15 threads, the recruits of a loop of
// 30 ms arrived one every 20 microseconds, the last after 300, and loops of
// 1 ms took 370 microseconds instead of 250 with up to four a call (on a host
// that took a third of the processors). Called by participants only, so that
// taking back starts (which unregisters them) never brings the barrier to 0.
//
// The starts of one call are reserved, counted and checked against the end
// of the work together, and timed as one. Each of those steps touches a line
// that the threads just started touch too, as they begin to recruit in
// turn: done once per start, the misses made each start of a spinning
// thread cost the recruiter about 2 microseconds (15 threads, loops of 500
// microseconds back to back), and the last recruits arrived 10 microseconds
// into the loop.
int ParallelLoopEngine::recruit()
{
    int idle = 0;
    const RecruitKind kind = nextRecruitKind(&idle);
    // Tasks are presumed costly enough for any kind of start. Loops start
    // several only of the threads seen idle: a start that finds the last of
    // them taken wakes a sleeping one, or creates one, which costs more than
    // the rest of the call.
    const int wanted = m_scheduling != Scheduling::Adaptive ? StartsPerCall
                       : kind != NewThread                  ? std::min(StartsPerCall, idle)
                                                            : 1;
    const int reserved = reservePlaces(kind, wanted);
    if (reserved == 0)
        return 0;
    // seq_cst: see workIsGone(). Raised for all of them before the first
    // start, so that a scan of the pool that misses the count misses every
    // start too.
    m_recruitsStarted.fetch_add(reserved, std::memory_order_seq_cst);
    const std::int64_t startedAt = nowNs();
    int started = 0;
    while (started < reserved && !m_workGone.load(std::memory_order_relaxed)
           && startThreadInternal())
        ++started;
    if (started > 0)
        recruitCost(kind).addSample((nowNs() - startedAt) / started);
    if (started < reserved) {
        m_places.fetch_sub(reserved - started, std::memory_order_relaxed);
        m_recruitsStarted.fetch_sub(reserved - started, std::memory_order_relaxed);
    }
    // seq_cst: pairs with workIsGone(), which sets the flag and then scans
    // the pool (itself seq_cst). Either that scan saw these starts, or this
    // load sees the flag and they are taken back here.
    if (started > 0 && m_workGone.load(std::memory_order_seq_cst))
        takeBackRecruits();
    return started;
}

// A blocking loop nested in one of this loop's blocks is about to recruit:
// this loop takes the recruits instead, if it has indices left and they pay
// here. Its blocks are coarser than the nested loop's, so a thread spends
// less of its time on claiming and recruiting in them, and each of its
// blocks brings its own nested loop, which the thread then runs alone at
// full speed. A thread that the nested loop took instead would stay in it
// until it ends, while this loop had to wait for its first block before it
// could recruit at all: on 64 outer indices of 10^5 tiny ones at 15
// threads, the outer loop's other indices began 60 to 110 microseconds in,
// and the one inner loop that had the threads meanwhile did little with
// them. Now they begin within the first 10 or so when the pool's threads
// spin, and as fast as sleeping threads wake when they do not.
//
// Until this loop's first block ends, the cost of its indices is unknown,
// and the nested loop is the first to know something: its whole work, which
// one index of the block contains. Spread over the block's indices, that is
// a lower bound on what an index costs, as far as the nested loop's own
// estimate holds (timed on its first blocks, which may have run cold, it
// may err high). The block's own time replaces it when the block ends.
//
// Called by participants of the nested loop, which may be no participants
// of this one: safe, since this loop's participant that runs the block is
// registered in the barrier until the nested loop has returned, so the
// barrier cannot reach 0 meanwhile and this engine outlives the call.
bool ParallelLoopEngine::recruitAround(std::int64_t blockIndices, double nestedWorkNs)
{
    if (m_scheduling != Scheduling::Adaptive
        || m_places.load(std::memory_order_relaxed) >= m_threadLimit)
        return false;
    if (m_perIndexNs.load(std::memory_order_relaxed) <= 0.0) {
        double unknown = 0.0;
        m_perIndexNs.compare_exchange_strong(unknown, nestedWorkNs / double(blockIndices),
                                             std::memory_order_relaxed);
    }
    return recruit() > 0;
}

// Helping nested loops. A participant that has run out of blocks would
// leave, and the loops nested in the blocks still running would get it only
// when one of them next recruits, at a block boundary, after the pool has
// handed it over; the caller of a blocking loop would only wait. Instead it
// joins one of them at once, the one with the most work left per
// participant, and then the next, until none has indices left. On 64 outer
// indices of 10^5 tiny ones at 15 threads, the last inner loops ended over
// about 100 microseconds while threads that had run out of outer indices
// waited for them. A nested loop with no indices left but loops nested in
// it is entered without a place among its participants, and its own nested
// loops are helped from there, down to any depth: in a recursive tree of
// invokes the work left is at the bottom. The caller of a blocking loop
// goes on looking while it waits for the others to finish. (fib(32) on 15
// threads, the recursion's calls as invokes, our time / oneTBB's over 8
// interleaved rounds: 1.27 without helping, 1.20 helping one level down,
// 1.13 at any depth and while waiting.)
//
// Each blocking loop nested in a block of this one, on the same pool, is
// shown in a slot of m_nested for as long as its caller takes part in it.
// The slots are read by threads that are registered in this loop (or own
// it: the caller, waiting) but not in the nested one, whose engine lives on
// its caller's stack and is gone once its runBlocking() returns. So a
// reader announces itself in the slot's
// visitors before it reads the slot, and stays announced until it has either
// registered in the nested loop or given up; the nested loop's caller
// empties the slot and then waits until the slot has no visitors, before it
// leaves its own loop.
//
// Invariants:
//  1. A slot holds a loop only while that loop's caller is registered in it.
//  2. A visitor reads a loop from a slot, and registers in it, only while
//     announced in the slot's visitors.
// Then the nested loop is alive while it is read: its caller waits for the
// visitors before it leaves. And a visitor that registers does so while the
// caller is still registered, so the barrier has not reached 0, and the
// caller's wait for its participants includes the newcomer.
//
// Memory order: the visitor's increment and its load of the slot, and the
// caller's store of nullptr and its load of visitors, are all seq_cst, so
// they fall into one total order (the two halves of Dekker's protocol):
// either the visitor's load comes after the store and reads nullptr, or its
// increment comes before the caller's load of visitors, which then waits
// for the decrement. The decrement is a release and the caller's loads are
// seq_cst (hence acquires): what the visitor did in the window happens
// before the caller leaves. The publication is a seq_cst compare-and-swap,
// a release: the nested loop's state, set before, is visible to a visitor
// that reads the pointer. m_nestedCount is only a hint that lets a loop with
// nothing nested skip the slots: relaxed, since missing a loop that is just
// being shown costs nothing but a missed chance to help.

ParallelLoopEngine::NestedSlot*
ParallelLoopEngine::publishNested(ParallelLoopEngine* nested) noexcept
{
    for (NestedSlot& slot : m_nested) {
        ParallelLoopEngine* empty = nullptr;
        if (slot.loop.load(std::memory_order_relaxed) == nullptr
            && slot.loop.compare_exchange_strong(empty, nested, std::memory_order_seq_cst,
                                                 std::memory_order_relaxed)) {
            m_nestedCount.fetch_add(1, std::memory_order_relaxed);
            return &slot;
        }
    }
    return nullptr; // more nested loops than slots: this one gets no helpers
}

void ParallelLoopEngine::withdrawNested(NestedSlot* slot) noexcept
{
    slot->loop.store(nullptr, std::memory_order_seq_cst);
    m_nestedCount.fetch_sub(1, std::memory_order_relaxed);
    // A visitor stays a few instructions, unless the system deschedules it.
    for (int spins = 0; slot->visitors.load(std::memory_order_seq_cst) != 0; ++spins) {
        if (spins < 1024)
            TrelmPrivate::spinPause();
        else
            std::this_thread::yield();
    }
}

// No null check of the forced unwind's handler (see runGuarded()).
__attribute__((no_sanitize("null"))) bool ParallelLoopEngine::helpNested()
{
    bool helped = false;
    while (m_nestedCount.load(std::memory_order_relaxed) > 0) {
        NestedSlot* best = nullptr;
        double bestShare = 0.0;
        NestedSlot* deeper = nullptr;
        for (NestedSlot& slot : m_nested) {
            if (slot.loop.load(std::memory_order_relaxed) == nullptr)
                continue;
            double share = 0.0;
            bool hasNested = false;
            {
                const SlotVisit visit(slot);
                if (const ParallelLoopEngine* nested = visit.loop()) {
                    share = nested->helperShare();
                    hasNested = nested->hasNestedToHelp();
                }
            }
            if (share > bestShare) {
                best = &slot;
                bestShare = share;
            } else if (hasNested && !deeper) {
                deeper = &slot;
            }
        }
        if (!best && !deeper)
            break;
        // The loop may have ended, and another taken the slot, since: any
        // loop found there is worth joining if it still has work.
        NestedSlot* const chosen = best ? best : deeper;
        ParallelLoopEngine* nested = nullptr;
        bool entered = false;
        {
            const SlotVisit visit(*chosen);
            nested = visit.loop();
            entered = nested && (best ? nested->tryJoin() : nested->enterToHelp());
        }
        if (!entered)
            continue;
        // Registered in the nested loop: it outlives what follows.
        if (best) {
            // Its exceptions go to its own caller, as a recruit's would.
            try {
                nested->takePart();
            } catch (abi::__forced_unwind&) {
                nested->threadExit();
                throw;
            } catch (...) {
                nested->noteFailure();
            }
            nested->threadExit();
            helped = true;
            continue;
        }
        // No indices of its own left, but loops nested in it may have some:
        // help them from here. A recursive tree of calls (a parallel
        // quicksort, say) has its work at the bottom.
        const bool helpedInside = nested->helpNested();
        nested->threadExit();
        if (!helpedInside)
            break; // nothing to join down there after all: do not go round again
        helped = true;
    }
    return helped;
}

// Whether a helper that registers in this loop would find loops nested in
// it to help (see helpNested()), though none of its own indices.
bool ParallelLoopEngine::hasNestedToHelp() const noexcept
{
    return !m_stopped.load(std::memory_order_relaxed)
           && m_nestedCount.load(std::memory_order_relaxed) > 0;
}

// Registers the calling thread to help the loops nested in this one,
// without taking a place among its participants: it runs none of this
// loop's indices. Only for a visitor of a slot that shows this loop.
bool ParallelLoopEngine::enterToHelp() noexcept
{
    if (!hasNestedToHelp())
        return false;
    acquireBarrierSemaphore();
    return true;
}

// What a helper could expect to do in this loop: the work left (in
// nanoseconds, or in indices while the cost of one is unknown) per
// participant, the helper included; 0 if it cannot join.
double ParallelLoopEngine::helperShare() const noexcept
{
    if (m_stopped.load(std::memory_order_relaxed) || m_workGone.load(std::memory_order_relaxed))
        return 0.0;
    const int places = m_places.load(std::memory_order_relaxed);
    const std::int64_t left = m_count - m_cursor.load(std::memory_order_relaxed);
    if (places >= m_threadLimit || left <= 0)
        return 0.0;
    const double perIndex = std::max(m_perIndexNs.load(std::memory_order_relaxed), 1.0);
    return double(left) * perIndex / double(places + 1);
}

// Registers the calling thread as a participant, if there is room and work.
// Only for a visitor of a slot that shows this loop (see above).
bool ParallelLoopEngine::tryJoin() noexcept
{
    if (helperShare() <= 0.0)
        return false;
    int places = m_places.load(std::memory_order_relaxed);
    do {
        if (places >= m_threadLimit)
            return false;
    } while (!m_places.compare_exchange_weak(places, places + 1, std::memory_order_relaxed));
    acquireBarrierSemaphore();
    m_workersJoined.fetch_add(1, std::memory_order_relaxed);
    return true;
}

// Reserves places for up to `wanted` more participants, as many as pay, and
// returns how many. Every participant recruits at once, so a check of the
// count followed by a start could overshoot and put one thread more than
// the pool has; a reservation cannot.
int ParallelLoopEngine::reservePlaces(RecruitKind kind, int wanted)
{
    if (throttleRequested() || m_stopped.load(std::memory_order_relaxed)
        || m_workGone.load(std::memory_order_relaxed))
        return 0;
    int taken = m_places.load(std::memory_order_relaxed);
    for (;;) {
        int count = 0;
        while (count < wanted && taken + count < m_threadLimit
               && recruitPays(taken + count, kind, count == 0, count))
            ++count;
        if (count == 0)
            return 0;
        if (m_places.compare_exchange_weak(taken, taken + count, std::memory_order_relaxed))
            return count;
    }
}

// Whether a recruit would pay now, for a participant that decides how much
// to claim rather than whether to recruit: it never takes the exploring
// start that recruitPays() hands out now and then, which only a recruit
// that really follows may use up.
bool ParallelLoopEngine::recruitWouldPay(int participants) const noexcept
{
    return recruitPays(participants, nextRecruitKind(), false);
}

// With `participants` at work, one more pays when the work left, shared
// among them and the newcomer, is at least RecruitPayback times what its
// start costs (SleeperPayback for the first sleeping thread of a call).
// Unknown until a block has been timed (or a history says).
// For tasks, a recruit pays while there are tasks that no participant
// holds: each participant is about to take one. `alsoStarting` counts the
// starts that the same call is about to make before this one: they will
// keep pool threads busy that the pool does not count yet.
bool ParallelLoopEngine::recruitPays(int participants, RecruitKind kind, bool mayExplore,
                                     int alsoStarting) const noexcept
{
    const std::int64_t left = m_count - m_cursor.load(std::memory_order_relaxed);
    if (left <= 0 || !pool)
        return false;
    // Processors, not the pool's limit, bound what a recruit can add. A
    // new thread only while the pool's busy threads leave a processor free:
    // beyond that the pool would grow without the work going faster (a pool
    // whose limit is far above the machine's, with loops nested in loops,
    // could otherwise make thousands). Nor one that the pool's limit would
    // refuse: asking costs its lock.
    const int poolBusy = pool->activeThreadCount() + alsoStarting;
    if (kind == NewThread && (poolBusy >= processors() || poolBusy >= pool->maxThreadCount()))
        return false;
    if (!processorsLeaveRoom(m_scheduling, participants, poolBusy))
        return false;
    if (m_scheduling == Scheduling::EachIndexATask)
        return left > 1 && participants < m_count;
    const double perIndex = m_perIndexNs.load(std::memory_order_relaxed);
    if (perIndex <= 0.0)
        return false;
    // A new thread is made once and then serves the loops that follow; a
    // program whose loops come one after another finds it still spinning.
    // So it is judged as a spinning thread would be: its far dearer start is
    // the price of the first loop only, and where loops are far apart, the
    // rule for sleeping threads decides whether it is ever woken for them.
    const RecruitKind judged = kind == NewThread ? Awake : kind;
    const double work = double(left) * perIndex;
    const double start = recruitCost(judged).estimateNs();
    const double payback = judged == Asleep && alsoStarting == 0 ? SleeperPayback : RecruitPayback;
    if (work >= payback * start * double(participants + 1))
        return true;
    // Now and then a recruit goes out anyway, so that an estimate spoiled
    // by a run of slow recruits (a loaded machine) is measured again once
    // the machine is quiet; otherwise nothing would ever correct it. That
    // also brings back threads that went to sleep between loops that come
    // one after another: they would be spinning, and cheap, had they been
    // woken once. Only for work that a start could pay for on its own,
    // though: a loop of a few microseconds never wakes a thread. For a
    // sleeping thread that means work at least as long as its wake-up, not
    // RecruitPayback times as long: on a host that takes processors away now
    // and then, idle threads stop spinning soon after each loop, and loops
    // of a tenth of a millisecond back to back, which never pay for a
    // wake-up on their own, then ran on two threads of fifteen for good
    // (86 microseconds a loop; 35 with this, 8 rounds in random order; 51.5
    // and 29.5 on 4 threads). Once woken, a thread is found spinning by the
    // loops that follow.
    const double explorePayback = judged == Asleep ? 1.0 : RecruitPayback;
    return mayExplore && work >= explorePayback * start && recruitCost(kind).explore();
}

// The kind of thread the next start would get, and, if asked, how many idle
// threads of that kind the pool shows (none for a new thread).
ParallelLoopEngine::RecruitKind ParallelLoopEngine::nextRecruitKind(int* idleOfKind) const noexcept
{
    if (!pool)
        return NewThread;
    const int awake = pool->awakeIdleThreadCount();
    const int idle = awake > 0 ? awake : pool->idleThreadCount();
    if (idleOfKind)
        *idleOfKind = idle;
    if (awake > 0)
        return Awake;
    return idle > 0 ? Asleep : NewThread;
}

// The work has run out (or failed, or was cancelled) for everyone: takes
// back the recruits that have not begun. Called by a registered
// participant. The first to get here scans the pool; later starts are taken
// back by their recruiters (see recruit()).
void ParallelLoopEngine::workIsGone()
{
    if (m_workGone.load(std::memory_order_relaxed)
        || m_workGone.exchange(true, std::memory_order_seq_cst))
        return;
    // A job that never recruited has nothing to take back and skips the
    // scan of the pool. seq_cst, with the flag above: a recruiter raises the
    // count before its start and reads the flag after it, so either this
    // load sees its start or it sees the flag.
    if (m_recruitsStarted.load(std::memory_order_seq_cst) == 0)
        return;
    takeBackRecruits();
}

void ParallelLoopEngine::takeBackRecruits()
{
    const int taken = withdrawUnstartedThreads();
    if (taken == 0)
        return;
    m_recruitsTakenBack.fetch_add(taken, std::memory_order_relaxed);
    m_places.fetch_sub(taken, std::memory_order_relaxed);
}

// The first block of a loop runs cold: the body's code and data, and the
// loop's own, come from memory, and after idle time through missed TLB
// entries as well. On a body of under a hundred nanoseconds an index, the
// first block of one index measured up to forty times the true cost after
// 2 ms of idle time, which made a loop of 100 microseconds look like one of
// several milliseconds and wake sleeping threads that cost it more than they
// brought. So a first block too short for the cold start to vanish in (under
// ColdBlockNs) decides nothing on its own: the next block, warm, is timed
// too, and the cheaper of the two counts.
// coldPerIndexNs is the calling participant's own: the first block's
// sample while it waits for the second.
void ParallelLoopEngine::notePerIndexCost(std::int64_t ns, std::int64_t indices,
                                          double& coldPerIndexNs) noexcept
{
    // A clock that did not move still says "cheap", not "unknown".
    double sample = std::max(double(ns), 1.0) / double(indices);
    if (m_perIndexNs.load(std::memory_order_relaxed) > 0.0) {
        blendIntoEstimate(m_perIndexNs, sample);
        return;
    }
    // Unknown so far: then only the participant that began the loop times
    // blocks, since nobody is recruited before the cost is known.
    if (coldPerIndexNs <= 0.0 && ns < ColdBlockNs) {
        coldPerIndexNs = sample;
        return;
    }
    if (coldPerIndexNs > 0.0)
        sample = std::min(sample, coldPerIndexNs);
    m_perIndexNs.store(sample, std::memory_order_relaxed);
}

// What the loop spends between two blocks of one participant: claiming,
// timing, recruiting. Measured alongside the cost of an index.
void ParallelLoopEngine::noteControlCost(std::int64_t ns) noexcept
{
    const double sample = double(std::max<std::int64_t>(ns, 1));
    if (m_controlNs.load(std::memory_order_relaxed) <= 0.0)
        m_controlNs.store(sample, std::memory_order_relaxed);
    else
        blendIntoEstimate(m_controlNs, sample);
}

// The block size at which the loop's own overhead is a hundredth of the
// body's time, which is where each BlockSizeManager would end up after
// doubling from 1; from the measured costs, so that a new participant
// starts there instead of climbing. 0 until both costs are known.
int ParallelLoopEngine::costBasedBlockSize() const noexcept
{
    const double perIndex = m_perIndexNs.load(std::memory_order_relaxed);
    const double control = m_controlNs.load(std::memory_order_relaxed);
    if (perIndex <= 0.0 || control <= 0.0)
        return 0;
    const double size = double(BlockSizeManager::OverheadRatio) * control / perIndex;
    return int(std::min(size, double(INT_MAX / 2)));
}

// Takes the next block of at most `wanted` indices; false when none is
// left. Participants that share the loop take a half of their fair share of
// what is left (guided), so that the blocks shrink towards the end and the
// participants finish together, but not less than `smallest` unless that
// is more than a whole fair share (see SmallestBlockInControls). A
// participant that is alone and for which no recruit would pay takes
// LoneBlockNs of work, or `wanted` if more; and everything left once that
// would leave less than it takes, so that a short loop still runs as one
// block and a long one ends without a sliver. The caller of a blocking loop
// that nobody can join (a limit of one thread) takes everything at once:
// its blocks would only grow from one index, seven timed blocks at each
// size, and on a loop of a few microseconds that bookkeeping costs more
// than the loop.
bool ParallelLoopEngine::claimBlock(int wanted, std::int64_t& blockBegin, std::int64_t& blockEnd,
                                    int smallest) noexcept
{
    const std::int64_t seen = m_cursor.load(std::memory_order_relaxed);
    if (seen >= m_count)
        return false;
    const std::int64_t left = m_count - seen;
    std::int64_t size = 0;
    if (m_scheduling == Scheduling::EachIndexATask) {
        size = 1;
    } else if (m_places.load(std::memory_order_relaxed) == 1 && m_threadLimit == 1 && !future) {
        size = left;
    } else if (m_places.load(std::memory_order_relaxed) == 1
               && m_perIndexNs.load(std::memory_order_relaxed) > 0.0 && !recruitWouldPay(1)) {
        const double bounded = std::max(
            double(wanted), double(LoneBlockNs) / m_perIndexNs.load(std::memory_order_relaxed));
        size = bounded >= double(left) / 2.0 ? left : std::int64_t(bounded);
    } else {
        const std::int64_t sharers =
            std::max<std::int64_t>(2, m_places.load(std::memory_order_relaxed));
        const std::int64_t share = std::max<std::int64_t>(1, left / (2 * sharers));
        const std::int64_t floor = std::min<std::int64_t>(smallest, left / sharers);
        size = std::min<std::int64_t>(wanted, std::max(share, floor));
    }
    // Nested in a loop whose blocks have all been claimed: that loop's
    // participants are about to run out and join the loops nested in it
    // (see helpNested()), so no block here may keep them waiting long.
    if (m_scheduling != Scheduling::EachIndexATask && m_enclosing
        && m_enclosing->m_workGone.load(std::memory_order_relaxed)) {
        const double perIndex = m_perIndexNs.load(std::memory_order_relaxed);
        if (perIndex > 0.0)
            size = std::min(size, std::max<std::int64_t>(
                                      {1, smallest, std::int64_t(double(TailBlockNs) / perIndex)}));
    }
    // Relaxed: the blocks only need to be disjoint; what the bodies wrote
    // reaches the owner through the barrier or the future.
    blockBegin = m_cursor.fetch_add(size, std::memory_order_relaxed);
    if (blockBegin >= m_count)
        return false; // the cursor may overshoot the count; 64 bits leave room
    blockEnd = std::min(blockBegin + size, m_count);
    return true;
}

void ParallelLoopEngine::noteBlockSize(int size) noexcept
{
    int seen = m_smallestBlockSize.load(std::memory_order_relaxed);
    while (size < seen
           && !m_smallestBlockSize.compare_exchange_weak(seen, size, std::memory_order_acq_rel)) {
    }
    seen = m_largestBlockSize.load(std::memory_order_relaxed);
    while (size > seen
           && !m_largestBlockSize.compare_exchange_weak(seen, size, std::memory_order_acq_rel)) {
    }
}

int ParallelLoopEngine::progressOf(std::int64_t indices) const noexcept
{
    return int(indices >> m_progressShift);
}

// The calling thread of runBlocking() doing a worker's part. Exceptions are
// routed as run() routes them; only a failure of the routing itself
// escapes.
// No null check of the forced unwind's handler (see runGuarded()).
__attribute__((no_sanitize("null"))) void ParallelLoopEngine::takePart()
{
    try {
        while (threadWork() == Throttle) {
        }
        steppedBackFrom = nullptr;
    } catch (abi::__forced_unwind&) {
        steppedBackFrom = nullptr;
        noteFailure();
        try {
            handleException(endedThreadError());
        } catch (...) {
            // No copy could be kept: the job fails all the same (noteFailure()).
        }
        throw;
    } catch (const TrelmException& exception) {
        steppedBackFrom = nullptr;
        handleException(exception);
    } catch (...) {
        steppedBackFrom = nullptr;
        handleException(TrelmUnhandledException(std::current_exception()));
    }
}

// A participant steps back for a suspension: it no longer counts, unless it
// turns out to be the last one, which comes back (see threadWork()). Keeping
// the count true lets the last one recruit again after a resume that came
// before the suspension took effect.
WorkResult ParallelLoopEngine::stepBack() noexcept
{
    m_places.fetch_sub(1, std::memory_order_relaxed);
    steppedBackFrom = this;
    return Throttle;
}

// Parking. A suspended job gives its last thread back to the pool and keeps
// its state in the engine. While parked, the job holds one registration in
// the barrier (the token) and no participant, so the barrier does not reach
// 0 and the job does not end; m_parked says who owns the token.
//
// Invariants:
//  1. m_parked is true only while the token is registered and owned by no
//     thread; whoever sets it false with an exchange owns the token and
//     must release it with threadExit() (after starting a worker, for a
//     resume).
//  2. Only the last participant parks, and only after it has seen the
//     future suspended.
//  3. Every resume() and cancel() adds one to m_wakeups after changing the
//     future's state, and before it looks at m_parked.
//
// The race that matters: a resume or cancel arriving while the last
// participant parks. The parker reads m_wakeups (w0), sees the future
// suspended, sets m_parked and reads m_wakeups again; the waker changes the
// future, adds to m_wakeups and exchanges m_parked. All four operations on
// the two atomics are seq_cst, so they fall into one total order. If the
// parker's second read misses the waker's addition, that read comes first
// in the order, hence so does the parker's store, and the waker's exchange
// finds m_parked set: it restarts the job. If the read sees it, the parker
// tries to take the token back; the exchange gives it to exactly one of
// them. If even the first read saw the addition, the acquire on it makes
// the future's new state visible, and the parker does not park at all.
// (No fences: ThreadSanitizer does not model them.)
//
// A parked job is attached to its pool (TrelmPoolDependent) from before
// m_parked is set until after the token is taken back, so that a pool
// destroyed meanwhile cancels it (poolDestroying()) instead of leaving a
// handle to resume it on a pool that is gone. Whoever takes the token
// detaches first; the pool's lock orders that detach after a
// poolDestroying() in progress, whose cancellation the taker then sees.
bool ParallelLoopEngine::park(std::uint64_t wakeupsSeen)
{
    acquireBarrierSemaphore(); // the token
    pool->attach(this);
    m_parked.store(true, std::memory_order_seq_cst);
    if (m_wakeups.load(std::memory_order_seq_cst) == wakeupsSeen)
        return true; // parked: a later resume or cancel finds the token
    if (!m_parked.exchange(false, std::memory_order_seq_cst))
        return true; // the waker took the token and restarts the job: leave
    pool->detach(this);
    threadExit(); // this thread is registered, so the count stays above 0
    return false;
}

void ParallelLoopEngine::poolDestroying() noexcept
{
    // Under the pool's lock: nothing here calls the pool.
    m_poolGone.store(true, std::memory_order_relaxed);
    future->cancel();
    m_wakeups.fetch_add(1, std::memory_order_seq_cst);
    if (m_parked.exchange(false, std::memory_order_seq_cst))
        threadExit(); // the last unregistration: the job ends here
}

void ParallelLoopEngine::resume()
{
    if (!future)
        return;
    future->resume();
    m_wakeups.fetch_add(1, std::memory_order_seq_cst);
    if (m_parked.exchange(false, std::memory_order_seq_cst))
        restart();
}

void ParallelLoopEngine::cancel()
{
    if (!future)
        return;
    future->cancel();
    m_wakeups.fetch_add(1, std::memory_order_seq_cst);
    // A parked job has no participant to notice the cancellation: release
    // its token, which ends it (the last unregistration reports the future
    // finished).
    if (m_parked.exchange(false, std::memory_order_seq_cst)) {
        pool->detach(this);
        threadExit();
    }
}

// Called with the token owned (invariant 1): starts a worker for the parked
// job, then releases the token. The job may end before that release (the
// worker finishes everything); the release is then the last unregistration
// and reports the future finished, on this thread.
void ParallelLoopEngine::restart()
{
    pool->detach(this);
    // A suspension asked for again meanwhile is the new worker's to
    // acknowledge: it parks the job again. A pool being destroyed has
    // cancelled the job by now (see park()).
    if (!isCanceled() && !m_poolGone.load(std::memory_order_relaxed)) {
        m_places.store(1, std::memory_order_relaxed);
        startOrQueueWorker();
    }
    threadExit(); // the token
}

} // namespace TrelmConcurrent
