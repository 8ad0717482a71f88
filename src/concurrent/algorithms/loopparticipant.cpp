// One participant's stay in a loop: claiming blocks, running them and
// accounting for them, and the measurements that size the blocks.
#include "concurrent/algorithms/loopengine_p.h"

#include <optional>

namespace TrelmConcurrent {

using namespace LoopInternal;
using namespace LoopTuning;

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

} // namespace TrelmConcurrent
