/*
 * Model of the pool's board of open work: a loop published in a slot of the
 * board, idle pool threads that visit the slot and join the loop or are
 * refused, and the loop's end, which unpublishes it and then destroys it
 * (OpenWorkBoard::publish, unpublish and join in src/core/openwork.cpp,
 * with the invariants O1 to O4 in src/core/openwork_p.h; the loop's side,
 * J1 to J3, is Recruiting::open, close and join in
 * src/concurrent/algorithms/looprecruiting.cpp).
 *
 * The loop's engine lives on its owner's stack and is gone once the owner's
 * wait for its barrier returns. A visitor is registered in nothing until its
 * join() has registered it in the loop's barrier: until then only the slot's
 * protocol keeps the engine alive while the visitor looks at it. The slot is
 * used again by the next loop once the owner has released it, and may then
 * hold a later publication of the same address. The barrier is the one of
 * threadbarrier.pmh (checked on its own by barrier.pml).
 *
 * Owner (the participant that publishes; the loop's other participants are
 * left out: J1 makes the publisher the last to close, and it is registered
 * throughout):
 *   1. registers in the barrier (the caller of a blocking loop);
 *   2. takes the slot (the `owned` bit, O1), stores its loop into `work`
 *      (seq_cst) and sets the slot's `open` bit;
 *   3. takes part in the work (nothing here touches the board);
 *   4. unpublishes: clears `open`, stores null into `work` (seq_cst), waits
 *      until `joining` is 0 (seq_cst loads), and releases `owned` (O3);
 *   5. leaves the barrier and waits for it (every joiner registered before
 *      step 4 ended), then destroys the loop and begins the next one.
 * Visitor (an idle pool thread, looking again and again):
 *   1. reads `open` (relaxed: a hint, so spin may let it find either value);
 *   2. if set: announces itself in `joining` (seq_cst), loads `work`
 *      (seq_cst); a loop found there is joined or refuses (as spin
 *      chooses): joining registers in the barrier, whose count includes the
 *      owner; a refusal clears `open` from inside the visit (O4);
 *   3. leaves `joining` (release); one that joined works in the loop and
 *      leaves its barrier, touching nothing of it afterwards.
 *
 * Spin's interleavings are sequentially consistent; the C++ accesses the
 * protocol relies on are seq_cst (the announcement and load of a visit, the
 * store of null and the loads of `joining` in unpublish), so their single
 * total order is one of the interleavings explored. The decrement of
 * `joining` is a release read-modify-write, and the load that sees 0
 * synchronises with it; the release of `owned` orders every visit of one
 * publication before the store of the next. The relaxed `open` is a hint
 * whose stale values only make a visit happen or not, which spin chooses
 * freely here.
 *
 * Left out: the other slots (each slot's protocol touches only itself); the
 * pool worker's claim of itself before it visits and its counts (they decide
 * whether it visits, and the hand-off protocol, withdraw.pml, covers a
 * starter that claimed it first); the loop's other participants, whose
 * close() only makes the publication end earlier (J3 gives each publication
 * exactly one unpublish, which the owner performs here); what join()
 * computes (spin chooses join or refusal).
 *
 * VISITORS is the number of visiting threads (1 or 2), LOOPS how many loops
 * the owner runs one after the other in the slot, MAXVISITS how often each
 * visitor visits, so that every run ends and a wait that never returns shows
 * up as an invalid end state.
 *
 * Properties, checked by the assertions below and by spin's invalid-end-state
 * check:
 *   - no visitor reads or writes a loop, its barrier included, once it has
 *     been destroyed;
 *   - a visitor never registers in a barrier whose count is 0;
 *   - a visitor that clears `open` clears the bit of the publication it
 *     found, never that of a later one (O4);
 *   - when the owner destroys a loop, every participant has left its barrier
 *     and exactly one release returned 0;
 *   - the owner never waits for ever.
 *
 * Deliberately broken variants, each of which spin must reject:
 *   BROKEN_NO_JOINING_WAIT       unpublish does not wait for the visits;
 *   BROKEN_LOAD_BEFORE_ANNOUNCE  a visit loads `work` before announcing
 *                                itself;
 *   BROKEN_CLEAR_AFTER_LEAVE     a refused visitor clears `open` after it
 *                                has left `joining`;
 *   BROKEN_EXIT_BEFORE_CLOSE     the owner leaves the barrier before it
 *                                unpublishes, so a joiner can register at 0.
 */

#ifndef VISITORS
#define VISITORS 2
#endif
#ifndef LOOPS
#define LOOPS 2
#endif
#ifndef MAXVISITS
#define MAXVISITS 2
#endif

#include "threadbarrier.pmh"

/* The slot: OpenWorkBoard::Slot::work (0 is null, k loop k) and joining;
 * the board's bits for this slot. */
byte work = 0;
byte joining = 0;
bool owned = false;
bool open = false;

/* Ghost state. */
bool destroyed[LOOPS + 1]; /* the owner has destroyed loop k */
byte holder = 0;           /* the publication that owns the slot now, 0: none */

#define TOUCH(p) assert(!destroyed[p])

active proctype Owner()
{
    short c;
    short rem;
    byte k;

    k = 1;
    do
    :: k <= LOOPS ->
       atomic { announced = false; woken = false; semReleases = 0; zeroReturns = 0 };
       barrierAcquire(c); /* the owner registers first */
       c = 0;
       atomic { /* publish: take the owned bit */
           assert(!owned);
           owned = true;
           holder = k
       };
       /* Empty, though perhaps visited: a visitor that read a stale hint
        * may be looking at the free slot, and finds null or this loop. */
       assert(work == 0);
       work = k;          /* store(work, seq_cst) */
       open = true;       /* fetch_or(open) */
       /* takePart(): touches nothing of the board */
#ifdef BROKEN_EXIT_BEFORE_CLOSE
       barrierRelease(c, rem);
       atomic { c = 0; rem = 0 };
#endif
       /* unpublish */
       open = false;      /* fetch_and(~bit) */
       work = 0;          /* store(nullptr, seq_cst) */
#ifndef BROKEN_NO_JOINING_WAIT
       joining == 0;      /* loads of joining (seq_cst) until 0 */
#endif
       atomic { owned = false; holder = 0 }; /* fetch_and(~bit, release) */
#ifndef BROKEN_EXIT_BEFORE_CLOSE
       barrierRelease(c, rem); /* the owner's participant leaves */
       atomic { c = 0; rem = 0 };
#endif
       barrierWait(c);
       atomic {
           assert(count == 0 && registered == 0 && sem == 0);
           assert(zeroReturns == 1);
           destroyed[k] = true;
           c = 0;
           k++
       }
    :: else -> break
    od
}

active [VISITORS] proctype Visitor()
{
    short c;
    short rem;
    byte p;
    byte visits;
    bool joined;
    bool refused;

    do
    :: visits < MAXVISITS ->
       visits++;
       if
       :: open -> skip
       :: skip /* a stale look at the hint finds it set, or not */
       fi;
#ifdef BROKEN_LOAD_BEFORE_ANNOUNCE
       p = work;
       joining++;
#else
       joining++;         /* fetch_add(1, seq_cst) */
       p = work;          /* load(seq_cst) */
#endif
       if
       :: p != 0 ->
          TOUCH(p); /* join() reads the loop's state */
          if
          :: barrierAcquire(c); /* join() registers the joiner */
             TOUCH(p);
             assert(c != 0);
             atomic { c = 0; joined = true }
          :: refused = true /* join() returned null */
          fi
       :: else -> skip
       fi;
#ifndef BROKEN_CLEAR_AFTER_LEAVE
       if
       :: refused ->
          atomic { assert(holder == p); open = false } /* O4, inside the visit */
       :: else -> skip
       fi;
#endif
       joining--;         /* fetch_sub(1, release) */
#ifdef BROKEN_CLEAR_AFTER_LEAVE
       if
       :: refused ->
          atomic { assert(holder == p); open = false }
       :: else -> skip
       fi;
#endif
       if
       :: joined ->
          TOUCH(p); /* runs in the loop */
          barrierRelease(c, rem);
          joined = false
       :: else -> skip
       fi;
       atomic { p = 0; c = 0; rem = 0; refused = false }
    :: break
    od
}
