/*
 * Model of withdrawing a start: the engine hands itself to idle pool threads
 * as recruits, and the participant that finds the work gone takes back every
 * start that no pool thread has picked up yet (withdrawUnstartedThreads,
 * TrelmThreadPool::withdraw). The withdrawal races the pool thread that is
 * waking up to run the recruit, and the expiry of an idle pool thread races
 * the claims of the starters.
 *
 * The barrier is the one of threadbarrier.pmh (checked on its own by
 * barrier.pml); the pool's side follows src/core/workerslots_p.h (the
 * bitmap and its invariants W1 to W5) and src/core/handoff_p.h (the slot):
 *
 *   idleBits    one bit per pool thread, set while it is idle and may be
 *               claimed. Clearing a set bit (one fetch_and that sees it set)
 *               is the claim: the claimer owns the thread until it gives it
 *               back with a fetch_or.
 *   task[w]     the hand-off slot: written by the owner of the claim, emptied
 *               either by the thread (exchange to null) or by withdraw()
 *               (compare-and-swap from the engine to null).
 *   sleepWord   the thread's futex word, Awake or Sleeping.
 *
 * Spin's steps are sequentially consistent. The bitmap's fetch_and and
 * fetch_or, the slot's exchange and compare-and-swap, and the four accesses
 * of the Dekker pair that keeps a sleeping thread from missing its start
 * (the thread's store of Sleeping and load of the slot, the starter's store
 * to the slot and exchange of the sleep word) are read-modify-writes or
 * seq_cst, so what they allow is an interleaving explored here. The relaxed
 * loads of the slot (the thread's "anything there?" and withdraw()'s "is it
 * ours?") are each followed by the read-modify-write that decides; a stale
 * value only makes the thread look again later, or withdraw() leave a start
 * alone, which then runs as if withdraw() had looked before the hand-off.
 * For the same reason the places withdraw() does not look at (those made
 * after it read their number) need no model of their own.
 *
 * Left out, as they play no part in these races: the order in which a
 * starter tries the idle threads (awake ones first, lowest first; here any
 * order), the pool's count of active runnables, its queue and its limit on
 * threads. A start that finds no idle thread and no free place is refused,
 * as by a full pool.
 *
 * Processes:
 *   Owner   registers itself (acquireBarrierSemaphore), recruits one or more
 *           pool threads (startThreads), works, leaves (threadExit), waits
 *           on the barrier and deletes the engine.
 *   Worker  one per pool thread (one place of the pool): idle in
 *           waitForTask, or not running at all (a free place). When it takes
 *           the engine it runs ThreadEngineBase::run: recruits further
 *           threads from the same budget, works, leaves, and goes idle
 *           again. An idle thread whose futex wait times out expires unless
 *           a claim is on its way; a free place is given a new thread by a
 *           starter that finds nobody idle.
 * Any participant, the owner or a worker, may be the one that finds the work
 * gone and withdraws the unstarted recruits (withdrawUnstartedThreads)
 * before it leaves; so may several, racing each other.
 *
 * POOL is the number of pool threads (1 or 2), STARTS bounds the start
 * attempts of the whole job (the owner's and the recruits'), MAXEXPIRY how
 * often each thread's wait may time out, so that every run ends and a start
 * that is never run shows up as an owner stuck in wait(), an invalid end
 * state. Each thread begins idle or as a free place, as spin chooses.
 *
 * Properties, checked by the assertions below and by spin's invalid-end-state
 * check (the owner must finish; an idle thread may stay asleep, and a free
 * place may stay unused):
 *   - every registration is released exactly once, and the barrier's own
 *     invariants hold throughout (threadbarrier.pmh);
 *   - a withdrawer is itself registered, so the releases for the withdrawn
 *     starts never bring the count to 0, and neither does undoing a refused
 *     start; exactly one release of the job returns 0;
 *   - each start is either run once or withdrawn once: never both, and by
 *     the time the owner's wait() returns, never neither;
 *   - nobody touches the engine once the owner's wait() has returned;
 *   - only the owner of a thread's claim writes its slot, and only while it
 *     is empty; a claim is given back once, by its owner;
 *   - a thread that has expired is never handed a start;
 *   - once the job is over and the pool is at rest, every thread is idle and
 *     claimable with an empty slot, or has exited.
 *
 * Deliberately broken variants, each of which spin must reject:
 *   BROKEN_WITHDRAW_LOAD_STORE    withdraw() takes the start back with a
 *                                 load and a store instead of the
 *                                 compare-and-swap: it and the thread can
 *                                 both get it;
 *   BROKEN_TAKE_LOAD_STORE        the thread takes its start with a load and
 *                                 a store instead of the exchange;
 *   BROKEN_WITHDRAW_NO_UNREGISTER withdrawUnstartedThreads() does not
 *                                 release the withdrawn starts' registrations:
 *                                 the owner waits for ever;
 *   BROKEN_WITHDRAW_KEEPS_CLAIM   withdraw() does not give the thread back:
 *                                 it is neither idle nor busy for good;
 *   BROKEN_EXPIRY_NO_CLAIM        an expiring thread exits without clearing
 *                                 its own idle bit, so a starter can still
 *                                 claim it and hand it a start that never
 *                                 runs.
 */

#ifndef POOL
#define POOL 2
#endif
#ifndef STARTS
#define STARTS 2
#endif
#ifndef MAXEXPIRY
#define MAXEXPIRY 1
#endif
#if POOL < 1 || POOL > 2
#error "POOL is 1 or 2: the choices of a thread below are written out"
#endif

/* Locals are set back to 0 as soon as their value is dead, so that states
 * that differ only in a stale local are one state to spin. */

#include "threadbarrier.pmh"

#define NONE     0 /* an empty slot */
#define ENGINE   1 /* the engine, the one runnable of this model */
#define AWAKE    0
#define SLEEPING 1
#define BIT(w)   (1 << (w))

/* The pool. */
byte idleBits = 0;
byte task[POOL];          /* PoolWorker::task */
byte sleepWord[POOL];     /* PoolWorker::sleep */
bool inFutex[POOL];       /* asleep in futexWait(); futexWake() ends it */
bool placeFree[POOL];     /* on freePlaces: no thread (under the lock) */
bool threadStarted[POOL]; /* std::thread created, not yet in workerLoop */

/* Ghost state: not in the C++ code, only here to state the properties. */
#define NOBODY 255        /* nobody owns the claim: the thread is idle */
#define INSLOT 254        /* handed off: whoever empties the slot owns it */
byte claimOwner[POOL];
bool alive[POOL];         /* the place has a thread that has not exited */
byte expiries[POOL];      /* timeouts so far */
byte budget = STARTS;     /* start attempts still allowed in this run */
byte starts = 0;          /* starts handed to a thread */
byte runs = 0;            /* starts a thread took and ran */
byte withdrawn = 0;       /* starts taken back */
bool engineAlive = true;  /* the owner has not deleted the engine yet */

/* Every access to the engine, its barrier included. */
#define TOUCH_ENGINE assert(engineAlive)

/* ---- the pool ----------------------------------------------------------- */

/* The thread that empties a slot holding the engine owns the claim from then
 * on; only one may, and it can only be a start made before the engine died. */
#define EMPTIED_SLOT(w, counter) \
    assert(claimOwner[w] == INSLOT); \
    claimOwner[w] = _pid; \
    counter++; \
    assert(runs + withdrawn <= starts)

/* ThreadPoolPrivate::makeIdle: the owner of the claim gives it back. */
inline makeIdle(w, old)
{
    atomic {
        old = idleBits;
        idleBits = idleBits | BIT(w);
        assert((old & BIT(w)) == 0 && claimOwner[w] == _pid);
        claimOwner[w] = NOBODY;
        old = 0
    }
}

/* claimIdle / claimIn: load the bitmap, then clear one candidate's bit with a
 * fetch_and; if someone else cleared it first, go on with what the fetch_and
 * found still idle. Leaves the claimed thread in w and whether one was
 * claimed in got. */
inline claimIdle(w, cand, old, got)
{
    got = false;
    cand = idleBits; /* load(seq_cst) */
    do
    :: cand == 0 -> break
    :: else ->
       if
       :: (cand & BIT(0)) != 0 -> w = 0
#if POOL > 1
       :: (cand & BIT(1)) != 0 -> w = 1
#endif
       fi;
       atomic {
           old = idleBits;
           idleBits = idleBits & ~BIT(w);
           if
           :: (old & BIT(w)) != 0 ->
              assert(claimOwner[w] == NOBODY);
              claimOwner[w] = _pid;
              got = true
           :: else -> skip
           fi
       }
       if
       :: got -> break
       :: else -> cand = cand & old & ~BIT(w) /* someone else took it */
       fi
    od;
    cand = 0;
    old = 0
}

/* ThreadPoolPrivate::handOver, by the owner of the claim. */
inline handOver(w, old)
{
    atomic { /* task.store(r, seq_cst) */
        assert(claimOwner[w] == _pid && task[w] == NONE);
        assert(alive[w]); /* not a thread that has expired */
        task[w] = ENGINE;
        claimOwner[w] = INSLOT;
        starts++
    }
    atomic { old = sleepWord[w]; sleepWord[w] = AWAKE }; /* exchange */
    if
    :: old == SLEEPING -> atomic { old = 0; inFutex[w] = false } /* futexWake */
    :: else -> old = 0
    fi
}

/* startNewThreadLocked: under the lock, take a free place, put the runnable
 * in its slot (relaxed: creating the thread publishes it) and create the
 * thread. Leaves whether it did in got. */
inline startNewThread(w, got)
{
    atomic {
        if
        :: placeFree[0] -> w = 0
#if POOL > 1
        :: placeFree[1] -> w = 1
#endif
        :: else -> w = NOBODY
        fi;
        if
        :: w != NOBODY ->
           assert(!alive[w] && task[w] == NONE && claimOwner[w] == NOBODY);
           assert((idleBits & BIT(w)) == 0);
           placeFree[w] = false;
           sleepWord[w] = AWAKE;
           task[w] = ENGINE;
           claimOwner[w] = INSLOT;
           starts++;
           alive[w] = true;
           threadStarted[w] = true;
           got = true
        :: else -> got = false
        fi
    }
}

/* ThreadPoolPrivate::tryStart(engine). */
inline tryStart(w, cand, old, got)
{
    claimIdle(w, cand, old, got);
    if
    :: got -> handOver(w, old)
    :: else -> startNewThread(w, got)
    fi
}

/* TrelmThreadPool::withdraw(engine): for each slot that holds the engine,
 * compare-and-swap it to null; on success the claim is the withdrawer's,
 * which gives the thread, still waiting, back as idle. Leaves the number
 * taken back in n. */
inline poolWithdraw(n, i, ok, old)
{
    n = 0;
    i = 0;
    do
    :: i < POOL ->
       if
       :: task[i] == ENGINE -> /* load(relaxed) == runnable */
#ifdef BROKEN_WITHDRAW_LOAD_STORE
          task[i] = NONE;
          atomic { ok = true; EMPTIED_SLOT(i, withdrawn) };
#else
          atomic { /* compare_exchange_strong(runnable, nullptr) */
              if
              :: task[i] == ENGINE ->
                 task[i] = NONE;
                 ok = true;
                 EMPTIED_SLOT(i, withdrawn)
              :: else -> ok = false
              fi
          };
#endif
          if
          :: ok ->
             n++;
#ifndef BROKEN_WITHDRAW_KEEPS_CLAIM
             makeIdle(i, old)
#else
             skip
#endif
          :: else -> skip
          fi
       :: else -> skip
       fi;
       i++
    :: else -> break
    od
}

/* The thread takes its slot: exchange(nullptr, acquire). */
inline takeTask(w, got)
{
#ifdef BROKEN_TAKE_LOAD_STORE
    got = task[w];
    task[w] = NONE;
    atomic {
        if
        :: got != NONE -> TOUCH_ENGINE; EMPTIED_SLOT(w, runs)
        :: else -> skip
        fi
    }
#else
    atomic {
        got = task[w];
        task[w] = NONE;
        if
        :: got != NONE -> TOUCH_ENGINE; EMPTIED_SLOT(w, runs)
        :: else -> skip
        fi
    }
#endif
}

/* The take() of waitForTask: a relaxed look at the slot, then the exchange,
 * which finds null when withdraw() came first. */
inline lookAndTake(w, got)
{
    if
    :: task[w] != NONE -> takeTask(w, got)
    :: else -> got = NONE
    fi
}

/* ---- the engine --------------------------------------------------------- */

/* ThreadEngineBase::startThreadInternal: register, then hand the engine to
 * the pool; when the pool refuses, undo the registration. The caller is a
 * registered participant, so the undo never brings the count to 0. */
inline startThreadInternal(c, rem, w, cand, old, got)
{
    TOUCH_ENGINE; /* isCanceled() */
    barrierAcquire(c);
    tryStart(w, cand, old, got);
    if
    :: got -> skip
    :: else ->
       TOUCH_ENGINE;
       barrierRelease(c, rem);
       assert(rem > 0)
    fi;
    atomic { c = 0; rem = 0; w = 0 }
}

/* ThreadEngineBase::startThreads: recruit while mayStartThread() holds and
 * the pool accepts. */
inline startThreads(c, rem, w, cand, old, got)
{
    do
    :: atomic { budget > 0 -> budget-- }; /* mayStartThread() is true */
       startThreadInternal(c, rem, w, cand, old, got);
       if
       :: got -> skip
       :: else -> break
       fi
    :: break /* mayStartThread() false */
    od
}

/* ThreadEngineBase::withdrawUnstartedThreads, by a registered participant:
 * each start taken back leaves as if it had run and left at once. */
inline withdrawUnstarted(c, rem, n, i, ok, old)
{
    TOUCH_ENGINE;
    poolWithdraw(n, i, ok, old);
#ifndef BROKEN_WITHDRAW_NO_UNREGISTER
    do
    :: n > 0 ->
       n--;
       TOUCH_ENGINE;
       barrierRelease(c, rem);
       assert(rem > 0) /* the caller is still registered */
    :: else -> break
    od;
#endif
    atomic { c = 0; rem = 0; i = 0; n = 0; ok = false }
}

/* ThreadEngineBase::threadExit: after the release nothing of the engine is
 * touched. */
inline threadExit(c, rem)
{
    TOUCH_ENGINE;
    barrierRelease(c, rem);
    assert(rem >= 0);
    atomic { c = 0; rem = 0 }
}

/* ---- the processes ------------------------------------------------------ */

proctype Worker(byte w; bool idleAtStart)
{
    short c;
    short rem;
    byte got;
    byte old;
    byte cand;
    byte v;
    byte i;
    byte n;
    bool ok;
    bool wokeUp;

    if
    :: idleAtStart -> goto waiting
    :: else -> skip /* a free place */
    fi;

    /* No thread; a starter that finds nobody idle creates one here. */
end_gone:
    atomic { threadStarted[w] -> threadStarted[w] = false };
    takeTask(w, got); /* workerLoop's first exchange */
    if
    :: got != NONE -> goto running
    :: else -> goto waiting /* withdrawn before the thread began */
    fi;

running:
    /* ThreadEngineBase::run on this thread. */
    atomic { got = NONE; TOUCH_ENGINE }; /* isCanceled() */
    startThreads(c, rem, v, cand, old, ok);
    atomic { v = 0; ok = false };
    /* threadWork(): the work runs out; this participant may be the one that
     * finds it gone. */
    if
    :: withdrawUnstarted(c, rem, n, i, ok, old)
    :: skip
    fi;
    threadExit(c, rem);
    /* Back in workerLoop: idle again. */
    makeIdle(w, old);

waiting:
    /* waitForTask: spin for a while, looking at the slot ... */
    do
    :: lookAndTake(w, got);
       if
       :: got != NONE -> goto running
       :: else -> skip
       fi
    :: break /* the spin budget is used up */
    od;
    /* ... then sleep on the sleep word (the Dekker pair with handOver). */
    do
    :: sleepWord[w] = SLEEPING; /* seq_cst */
       if
       :: task[w] != NONE -> /* load(seq_cst) */
          sleepWord[w] = AWAKE;
          lookAndTake(w, got);
          if
          :: got != NONE -> goto running
          :: else -> skip /* withdrawn: wait again */
          fi
       :: else ->
          /* futexWait(&sleep, Sleeping, expiry): returns at once if the
           * word changed; false only when the timeout expired. */
          atomic {
              if
              :: sleepWord[w] == SLEEPING -> inFutex[w] = true; ok = true
              :: else -> ok = false; wokeUp = true
              fi
          };
          if
          :: ok ->
end_asleep:
             if
             :: atomic { !inFutex[w] -> wokeUp = true }
             :: atomic {
                    inFutex[w] && expiries[w] < MAXEXPIRY ->
                    inFutex[w] = false;
                    expiries[w]++;
                    wokeUp = false
                }
             fi
          :: else -> skip
          fi;
          atomic { sleepWord[w] = AWAKE; ok = false };
          lookAndTake(w, got);
          if
          :: got != NONE -> wokeUp = false; goto running
          :: got == NONE && wokeUp -> wokeUp = false /* a start since withdrawn */
          :: got == NONE && !wokeUp ->
             /* Idle for the whole expiry time: exit, unless a starter has
              * just claimed this thread (claimSelf). */
#ifdef BROKEN_EXPIRY_NO_CLAIM
             ok = true;
#else
             atomic {
                 old = idleBits;
                 idleBits = idleBits & ~BIT(w);
                 ok = (old & BIT(w)) != 0;
                 if
                 :: ok -> assert(claimOwner[w] == NOBODY); claimOwner[w] = _pid
                 :: else -> skip
                 fi
             };
#endif
             old = 0;
             if
             :: ok ->
                atomic { /* retire */
                    assert(task[w] == NONE);
#ifndef BROKEN_EXPIRY_NO_CLAIM
                    assert(claimOwner[w] == _pid);
                    claimOwner[w] = NOBODY;
#endif
                    alive[w] = false;
                    placeFree[w] = true;
                    ok = false
                };
                goto end_gone
             :: else -> skip /* a start is on its way, or its withdrawal */
             fi
          fi
       fi
    od
}

/* A pool thread has come to rest: asleep in its futex, or exited. */
#define AT_REST(w) (inFutex[w] || (!alive[w] && placeFree[w]))
/* ... and at rest it is idle and claimable, or gone for good. */
#define RESTS_WELL(w) \
    (task[w] == NONE && claimOwner[w] == NOBODY \
     && (alive[w] -> (idleBits & BIT(w)) != 0 : (idleBits & BIT(w)) == 0))
#if POOL > 1
#define ALL_AT_REST (AT_REST(0) && AT_REST(1))
#else
#define ALL_AT_REST AT_REST(0)
#endif

proctype Owner()
{
    short c;
    short rem;
    byte w;
    byte cand;
    byte old;
    byte i;
    byte n;
    bool ok;

    TOUCH_ENGINE;
    barrierAcquire(c); /* acquireBarrierSemaphore */
    /* startThreads: at least one start attempt, perhaps more. */
    budget--;
    startThreadInternal(c, rem, w, cand, old, ok);
    if
    :: ok -> startThreads(c, rem, w, cand, old, ok)
    :: else -> skip
    fi;
    /* The owner's part of the work. The participant that finds the work
     * gone withdraws; that may be the owner, a worker, or more than one. */
    if
    :: withdrawUnstarted(c, rem, n, i, ok, old)
    :: skip
    fi;
    threadExit(c, rem);
    barrierWait(c);

    atomic {
        engineAlive = false; /* the owner deletes the engine */
        assert(count == 0 && registered == 0 && sem == 0);
        assert(zeroReturns == 1);
        assert(runs + withdrawn == starts)
    }

    /* Once the pool's threads have settled, the job has left nothing behind
     * in the pool. */
    atomic {
        ALL_AT_REST ->
        assert(RESTS_WELL(0));
#if POOL > 1
        assert(RESTS_WELL(1))
#endif
    }
}

init
{
    byte w;

    atomic {
        w = 0;
        do
        :: w < POOL ->
           claimOwner[w] = NOBODY;
           if
           :: alive[w] = true; idleBits = idleBits | BIT(w) /* idle */
           :: placeFree[w] = true                          /* no thread */
           fi;
           run Worker(w, alive[w]);
           w++
        :: else -> break
        od;
        run Owner()
    }
}
