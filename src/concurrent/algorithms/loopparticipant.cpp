// One participant's stay in a loop: claiming blocks, running them and
// accounting for them, and the measurements that size the blocks.
#include "concurrent/algorithms/loopengine_p.h"

#include <optional>

namespace TrelmConcurrent {

using namespace LoopInternal;
using namespace LoopTuning;

// One participant's stay in a loop, from its arrival in threadWork() to its
// leaving: what it knows of its own blocks (its BlockSizeManager, its
// pacing of recruits, the timing of its last block) and the steps of one
// round. Lives on the participant's stack; only the engine's shared state
// is shared. Both schedulings take the same path: for tasks, sizing asks
// for one index and nothing is timed.
class ParallelLoopEngine::Participant
{
public:
    explicit Participant(ParallelLoopEngine& engine) noexcept
        : m_engine(engine), m_tasks(engine.m_state.tasks), m_tally(engine),
          m_firstBlockSize(engine.m_state.historyBlockSize)
    {
        TRELM_INVARIANT(engine.barrier.currentCount() != 0,
                        "a participant works only while registered in the barrier");
        // Without a pool nobody joins and the blocks are not sized (see
        // LoopPolicy::blockSize()): a BlockSizeManager needs a pool.
        if (engine.pool && !m_tasks)
            m_sizer.emplace(engine.pool, engine.m_state.sizerIterations);
    }
    // Closed before this participant leaves (J1), on every path out of
    // threadWork(); leave() closes it sooner.
    ~Participant()
    {
        Recruiting::close(m_engine);
        if (joinedAtNs != 0) {
            // Joined and found no block: the arrival was all it brought.
            joinCost().addSample(nowNs() - joinedAtNs);
            joinedAtNs = 0;
        }
    }
    Participant(const Participant&) = delete;
    Participant& operator=(const Participant&) = delete;

    // Checked before every claim, so that a cancellation or a failure costs
    // at most the block each participant is in.
    bool mustStop() const noexcept
    {
        return m_engine.isCanceled() || m_engine.m_state.stopped.load(std::memory_order_relaxed);
    }

    // Recruits between blocks, when due and while the limit leaves room.
    // Until a block has been timed (or a history tells), nothing says
    // whether a recruit pays, so the pool is not asked: the first block of
    // a loop of a few microseconds runs without reading the pool's shared
    // state, which after idle time costs a cache miss a line. A pool that
    // has refused, or whose threads did not pay, is asked again after a
    // pause, but at once when it shows an idle thread that the processors
    // leave room for: a loop nested in another, on a pool that the outer
    // loop keeps full, gets threads as the outer work runs out, without
    // asking the pool at every block. The loop this one is nested in gets
    // the first offer of each recruit.
    void recruitIfDue()
    {
        ParallelLoopEngine& e = m_engine;
        m_nonePaid = false;
        m_recruiting = e.m_state.places.load(std::memory_order_relaxed) < e.m_state.threadLimit;
        const bool costKnown =
            m_tasks || e.m_state.perIndexNs.load(std::memory_order_relaxed) > 0.0;
        if (m_recruiting && costKnown && (m_pacing.due() || idleThreadHasRoom())
            && !(e.m_state.enclosing
                 && Recruiting::recruitAround(*e.m_state.enclosing, e.m_state.enclosingBlock,
                                              e.m_state.perIndexNs.load(std::memory_order_relaxed)
                                                  * double(e.m_state.count))))
            m_pacing.asked(Recruiting::recruit(e, &m_nonePaid));
    }

    // Claims the next block; false when none is left. The history's size
    // counts for the first block only: an irregular loop must not keep
    // blocks that suited its cheap part.
    bool claim(std::int64_t& blockBegin, std::int64_t& blockEnd) noexcept
    {
        ParallelLoopEngine& e = m_engine;
        // The participant's own last block says best what its next one
        // costs: the loop's estimate moves slowly, and may still carry the
        // cold start of the first blocks.
        const int costBased =
            m_tasks
                ? 0
                : LoopPolicy::costBasedBlockSize(
                    m_ownPerIndexNs > 0.0 ? m_ownPerIndexNs
                                          : e.m_state.perIndexNs.load(std::memory_order_relaxed),
                    e.m_state.controlNs.load(std::memory_order_relaxed));
        const int wanted =
            std::max({m_sizer ? m_sizer->blockSize() : 1, m_firstBlockSize, costBased});
        m_firstBlockSize = 0;
        if (!Blocks::claimBlock(e, wanted, blockBegin, blockEnd, LoopPolicy::guidedFloor(costBased),
                                m_ownPerIndexNs, m_nonePaid))
            return false;
        m_ranBlock = true;
        m_tally.add(blockEnd - blockBegin);
        return true;
    }

    // Runs the block, timed while the cost of an index still decides
    // recruiting; in a job that can be cancelled or suspended, always, so
    // that LongestBlockNs bounds its blocks also where the cost changes
    // along the range (two clock readings beside a block of at least a
    // hundred times the loop's control time); else when the block is long
    // (see TimedBlockNs). Tasks are not timed. A block that throws stops the
    // job; the exception goes on to the caller of threadWork().
    void run(std::int64_t blockBegin, std::int64_t blockEnd)
    {
        ParallelLoopEngine& e = m_engine;
        const std::int64_t indices = blockEnd - blockBegin;
        const double perIndex = m_ownPerIndexNs > 0.0
                                    ? m_ownPerIndexNs
                                    : e.m_state.perIndexNs.load(std::memory_order_relaxed);
        const bool timed = !m_tasks
                           && (m_recruiting || e.future != nullptr
                               || double(indices) * perIndex >= double(TimedBlockNs));
        const std::int64_t startedAt = timed || joinedAtNs != 0 ? nowNs() : 0;
        if (joinedAtNs != 0) {
            // The first block of a thread that joined through the board: its
            // arrival is what the next joins are weighed by.
            joinCost().addSample(startedAt - joinedAtNs);
            joinedAtNs = 0;
        }
        if (m_recruiting && m_lastEndedAt != 0)
            Blocks::noteControlCost(e, startedAt - m_lastEndedAt);
        if (m_sizer)
            m_sizer->timeBeforeUser();
        ParallelTrace* const trace = e.m_state.trace; // null unless asked for: one test
        const std::int64_t tracedAt = trace ? ParallelTrace::now() : 0;
        try {
            const RunningBlockMark mark(&e, indices);
            e.runBlock(blockBegin, blockEnd);
        } catch (...) {
            if (m_sizer)
                Blocks::noteSizerBlockSize(e, m_sizer->blockSize());
            Job::noteFailure(e);
            throw;
        }
        if (trace)
            trace->recordBlock(e.m_state.traceJob, blockBegin, blockEnd, tracedAt);
        if (m_sizer)
            m_sizer->timeAfterUser();
        if (timed) {
            const std::int64_t endedAt = nowNs();
            // The loop's estimate, on the line every block reads, is fed
            // only while it decides recruiting; the participant's own
            // figure, on its stack, always.
            if (m_recruiting) {
                m_lastEndedAt = endedAt;
                Blocks::notePerIndexCost(e, endedAt - startedAt, indices, m_coldPerIndexNs);
            }
            m_ownPerIndexNs =
                double(std::max<std::int64_t>(endedAt - startedAt, 1)) / double(indices);
        }
    }

    // Counts the block as done and reports the progress. The count is kept
    // for the progress only (and, where invariants are checked, for them): in
    // a blocking loop it would be one more line that every participant
    // writes at every block.
    void account(std::int64_t blockBegin, std::int64_t blockEnd) noexcept
    {
        ParallelLoopEngine& e = m_engine;
        if (!e.future && !TRELM_INVARIANTS_CHECKED)
            return;
        const std::int64_t total =
            e.m_state.done.fetch_add(blockEnd - blockBegin, std::memory_order_acq_rel)
            + (blockEnd - blockBegin);
        TRELM_INVARIANT(total <= e.m_state.count, "no offset is done twice");
        if (e.future)
            e.setProgressValue(Blocks::progressOf(e, total));
    }

    // Leaves with `result`: Finished once no block is left (or the job has
    // stopped), Throttle when stepping back for a suspension. A participant
    // that finds the work gone takes back the recruits that have not begun
    // and then helps the loops nested in the blocks still running.
    WorkResult leave(WorkResult result)
    {
        ParallelLoopEngine& e = m_engine;
        Recruiting::close(e);
        if (m_ranBlock && m_sizer)
            Blocks::noteSizerBlockSize(e, m_sizer->blockSize());
        if (result == Finished) {
            Recruiting::workIsGone(e);
            if (!mustStop())
                Nesting::helpNested(e);
        }
        return result;
    }

private:
    bool idleThreadHasRoom() const noexcept
    {
        const ParallelLoopEngine& e = m_engine;
        return e.pool && e.pool->idleThreadCount() > 0
               && LoopPolicy::processorsLeaveRoom(
                   m_tasks, e.m_state.places.load(std::memory_order_relaxed),
                   e.pool->activeThreadCount(), TrelmThreadPool::outsideWorkers(), processors());
    }

    ParallelLoopEngine& m_engine;
    const bool m_tasks;
    BlockTally m_tally; // added to the engine's counts as the participant leaves
    std::optional<BlockSizeManager> m_sizer;
    Pacing m_pacing;
    int m_firstBlockSize;
    bool m_recruiting = false; // this round: the limit leaves room for a recruit
    // This round: recruitIfDue() asked the pool and nothing paid, so the
    // claim that follows knows the answer without asking again.
    bool m_nonePaid = false;
    bool m_ranBlock = false;
    std::int64_t m_lastEndedAt = 0; // the end of the last timed block, while recruiting
    double m_coldPerIndexNs = 0.0;  // see notePerIndexCost()
    // What an index of this participant's last timed block cost: the best
    // guess at its next block, when the cost varies along the range.
    double m_ownPerIndexNs = 0.0;
};

// One participant's share of the loop: claims blocks until none is left,
// the job is cancelled or failed, or a suspension is asked for (Throttle),
// recruiting between blocks while that pays. Runs on every participant at
// once.
WorkResult ParallelLoopEngine::threadWork()
{
    if (const std::optional<WorkResult> parked = Parking::arriveOrPark(*this))
        return *parked;
    Participant self(*this);
    for (;;) {
        if (self.mustStop())
            return self.leave(Finished);
        if (throttleRequested())
            return self.leave(Parking::stepBack(*this));
        self.recruitIfDue();
        std::int64_t blockBegin = 0;
        std::int64_t blockEnd = 0;
        if (!self.claim(blockBegin, blockEnd))
            return self.leave(Finished);
        self.run(blockBegin, blockEnd);
        self.account(blockBegin, blockEnd);
    }
}

// The first block of a loop runs cold: the body's code and data, and the
// loop's own, come from memory, and after idle time through missed TLB
// entries as well. On a cheap body that can make a short loop look many
// times longer than it is, and wake sleeping threads that cost it more than
// they bring (docs/design/loop-tuning.md). So a first block too short for the cold start to vanish
// in (under ColdBlockNs) decides nothing on its own: the next block, warm, is timed too, and the
// cheaper of the two counts. coldPerIndexNs is the calling participant's own: the first block's
// sample while it waits for the second.
void ParallelLoopEngine::Blocks::notePerIndexCost(ParallelLoopEngine& e, std::int64_t ns,
                                                  std::int64_t indices,
                                                  double& coldPerIndexNs) noexcept
{
    // A clock that did not move still says "cheap", not "unknown".
    double sample = std::max(double(ns), 1.0) / double(indices);
    if (e.m_state.perIndexNs.load(std::memory_order_relaxed) > 0.0) {
        blendIntoEstimate(e.m_state.perIndexNs, sample);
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
    e.m_state.perIndexNs.store(sample, std::memory_order_relaxed);
}

// What the loop spends between two blocks of one participant: claiming,
// timing, recruiting. Measured alongside the cost of an index.
void ParallelLoopEngine::Blocks::noteControlCost(ParallelLoopEngine& e, std::int64_t ns) noexcept
{
    const double sample = double(std::max<std::int64_t>(ns, 1));
    if (e.m_state.controlNs.load(std::memory_order_relaxed) <= 0.0)
        e.m_state.controlNs.store(sample, std::memory_order_relaxed);
    else
        blendIntoEstimate(e.m_state.controlNs, sample);
}

// Takes the next block of at most `wanted` indices, sized by
// LoopPolicy::blockSize(); false when none is left. `ownPerIndexNs` is what
// an index of the caller's last timed block cost (0: none timed).
bool ParallelLoopEngine::Blocks::claimBlock(ParallelLoopEngine& e, int wanted,
                                            std::int64_t& blockBegin, std::int64_t& blockEnd,
                                            int smallest, double ownPerIndexNs,
                                            bool nonePaid) noexcept
{
    const std::int64_t seen = e.m_state.cursor.load(std::memory_order_relaxed);
    if (seen >= e.m_state.count)
        return false;
    LoopPolicy::ClaimView claim;
    claim.tasks = e.m_state.tasks;
    claim.hasPool = e.pool != nullptr;
    claim.hasFuture = e.future != nullptr;
    claim.left = e.m_state.count - seen;
    claim.places = e.m_state.places.load(std::memory_order_relaxed);
    // Read only where it counts, among several places: a lone participant
    // would take one more miss on every claim after idle time.
    claim.arrived = claim.places > 1 ? e.m_state.workersJoined.load(std::memory_order_relaxed) : 0;
    claim.threadLimit = e.m_state.threadLimit;
    claim.wanted = wanted;
    claim.smallest = smallest;
    claim.perIndexNs = e.m_state.perIndexNs.load(std::memory_order_relaxed);
    claim.ownPerIndexNs = ownPerIndexNs;
    claim.enclosingDone = !claim.tasks && e.m_state.enclosing
                          && e.m_state.enclosing->m_state.workGone.load(std::memory_order_relaxed);
    // The pool was asked a moment ago in this round and nothing paid; asked
    // again, its lines would miss again, for the same answer.
    const std::int64_t size =
        LoopPolicy::blockSize(claim, [&e, nonePaid] { return !nonePaid && Policy::lonePays(e); });
    // Relaxed: the blocks only need to be disjoint; what the bodies wrote
    // reaches the owner through the barrier or the future.
    blockBegin = e.m_state.cursor.fetch_add(size, std::memory_order_relaxed);
    if (blockBegin >= e.m_state.count)
        return false; // the cursor may overshoot the count; 64 bits leave room
    blockEnd = std::min(blockBegin + size, e.m_state.count);
    TRELM_INVARIANT(0 <= blockBegin && blockBegin < blockEnd && blockEnd <= e.m_state.count,
                    "a claimed block is a non-empty part of [0, count)");
    return true;
}

// The largest size a participant's BlockSizeManager reached, for the
// history.
void ParallelLoopEngine::Blocks::noteSizerBlockSize(ParallelLoopEngine& e, int size) noexcept
{
    int seen = e.m_state.largestSizerBlock.load(std::memory_order_relaxed);
    while (size > seen
           && !e.m_state.largestSizerBlock.compare_exchange_weak(seen, size,
                                                                 std::memory_order_relaxed)) {
    }
}

int ParallelLoopEngine::Blocks::progressOf(const ParallelLoopEngine& e,
                                           std::int64_t indices) noexcept
{
    return int(indices >> e.m_state.progressShift);
}

} // namespace TrelmConcurrent
