/*
 * Model of helping nested loops: a blocking loop that runs inside a block of
 * an enclosing loop is shown in a slot of the enclosing loop, and the
 * enclosing loop's participants that have run out of blocks join it
 * (ParallelLoopEngine::runBlocking in
 * src/concurrent/algorithms/parallelloopengine.cpp; ParallelLoopEngine::
 * Nesting's publishNested, withdrawNested, helpNested, helperShare and tryJoin in
 * src/concurrent/algorithms/loopnesting.cpp, with the lifetimes carried by
 * NestedPublication, SlotVisit and Registration in loopengine_p.h).
 *
 * The nested engine lives on the stack of its caller and is gone as soon as
 * its runBlocking() returns. The threads that read the slot are registered in
 * the enclosing loop, which keeps the slot itself alive, but not in the
 * nested one: until one of them has registered in the nested barrier,
 * nothing but the slot's protocol keeps the nested engine alive while it
 * looks at it. The barrier is the one of threadbarrier.pmh (checked on its
 * own by barrier.pml).
 *
 * The steps, and why each is safe:
 *   Owner   the caller of the nested loop, a participant of the enclosing one.
 *     1. registers in the nested barrier (acquireBarrierSemaphore), before
 *        anyone can see the loop: while the slot shows it, the count is not
 *        0, so a helper's registration is never the one that restarts a
 *        barrier whose owner may already have stopped waiting;
 *     2. publishes the loop in an empty slot (a seq_cst compare-and-swap
 *        from null);
 *     3. takes part in the work (takePart, nothing here touches the slot);
 *     4. empties the slot (store of null, seq_cst): a visitor that loads the
 *        slot after this finds null, or a later loop;
 *     5. waits until the slot has no visitors (loads of visitors, seq_cst):
 *        every visitor that could still have read this loop has either
 *        registered in it or given up on it;
 *     6. leaves the barrier (threadExit) and waits for the other
 *        participants (barrier.wait), which includes every helper that
 *        registered, since they all did so before step 5 ended;
 *     7. destroys the engine, and runs the next nested loop, which is shown
 *        in the same slot (and in C++ usually lives at the same address).
 *   Helper  a participant of the enclosing loop with no blocks left
 *           (helpNested), visiting the slot again and again:
 *     1. announces itself in the slot's visitors (fetch_add, seq_cst), and
 *        only then
 *     2. loads the slot (seq_cst). If it finds a loop, that loop's owner has
 *        not yet passed its step 5 and waits for this visitor;
 *     3. reads the loop's state (helperShare) and perhaps joins it: tryJoin
 *        looks at the state again, reserves a place, and registers in the
 *        barrier (barrier.acquire), whose count still includes the owner,
 *        who empties the slot only before it leaves (owner step 4 before 6);
 *     4. leaves the slot's visitors (fetch_sub, release). From here a helper
 *        that did not join touches nothing of the loop; one that joined is
 *        kept alive by its registration:
 *     5. works in the loop and leaves its barrier (threadExit); nothing of
 *        the loop is touched after that.
 *
 * Spin's interleavings are sequentially consistent, and so is everything the
 * protocol relies on. The visitor's increment and load and the owner's store
 * of null and load of visitors, the two halves of Dekker's protocol, are
 * seq_cst (the increment is a read-modify-write as well) and fall into one
 * total order, which is an interleaving explored here: either the visitor's
 * load comes after the store and finds null, or its increment comes before
 * the owner's load of visitors, which then waits for the decrement. The
 * decrement is a release and a read-modify-write, so it has its place in the
 * one modification order of visitors; the owner's loads are seq_cst, hence
 * acquires, and the one that finds 0 synchronises with the decrement that
 * made it 0 (the increments of later visitors, read-modify-writes, continue
 * its release sequence): whatever the visitor did to the loop in its window
 * happens before the owner goes on, as in the interleaving where the
 * decrement simply comes first. The publication, a seq_cst compare-and-swap,
 * releases the state the loop was built with to the visitor's seq_cst load.
 * The helper's own reads of the loop's state are relaxed, but they all lie
 * in its window, so what matters is only that the window is ordered before
 * the destruction, which the model checks. The barrier's accesses map onto
 * steps as described in threadbarrier.pmh.
 *
 * Left out, as they add no interleaving that matters here:
 *   - the relaxed look at the slot before announcing, and the relaxed
 *     m_nestedCount that lets a loop with nothing nested skip its slots:
 *     they only decide whether a helper visits at all, which spin chooses
 *     freely here;
 *   - the other slots and the choice of the best loop among them: a slot's
 *     protocol touches only its own loop and visitors, and a helper visits
 *     one slot at a time; the second visit to the chosen slot is just one
 *     more visit, which finds any loop or none;
 *   - what helperShare() and tryJoin() compute (work left, places): a helper
 *     that finds a loop joins it or not as spin chooses, a superset of what
 *     those values allow;
 *   - the pool workers that the nested loop recruits itself: they register
 *     through startThreadInternal(), never through the slot (barrier.pml
 *     and withdraw.pml check that path);
 *   - a helper that enters a nested loop without a place, to help the loops
 *     nested in it in turn (enterToHelp): it registers in the barrier from
 *     the same window as one that joins, and leaves it the same way, so the
 *     model's join covers it; the slots one level down run the same
 *     protocol with that loop as the enclosing one;
 *   - the enclosing loop's lifetime: owner and helpers are registered in it,
 *     or, for the caller of the enclosing loop, which looks at its slots
 *     while it waits for the other participants, own it.
 *
 * HELPERS is the number of helpers (1 or 2), NESTED the number of nested
 * loops the owner runs one after the other in the one slot, MAXVISITS how
 * often each helper visits the slot, so that every run ends and an owner
 * that waits for ever (on the visitors, or in barrier.wait, a lost wake-up)
 * shows up as an invalid end state.
 *
 * Properties, checked by the assertions below and by spin's invalid-end-state
 * check (every process must finish):
 *   - no helper reads or writes a nested loop, its barrier included, once
 *     that loop has been destroyed;
 *   - a helper never registers in a barrier whose count is 0;
 *   - when the owner destroys a loop, every participant has left its
 *     barrier: the helpers that joined it, and the owner; and exactly one
 *     release of the loop returned 0, since nobody registers once the count
 *     has reached 0;
 *   - the barrier's own invariants hold throughout (threadbarrier.pmh);
 *   - the owner never waits for ever, on the visitors or in barrier.wait.
 *
 * Deliberately broken variants, each of which spin must reject:
 *   BROKEN_NO_VISITOR_WAIT        the owner empties the slot and leaves at
 *                                 once, without waiting for its visitors;
 *   BROKEN_EXIT_BEFORE_WITHDRAW   the owner leaves the barrier (threadExit)
 *                                 before it empties the slot, so a visitor
 *                                 can register at count 0, after the loop's
 *                                 last release (the owner still waits for
 *                                 the visitors, so the engine outlives it);
 *   BROKEN_LEAVE_BEFORE_JOIN      the helper leaves the visitors after
 *                                 tryJoin's checks but before registering;
 *   BROKEN_LOAD_BEFORE_ANNOUNCE   the helper loads the slot before it
 *                                 announces itself, as the load may appear
 *                                 to if it and the increment are only an
 *                                 acquire and a release;
 *   BROKEN_VISITORS_BEFORE_EMPTY  the owner loads visitors before it empties
 *                                 the slot, as the load may appear to if the
 *                                 store and it are only a release and an
 *                                 acquire;
 *   BROKEN_GIVE_UP_STAYS          a visitor that does not join never leaves
 *                                 the visitors (the decrement only on the
 *                                 path that joined): the owner waits for it
 *                                 for ever.
 */

#ifndef HELPERS
#define HELPERS 2
#endif
#ifndef NESTED
#define NESTED 2
#endif
#ifndef MAXVISITS
#define MAXVISITS 3
#endif

/* Locals are set back to 0 as soon as their value is dead, so that states
 * that differ only in a stale local are one state to spin. */

#include "threadbarrier.pmh"

/* The enclosing loop's slot: NestedSlot::loop (0 is null, k the nested loop
 * k) and NestedSlot::visitors. */
byte slot = 0;
byte visitors = 0;

/* Ghost state: not in the C++ code, only here to state the properties. */
bool destroyed[NESTED + 1]; /* the owner has destroyed nested loop k */

/* Every access of a helper to nested loop p. Since destroyed[p] never goes
 * back, checking it at the end of a run of accesses catches any of them that
 * came after the destruction, as long as the owner cannot rightly destroy
 * the loop within that run: here, while the helper is a visitor, or
 * registered. */
#define TOUCH(p) assert(!destroyed[p])

active proctype Owner()
{
    short c;
    short rem;
    byte k;

    k = 1;
    do
    :: k <= NESTED ->
       /* runBlocking() of nested loop k. Its engine, and so its barrier, is
        * new: the barrier's ghost state starts again. The counter and the
        * semaphore are back at 0, as the destruction of the previous loop
        * checked. */
       atomic { announced = false; woken = false; semReleases = 0; zeroReturns = 0 };
       barrierAcquire(c); /* acquireBarrierSemaphore */
       c = 0;
       atomic { /* publishNested: compare_exchange_strong(null, k, seq_cst) */
           assert(slot == 0); /* the previous loop has emptied it */
           slot = k
       };
       /* takePart(): the owner's work touches neither the slot nor the
        * visitors. */
#ifdef BROKEN_EXIT_BEFORE_WITHDRAW
       barrierRelease(c, rem);
       atomic { c = 0; rem = 0 };
#endif
       /* withdrawNested */
#ifdef BROKEN_VISITORS_BEFORE_EMPTY
       visitors == 0;
       slot = 0;
#else
       slot = 0;            /* store(nullptr, seq_cst) */
#ifndef BROKEN_NO_VISITOR_WAIT
       visitors == 0;       /* spins on load(seq_cst) until 0 */
#endif
#endif
#ifndef BROKEN_EXIT_BEFORE_WITHDRAW
       barrierRelease(c, rem); /* threadExit */
       atomic { c = 0; rem = 0 };
#endif
       barrierWait(c); /* waitForWorkers */
       atomic {
           /* runBlocking() returns: the engine on this stack is gone. */
           assert(count == 0 && registered == 0 && sem == 0);
           assert(zeroReturns == 1);
           destroyed[k] = true;
           c = 0;
           k++
       }
    :: else -> break
    od
}

active [HELPERS] proctype Helper()
{
    short c;
    short rem;
    byte p;
    byte visits;
    bool joined;

    do
    :: visits < MAXVISITS ->
       visits++;
       /* A visit of helpNested: the look at the slot while choosing the
        * best loop, or the second one that tries to join it. */
#ifdef BROKEN_LOAD_BEFORE_ANNOUNCE
       p = slot;
       visitors++;
#else
       visitors++;          /* fetch_add(1, seq_cst) */
       p = slot;            /* load(seq_cst) */
#endif
       if
       :: p != 0 ->
          TOUCH(p); /* helperShare(): reads the loop's state */
          if
          :: TOUCH(p); /* tryJoin(): helperShare() again, the places */
#ifdef BROKEN_LEAVE_BEFORE_JOIN
             visitors--;
#endif
             barrierAcquire(c); /* acquireBarrierSemaphore */
             TOUCH(p);
             /* The count it found included the owner, who therefore waits
              * for this helper too. */
             assert(c != 0);
             atomic { c = 0; joined = true }
          :: skip /* no work or place left, or only looking */
          fi
       :: else -> skip /* nothing shown, or the loop has just ended */
       fi;
#if defined(BROKEN_LEAVE_BEFORE_JOIN)
       if
       :: !joined -> visitors--
       :: else -> skip
       fi;
#elif defined(BROKEN_GIVE_UP_STAYS)
       if
       :: joined -> visitors--
       :: else -> skip
       fi;
#else
       visitors--;          /* fetch_sub(1, release) */
#endif
       if
       :: joined ->
          /* Registered: the loop outlives what follows. */
          TOUCH(p); /* takePart() in the nested loop */
          barrierRelease(c, rem); /* threadExit: nothing of p touched after */
          joined = false
       :: else -> skip
       fi;
       atomic { p = 0; c = 0; rem = 0 }
    :: break /* helpNested() found nothing worth joining */
    od
}
