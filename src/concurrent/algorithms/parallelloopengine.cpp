// The loop engine behind the parallel algorithms: claiming blocks, sizing
// them, recruiting while it pays, and taking back recruits once the work is
// gone. See <concurrent/algorithms> for the behaviour as callers see it.
#include <concurrent/algorithms>
#include <concurrent/blocksize>

#include "concurrent/algorithms/looppolicy_p.h"
#include "concurrent/algorithms/looptuning_p.h"
#include "core/spinpause_p.h"

#include <algorithm>
#include <array>
#include <bit>
#include <chrono>
#include <climits>
#include <cmath>
#include <new>
#include <optional>
#include <thread>
#include <utility>

namespace TrelmConcurrent {

using namespace LoopTuning;

namespace {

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

// Indexed by LoopPolicy::RecruitKind: spinning, sleeping, new.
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

// The hardware threads this process may run on, asked once: the question
// is a system call, and loops ask it between blocks.
bool eachIndexATaskOf(ParallelLoopEngine::Scheduling scheduling) noexcept
{
    return scheduling == ParallelLoopEngine::Scheduling::EachIndexATask;
}

int processors() noexcept
{
    static const int count = TrelmThreadPool::idealThreadCount();
    return count;
}

// What `pool` shows now, for the policy. The idle count, a scan of the
// pool's bitmaps, is read only when no idle thread is awake: the policy
// needs it only then (see LoopPolicy::PoolView).
LoopPolicy::PoolView viewOf(const TrelmThreadPool& pool) noexcept
{
    LoopPolicy::PoolView view;
    view.awakeIdle = pool.awakeIdleThreadCount();
    view.idle = view.awakeIdle > 0 ? view.awakeIdle : pool.idleThreadCount();
    view.busy = pool.activeThreadCount();
    view.maxThreads = pool.maxThreadCount();
    view.outside = TrelmThreadPool::outsideWorkers();
    view.processors = processors();
    return view;
}

// The recruits' costs as estimated now.
LoopPolicy::CostTable currentCosts() noexcept
{
    LoopPolicy::CostTable costs;
    for (std::size_t kind = 0; kind < costs.startNs.size(); ++kind)
        costs.startNs[kind] = recruitCost(int(kind)).estimateNs();
    return costs;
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

// The engine's side of LoopPolicy: snapshots of the loop's state, taken
// where the policy is asked.
struct ParallelLoopEngine::Policy
{
    // What the policy needs to know of this loop now.
    static LoopPolicy::LoopView loopOf(const ParallelLoopEngine& engine) noexcept
    {
        LoopPolicy::LoopView view;
        view.tasks = eachIndexATaskOf(engine.m_scheduling);
        view.count = engine.m_count;
        view.left = engine.m_count - engine.m_cursor.load(std::memory_order_relaxed);
        view.threadLimit = engine.m_threadLimit;
        view.perIndexNs = engine.m_perIndexNs.load(std::memory_order_relaxed);
        return view;
    }

    // Whether a recruit would pay now, for a lone participant that decides how
    // much to claim rather than whether to recruit: it never takes the
    // exploring start that the policy hands out now and then, which only a
    // recruit that really follows may use up.
    static bool lonePays(const ParallelLoopEngine& engine) noexcept
    {
        if (!engine.pool)
            return false;
        const LoopPolicy::PoolView seen = viewOf(*engine.pool);
        return LoopPolicy::recruitVerdict(loopOf(engine), seen, currentCosts(), 1,
                                          LoopPolicy::nextKind(seen), 0)
               == LoopPolicy::Verdict::Pays;
    }
};

ParallelLoopEngine::ParallelLoopEngine(TrelmThreadPool* threadPool, std::int64_t count,
                                       Scheduling scheduling, ParallelLoopHistory* history)
    : ThreadEngineBase(threadPool), m_count(std::max<std::int64_t>(count, 0)),
      m_scheduling(scheduling),
      m_threadLimit(LoopPolicy::threadLimit(
          threadPool != nullptr, threadPool ? threadPool->maxThreadCount() : 0,
          scheduling == Scheduling::EachIndexATask, processors())),
      m_sizerIterations(int(std::min<std::int64_t>(m_count, INT_MAX))),
      m_progressShift(shiftForProgress(m_count)), m_history(history)
{
    if (history && scheduling == Scheduling::Adaptive) {
        m_perIndexNs.store(history->nanosecondsPerIndex(), std::memory_order_relaxed);
        m_historyBlockSize = history->blockSize();
    }
}

ParallelLoopEngine::~ParallelLoopEngine() = default;

void ParallelLoopEngine::runBlocking()
{
    if (m_count == 0)
        return;
    const OutsideCaller caller;
    // A loop nested in one on another pool recruits from its own pool only;
    // a loop with no pool recruits nobody and helps nobody.
    if (pool && runningBlock.engine && runningBlock.engine->pool == pool) {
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
        m_history->m_blockSize.store(m_largestSizerBlock.load(std::memory_order_relaxed),
                                     std::memory_order_relaxed);
    }
}

void ParallelLoopEngine::startAsync(std::shared_ptr<TrelmFutureInterfaceBase> futureInterface)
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
void ParallelLoopEngine::waitForWorkers()
{
    if (barrier.currentCount() != 0) {
        std::int64_t giveUpAt = nowNs() + OwnerSpinNs;
        while (barrier.currentCount() != 0 && nowNs() < giveUpAt) {
            // The blocks still running may hold loops with work that this
            // thread can take (see helpNested()); time spent helping them
            // is no time spent spinning.
            if (!m_stopped.load(std::memory_order_relaxed)
                && m_nestedCount.load(std::memory_order_relaxed) > 0 && helpNested())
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

// The blocks one participant ran during one call of threadWork(), kept on
// its own stack (no shared line is touched per block) and added to the
// engine's counts once, as it leaves. Per power-of-two class only the
// classes between `lowest` and `highest` are initialised: a participant's
// blocks fall into a few neighbouring classes, and clearing all of them
// would cost every short loop for nothing.
struct ParallelLoopEngine::BlockTally
{
    explicit BlockTally(ParallelLoopEngine& engine) noexcept : engine(engine) {}
    ~BlockTally() { engine.noteBlocks(*this); }
    BlockTally(const BlockTally&) = delete;
    BlockTally& operator=(const BlockTally&) = delete;

    void add(std::int64_t size) noexcept
    {
        const int at = std::bit_width(std::uint64_t(size)) - 1;
        if (highest < lowest) {
            lowest = highest = at;
            clear(at, at);
        } else if (at < lowest) {
            clear(at, lowest - 1);
            lowest = at;
        } else if (at > highest) {
            clear(highest + 1, at);
            highest = at;
        }
        ++blocks[std::size_t(at)];
        indices[std::size_t(at)] += size;
        smallest = std::min(smallest, size);
        largest = std::max(largest, size);
    }

    void clear(int from, int to) noexcept
    {
        for (int i = from; i <= to; ++i) {
            blocks[std::size_t(i)] = 0;
            indices[std::size_t(i)] = 0;
        }
    }

    ParallelLoopEngine& engine;
    int lowest = BlockClasses;
    int highest = -1;
    std::int64_t smallest = std::numeric_limits<std::int64_t>::max();
    std::int64_t largest = 0;
    // Only [lowest, highest] is initialised.
    std::array<std::int64_t, BlockClasses> blocks;
    std::array<std::int64_t, BlockClasses> indices;
};

// Relaxed throughout: counts for a report. Once the job has finished, the
// barrier or the future orders every participant's additions before the
// owner's reads; before that the report is a snapshot anyway.
void ParallelLoopEngine::noteBlocks(const BlockTally& tally) noexcept
{
    if (tally.highest < tally.lowest)
        return;
    for (int i = tally.lowest; i <= tally.highest; ++i) {
        if (tally.blocks[std::size_t(i)] == 0)
            continue;
        m_blocksOfClass[std::size_t(i)].fetch_add(tally.blocks[std::size_t(i)],
                                                  std::memory_order_relaxed);
        m_indicesOfClass[std::size_t(i)].fetch_add(tally.indices[std::size_t(i)],
                                                   std::memory_order_relaxed);
    }
    std::int64_t seen = m_smallestBlock.load(std::memory_order_relaxed);
    while (tally.smallest < seen
           && !m_smallestBlock.compare_exchange_weak(seen, tally.smallest,
                                                     std::memory_order_relaxed)) {
    }
    seen = m_largestBlock.load(std::memory_order_relaxed);
    while (
        tally.largest > seen
        && !m_largestBlock.compare_exchange_weak(seen, tally.largest, std::memory_order_relaxed)) {
    }
}

ParallelLoopStatistics ParallelLoopEngine::statistics() const noexcept
{
    const auto asInt = [](std::int64_t size) {
        return int(std::min<std::int64_t>(size, std::numeric_limits<int>::max()));
    };
    ParallelLoopStatistics result;
    result.workers = m_workersJoined.load(std::memory_order_acquire);
    std::array<std::int64_t, BlockClasses> blocks{};
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        blocks[i] = m_blocksOfClass[i].load(std::memory_order_relaxed);
        result.blocks += blocks[i];
    }
    if (result.blocks > 0) {
        const std::int64_t smallest = m_smallestBlock.load(std::memory_order_relaxed);
        const std::int64_t largest = m_largestBlock.load(std::memory_order_relaxed);
        // The class that holds the lower median, and the mean of its blocks.
        const std::int64_t rank = (result.blocks - 1) / 2;
        std::int64_t below = 0;
        std::size_t at = 0;
        while (below + blocks[at] <= rank)
            below += blocks[at++];
        const std::int64_t mean = m_indicesOfClass[at].load(std::memory_order_relaxed)
                                  / std::max<std::int64_t>(1, blocks[at]);
        result.minBlockSize = asInt(smallest);
        result.maxBlockSize = asInt(largest);
        result.medianBlockSize = asInt(std::clamp(mean, smallest, std::max(smallest, largest)));
    }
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
    // Without a pool nobody joins and the blocks are not sized (see
    // claimBlock()): a BlockSizeManager needs a pool.
    std::optional<BlockSizeManager> sizer;
    if (pool)
        sizer.emplace(pool, m_sizerIterations);
    Pacing pacing;
    const auto idleThreadHasRoom = [this] {
        return pool && pool->idleThreadCount() > 0
               && LoopPolicy::processorsLeaveRoom(
                   eachIndexATaskOf(m_scheduling), m_places.load(std::memory_order_relaxed),
                   pool->activeThreadCount(), TrelmThreadPool::outsideWorkers(), processors());
    };
    BlockTally tally(*this);
    int firstBlockSize = m_historyBlockSize;
    std::int64_t lastEndedAt = 0;
    double coldPerIndexNs = 0.0; // see notePerIndexCost()
    // What an index of this participant's last timed block cost: the best
    // guess at its next block, when the cost varies along the range.
    double ownPerIndexNs = 0.0;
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
            if (!claimBlock(1, blockBegin, blockEnd, 1, 0.0))
                break;
            ranBlock = true;
            tally.add(1);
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
            const int costBased =
                LoopPolicy::costBasedBlockSize(m_perIndexNs.load(std::memory_order_relaxed),
                                               m_controlNs.load(std::memory_order_relaxed));
            const int wanted =
                std::max({sizer ? sizer->blockSize() : 1, firstBlockSize, costBased});
            firstBlockSize = 0;
            const int smallest = LoopPolicy::guidedFloor(costBased);
            if (!claimBlock(wanted, blockBegin, blockEnd, smallest, ownPerIndexNs))
                break;
            ranBlock = true;
            tally.add(blockEnd - blockBegin);
            // Timed while the cost of an index still decides recruiting; in
            // a job that can be cancelled or suspended, always, so that
            // LongestBlockNs bounds its blocks also where the cost changes
            // along the range (two clock readings beside a block of at
            // least a hundred times the loop's control time); else when
            // the block is long (see TimedBlockNs).
            const double perIndex =
                std::max(m_perIndexNs.load(std::memory_order_relaxed), ownPerIndexNs);
            const bool timed = recruiting || future != nullptr
                               || double(blockEnd - blockBegin) * perIndex >= double(TimedBlockNs);
            const std::int64_t startedAt = timed ? nowNs() : 0;
            if (recruiting && lastEndedAt != 0)
                noteControlCost(startedAt - lastEndedAt);
            if (sizer)
                sizer->timeBeforeUser();
            try {
                const RunningBlockMark mark(this, blockEnd - blockBegin);
                runBlock(blockBegin, blockEnd);
            } catch (...) {
                if (sizer)
                    noteSizerBlockSize(sizer->blockSize());
                noteFailure();
                throw;
            }
            if (sizer)
                sizer->timeAfterUser();
            if (timed) {
                const std::int64_t endedAt = nowNs();
                if (recruiting)
                    lastEndedAt = endedAt;
                notePerIndexCost(endedAt - startedAt, blockEnd - blockBegin, coldPerIndexNs);
                ownPerIndexNs = double(std::max<std::int64_t>(endedAt - startedAt, 1))
                                / double(blockEnd - blockBegin);
            }
        }
        const std::int64_t total =
            m_done.fetch_add(blockEnd - blockBegin, std::memory_order_acq_rel)
            + (blockEnd - blockBegin);
        if (future)
            setProgressValue(progressOf(total));
    }
    if (ranBlock && sizer && !eachIndexATask)
        noteSizerBlockSize(sizer->blockSize());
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
    if (!pool)
        return 0;
    const LoopPolicy::PoolView seen = viewOf(*pool);
    const LoopPolicy::RecruitKind kind = LoopPolicy::nextKind(seen);
    const int reserved =
        reservePlaces(int(kind), LoopPolicy::startsWanted(eachIndexATaskOf(m_scheduling), kind,
                                                          LoopPolicy::idleOfNextKind(seen)));
    if (reserved == 0)
        return 0;
    // R1 (see workIsGone()): counted before the first start, for all of
    // them, so that a scan of the pool that misses the count misses every
    // start too.
    m_recruitsStarted.fetch_add(reserved, std::memory_order_seq_cst);
    const std::int64_t startedAt = nowNs();
    int started = 0;
    while (started < reserved && !m_workGone.load(std::memory_order_relaxed)
           && startThreadInternal())
        ++started;
    if (started > 0)
        recruitCost(int(kind)).addSample((nowNs() - startedAt) / started);
    if (started < reserved) {
        m_places.fetch_sub(reserved - started, std::memory_order_relaxed);
        m_recruitsStarted.fetch_sub(reserved - started, std::memory_order_relaxed);
    }
    // R1: the end of the work is read after the starts; seen here, the
    // starts are taken back here.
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

bool ParallelLoopEngine::helpNested()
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
int ParallelLoopEngine::reservePlaces(int kind, int wanted)
{
    if (throttleRequested() || m_stopped.load(std::memory_order_relaxed)
        || m_workGone.load(std::memory_order_relaxed))
        return 0;
    const auto explore = [](LoopPolicy::RecruitKind of) { return recruitCost(int(of)).explore(); };
    int taken = m_places.load(std::memory_order_relaxed);
    for (;;) {
        const int count =
            LoopPolicy::placesThatPay(Policy::loopOf(*this), viewOf(*pool), currentCosts(), taken,
                                      LoopPolicy::RecruitKind(kind), wanted, explore);
        if (count == 0)
            return 0;
        if (m_places.compare_exchange_weak(taken, taken + count, std::memory_order_relaxed))
            return count;
    }
}

// Taking back recruits: the mechanism's ordering invariant.
//
// R1. A recruiter raises m_recruitsStarted before its first start and reads
//     m_workGone after its last one; the participant that finds the work
//     gone sets m_workGone and then reads m_recruitsStarted (and, through
//     withdrawUnstartedThreads(), the pool's hand-off slots). All four are
//     seq_cst, so they fall into one total order: either that participant
//     sees the count raised, and its scan of the pool finds every start
//     made before it, or the recruiter sees the flag and takes its starts
//     back itself. No start stays unclaimed in the pool once the work is
//     gone, so the job never waits for a thread that is still waking up.
//
// The work has run out (or failed, or was cancelled) for everyone: takes
// back the recruits that have not begun. Called by a registered
// participant. The first to get here scans the pool; later starts are taken
// back by their recruiters (see recruit()).
void ParallelLoopEngine::workIsGone()
{
    if (m_workGone.load(std::memory_order_relaxed)
        || m_workGone.exchange(true, std::memory_order_seq_cst))
        return;
    // R1. A job that never recruited has nothing to take back and skips the
    // scan of the pool.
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

// Takes the next block of at most `wanted` indices, sized by
// LoopPolicy::blockSize(); false when none is left. `ownPerIndexNs` is what
// an index of the caller's last timed block cost (0: none timed).
bool ParallelLoopEngine::claimBlock(int wanted, std::int64_t& blockBegin, std::int64_t& blockEnd,
                                    int smallest, double ownPerIndexNs) noexcept
{
    const std::int64_t seen = m_cursor.load(std::memory_order_relaxed);
    if (seen >= m_count)
        return false;
    LoopPolicy::ClaimView claim;
    claim.tasks = eachIndexATaskOf(m_scheduling);
    claim.hasPool = pool != nullptr;
    claim.hasFuture = future != nullptr;
    claim.left = m_count - seen;
    claim.places = m_places.load(std::memory_order_relaxed);
    claim.threadLimit = m_threadLimit;
    claim.wanted = wanted;
    claim.smallest = smallest;
    claim.perIndexNs = m_perIndexNs.load(std::memory_order_relaxed);
    claim.ownPerIndexNs = ownPerIndexNs;
    claim.enclosingDone =
        !claim.tasks && m_enclosing && m_enclosing->m_workGone.load(std::memory_order_relaxed);
    const std::int64_t size =
        LoopPolicy::blockSize(claim, [this] { return Policy::lonePays(*this); });
    // Relaxed: the blocks only need to be disjoint; what the bodies wrote
    // reaches the owner through the barrier or the future.
    blockBegin = m_cursor.fetch_add(size, std::memory_order_relaxed);
    if (blockBegin >= m_count)
        return false; // the cursor may overshoot the count; 64 bits leave room
    blockEnd = std::min(blockBegin + size, m_count);
    return true;
}

// The largest size a participant's BlockSizeManager reached, for the
// history.
void ParallelLoopEngine::noteSizerBlockSize(int size) noexcept
{
    int seen = m_largestSizerBlock.load(std::memory_order_relaxed);
    while (size > seen
           && !m_largestSizerBlock.compare_exchange_weak(seen, size, std::memory_order_relaxed)) {
    }
}

int ParallelLoopEngine::progressOf(std::int64_t indices) const noexcept
{
    return int(indices >> m_progressShift);
}

// The calling thread of runBlocking() doing a worker's part. Exceptions are
// routed as run() routes them; only a failure of the routing itself
// escapes.
void ParallelLoopEngine::takePart()
{
    try {
        while (threadWork() == Throttle) {
        }
        steppedBackFrom = nullptr;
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
