// Helping nested loops: the participants of a loop that have run out of
// blocks join the blocking loops nested in its blocks.
#include "concurrent/algorithms/loopengine_p.h"
#include "core/spinpause_p.h"

#include <cxxabi.h>

#include <thread>

namespace TrelmConcurrent {

using namespace LoopInternal;
using namespace LoopTuning;

// Helping nested loops. A participant that has run out of blocks would
// leave, and the loops nested in the blocks still running would get it only
// when one of them next recruits, at a block boundary, after the pool has
// handed it over; the caller of a blocking loop would only wait. Instead it
// joins one of them at once, the one with the most work left per
// participant, and then the next, until none has indices left. A nested
// loop with no indices left but loops nested in it is entered without a
// place among its participants, and its own nested loops are helped from
// there, down to any depth: in a recursive tree of invokes the work left is
// at the bottom. The caller of a blocking loop goes on looking while it
// waits for the others to finish. (Measurements:
// docs/design/loop-tuning.md.)
//
// Each blocking loop nested in a block of this one, on the same pool, is
// shown in a slot of m_state.nested for as long as its caller takes part in it.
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
//  N1. A slot holds a loop only while that loop's caller is registered in
//      it. Carried by NestedPublication, which the caller makes after
//      registering and which is gone before it unregisters.
//  N2. A visitor reads a loop from a slot, and registers in it, only while
//      announced in the slot's visitors. Carried by SlotVisit, inside whose
//      lifetime tryJoin() and enterToHelp() are called.
//  N3. A helper uses a nested loop only while it holds a Registration in
//      it, which only tryJoin() and enterToHelp() make, once registered.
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
// that reads the pointer. m_state.nestedCount is only a hint that lets a loop with
// nothing nested skip the slots: relaxed, since missing a loop that is just
// being shown costs nothing but a missed chance to help.

ParallelLoopEngine::NestedSlot*
ParallelLoopEngine::Nesting::publishNested(ParallelLoopEngine& e,
                                           ParallelLoopEngine* nested) noexcept
{
    for (NestedSlot& slot : e.m_state.nested) {
        ParallelLoopEngine* empty = nullptr;
        if (slot.loop.load(std::memory_order_relaxed) == nullptr
            && slot.loop.compare_exchange_strong(empty, nested, std::memory_order_seq_cst,
                                                 std::memory_order_relaxed)) {
            e.m_state.nestedCount.fetch_add(1, std::memory_order_relaxed);
            return &slot;
        }
    }
    return nullptr; // more nested loops than slots: this one gets no helpers
}

void ParallelLoopEngine::Nesting::withdrawNested(ParallelLoopEngine& e, NestedSlot* slot) noexcept
{
    TRELM_INVARIANT(slot >= e.m_state.nested.data()
                        && slot < e.m_state.nested.data() + State::NestedSlots,
                    "a publication withdraws a slot of the loop it was shown in");
    slot->loop.store(nullptr, std::memory_order_seq_cst);
    e.m_state.nestedCount.fetch_sub(1, std::memory_order_relaxed);
    // A visitor stays a few instructions, unless the system deschedules it.
    for (int spins = 0; slot->visitors.load(std::memory_order_seq_cst) != 0; ++spins) {
        if (spins < 1024)
            TrelmPrivate::spinPause();
        else
            std::this_thread::yield();
    }
}

// No null check of the forced unwind's handler (see runGuarded()).
__attribute__((no_sanitize("null"))) bool
ParallelLoopEngine::Nesting::helpNested(ParallelLoopEngine& e)
{
    bool helped = false;
    while (e.m_state.nestedCount.load(std::memory_order_relaxed) > 0) {
        NestedSlot* best = nullptr;
        double bestShare = 0.0;
        NestedSlot* deeper = nullptr;
        for (NestedSlot& slot : e.m_state.nested) {
            if (slot.loop.load(std::memory_order_relaxed) == nullptr)
                continue;
            double share = 0.0;
            bool hasNested = false;
            {
                const SlotVisit visit(slot);
                if (const ParallelLoopEngine* nested = visit.loop()) {
                    share = helperShare(*nested);
                    hasNested = hasNestedToHelp(*nested);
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
        Registration nested = [&] {
            const SlotVisit visit(*chosen);
            ParallelLoopEngine* const shown = visit.loop();
            if (!shown)
                return Registration();
            return best ? tryJoin(*shown) : enterToHelp(*shown);
        }();
        if (!nested)
            continue;
        // Registered in the nested loop: it outlives the token.
        if (best) {
            // Its exceptions go to its own caller, as a recruit's would.
            try {
                Job::takePart(*nested.loop());
            } catch (abi::__forced_unwind&) {
                throw; // the thread ends; the token unregisters it on the way out
            } catch (...) {
                Job::noteFailure(*nested.loop());
            }
            helped = true;
            continue;
        }
        // No indices of its own left, but loops nested in it may have some:
        // help them from here. A recursive tree of calls (a parallel
        // quicksort, say) has its work at the bottom.
        const bool helpedInside = helpNested(*nested.loop());
        if (!helpedInside)
            break; // nothing to join down there after all: do not go round again
        helped = true;
    }
    return helped;
}

// Whether a helper that registers in this loop would find loops nested in
// it to help (see helpNested()), though none of its own indices.
bool ParallelLoopEngine::Nesting::hasNestedToHelp(const ParallelLoopEngine& e) noexcept
{
    return !e.m_state.stopped.load(std::memory_order_relaxed)
           && e.m_state.nestedCount.load(std::memory_order_relaxed) > 0;
}

// Registers the calling thread to help the loops nested in this one,
// without taking a place among its participants: it runs none of this
// loop's indices. Only for a visitor of a slot that shows this loop.
ParallelLoopEngine::Registration
ParallelLoopEngine::Nesting::enterToHelp(ParallelLoopEngine& e) noexcept
{
    if (!hasNestedToHelp(e))
        return {};
    e.acquireBarrierSemaphore();
    return Registration(&e);
}

// What a helper could expect to do in this loop: the work left (in
// nanoseconds, or in indices while the cost of one is unknown) per
// participant, the helper included; 0 if it cannot join.
double ParallelLoopEngine::Nesting::helperShare(const ParallelLoopEngine& e) noexcept
{
    if (e.m_state.stopped.load(std::memory_order_relaxed)
        || e.m_state.workGone.load(std::memory_order_relaxed))
        return 0.0;
    const int places = e.m_state.places.load(std::memory_order_relaxed);
    const std::int64_t left = e.m_state.count - e.m_state.cursor.load(std::memory_order_relaxed);
    if (places >= e.m_state.threadLimit || left <= 0)
        return 0.0;
    const double perIndex = std::max(e.m_state.perIndexNs.load(std::memory_order_relaxed), 1.0);
    return double(left) * perIndex / double(places + 1);
}

// Registers the calling thread as a participant, if there is room and work.
// Only for a visitor of a slot that shows this loop (see above).
ParallelLoopEngine::Registration
ParallelLoopEngine::Nesting::tryJoin(ParallelLoopEngine& e) noexcept
{
    if (helperShare(e) <= 0.0)
        return {};
    int places = e.m_state.places.load(std::memory_order_relaxed);
    do {
        if (places >= e.m_state.threadLimit)
            return {};
    } while (
        !e.m_state.places.compare_exchange_weak(places, places + 1, std::memory_order_relaxed));
    TRELM_INVARIANT(places + 1 <= e.m_state.threadLimit,
                    "a helper joins only within the loop's limit of participants");
    e.acquireBarrierSemaphore();
    e.m_state.workersJoined.fetch_add(1, std::memory_order_relaxed);
    return Registration(&e);
}

} // namespace TrelmConcurrent
