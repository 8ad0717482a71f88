/*
 * Model of the lock-free protocol of ThreadBarrier and of the way the engine
 * registers, throttles and unregisters its workers.
 *
 * The barrier's operations themselves are in threadbarrier.pmh, which says
 * how their steps map onto the C++ atomics; withdraw.pml uses them too.
 *
 * Processes:
 *   Owner   builds the job, optionally takes part itself
 *           (acquireBarrierSemaphore), starts the first worker (startThread)
 *           and, if it took part, works and leaves like a worker
 *           (threadExit / threadThrottleExit).
 *   Waiter  the owner's thread in ThreadBarrier::wait, the single waiter;
 *           started once the job has its first registration.
 *   Worker  one per pool thread that runs the engine (ThreadEngineBase::run):
 *           recruits further workers (startThreads / startThreadInternal),
 *           works, may throttle, leaves.
 *
 * PARTICIPANTS bounds the number of registrations over the whole job: the
 * owner taking part uses one, and so does every start attempt, accepted or
 * refused by the pool. MAXTHROTTLE bounds how often one participant asks to
 * throttle, so that every run terminates and a waiter that never wakes shows
 * up as an invalid end state (a lost wake-up) instead of an endless loop.
 *
 * Properties, checked by the assertions below, by spin's invalid-end-state
 * check (only the end of a process is a valid end) and by the LTL formulas:
 *   - nobody calls release() or releaseIfNotLast() at count 0 (I3);
 *   - |count| always equals the number of registered participants, and
 *     release() returns how many remain (I2, I3);
 *   - the semaphore is released at most once, only by the participant that
 *     took count from -1 to 0, only after that swap, and only when the
 *     waiter announced itself (I4);
 *   - the waiter wakes only when count is 0 and nobody is registered;
 *   - exactly one release() per job returns 0;
 *   - the waiter always finishes, and when it has, count is 0 and no permit
 *     is left in the semaphore.
 *
 * Deliberately broken variants, each of which spin must reject:
 *   BROKEN_WAKE_BEFORE_SWAP  release() at -1 releases the semaphore before
 *                            its compare-and-swap to 0;
 *   BROKEN_WAITER_NO_SIGN    wait() sleeps without swapping n for -n, so
 *                            nobody knows it waits;
 *   BROKEN_THROTTLE_LAST     releaseIfNotLast() treats only +1 as the last
 *                            participant and lets the last one leave at -1.
 */

#ifndef PARTICIPANTS
#define PARTICIPANTS 2
#endif
#ifndef MAXTHROTTLE
#define MAXTHROTTLE 2
#endif

#include "threadbarrier.pmh"

/* Ghost state of this model's processes. */
byte  budget = PARTICIPANTS; /* registrations still allowed in this run */
bool  waiterDone = false; /* wait() has returned and the checks passed */

/* The work loop of ThreadEngineBase::run: threadWork() returns Finished or
 * Throttle; on Throttle threadThrottleExit() (releaseIfNotLast) lets the
 * worker go unless it is the last one, which carries on (after
 * reportIfSuspensionDone()). Leaving normally is threadExit() (release). */
inline workAndLeave(c, ok, rem, throttles)
{
    throttles = 0;
    do
    :: break /* threadWork() returned Finished (or the job was cancelled) */
    :: throttles < MAXTHROTTLE ->
       throttles++;
       barrierReleaseIfNotLast(c, ok);
       if
       :: ok -> goto left /* unregistered: touch nothing more */
       :: else -> skip    /* the last one stays and works on */
       fi
    od;
    barrierRelease(c, rem); /* ThreadEngineBase::threadExit */
    assert(rem >= 0);
left:
    skip
}

/* ThreadEngineBase::startThreadInternal: register, then hand the engine to
 * the pool; when the pool refuses, undo the registration and ignore what
 * release() returns. Only called while budget > 0 has been claimed. */
inline startThreadInternal(c, rem, accepted)
{
    barrierAcquire(c);
    if
    :: run Worker(); accepted = true /* pool->tryStart() accepted */
    :: accepted = false;             /* pool->tryStart() refused */
       barrierRelease(c, rem)
    fi
}

/* ThreadEngineBase::run on one pool thread. */
proctype Worker()
{
    short c;
    short rem;
    bool ok;
    bool accepted;
    byte throttles;

    /* ThreadEngineBase::startThreads: recruit while mayStartThread() holds
     * and the pool accepts. */
    do
    :: atomic { budget > 0 -> budget-- }; /* mayStartThread() is true */
       startThreadInternal(c, rem, accepted);
       if
       :: accepted -> skip
       :: else -> break
       fi
    :: break /* mayStartThread() false, or the job is cancelled */
    od;
    workAndLeave(c, ok, rem, throttles)
}

/* The single waiter: the owner's thread in barrier.wait(). It is started
 * as soon as the job has its first registration, so its steps interleave
 * with the owner's own part as well; the documented order (the owner leaves
 * first, then waits) is one of those interleavings. */
proctype Waiter()
{
    short c;

    barrierWait(c);

    /* Everyone has left: the count is back at 0, no permit is left over, and
     * the semaphore was released exactly when the waiter slept. */
    assert(count == 0 && registered == 0 && sem == 0);
    assert(semReleases == (announced -> 1 : 0));
    /* Exactly one release() of the job returned 0: the one that threadExit()
     * follows with onLastThreadExit(), or the owner undoing a refused first
     * start when nobody else took part. */
    assert(zeroReturns == 1);
    waiterDone = true
}

/* The owner of the engine: optionally takes part itself, starts the first
 * worker, and does its own part of the work. */
active proctype Owner()
{
    short c;
    short rem;
    bool ok;
    bool accepted;
    byte throttles;

    if
    :: budget--; /* ThreadEngineBase::acquireBarrierSemaphore */
       barrierAcquire(c);
       run Waiter();
       budget--; /* ThreadEngineBase::startThread, the first worker */
       startThreadInternal(c, rem, accepted);
       workAndLeave(c, ok, rem, throttles)
    :: budget--; /* ThreadEngineBase::startThread only */
       startThreadInternal(c, rem, accepted);
       run Waiter()
    fi
}

/* Checked in a separate run without -DSAFETY (see run-spin.sh). */
ltl waiterFinishes { <> waiterDone }
ltl wakesOnlyAtZero { [] (woken -> (count == 0)) }
