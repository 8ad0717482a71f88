/*
 * Model of parking a suspended loop (ParallelLoopEngine::Parking's
 * arriveOrPark, park and restart, and ParallelLoopEngine::resume and cancel,
 * in src/concurrent/algorithms/loopparking.cpp).
 *
 * A suspended job gives its last thread back to the pool. While parked it
 * holds one registration in its barrier, the token, and no participant, so
 * the barrier does not reach 0 and the job does not end; `parked` says that
 * nobody owns the token. The race that matters: a resume or a cancellation
 * arriving while the last participant parks.
 *
 * Processes:
 *   Parker  the last participant, registered, with the suspension in effect:
 *           reads wakeups (w0), reads the future's state, and if it is
 *           suspended registers the token, sets parked and reads wakeups
 *           again; unchanged, it leaves the job parked (and its own
 *           registration, as run() does); changed, it tries to take the
 *           token back with an exchange: got it, it releases the token and
 *           carries on with the work; else the waker owns it and it leaves.
 *   Waker   resume(): the future no longer suspended, wakeups + 1, then an
 *           exchange of parked; got the token, restart(): a new worker is
 *           registered and started (unless the job was cancelled), then
 *           the token released.
 *   Cancel  (with -DCANCEL) cancel(): the future cancelled, wakeups + 1, an
 *           exchange of parked; got the token, it releases it, which ends
 *           the job.
 *   Worker  the worker restart() starts: does the rest of the work, unless
 *           the job was cancelled, and leaves.
 * Every operation on parked and wakeups is seq_cst in the code: each is one
 * step here, in one total order. The barrier is its count (regs); its own
 * protocol is barrier.pml's.
 *
 * Properties, checked by the assertions below and by spin's invalid-end-
 * state check (every process must finish):
 *   - the count never goes below 0, and nobody registers once it has
 *     reached 0 (the job has ended);
 *   - every token registered is released exactly once, by the parker or by
 *     exactly one waker (invariant P1 in loopparking.cpp);
 *   - no wake-up is lost: once every process is done, the job has ended
 *     (count 0, not parked), and a job resumed and not cancelled has done
 *     the rest of its work.
 *
 * Deliberately broken variants, each of which spin must reject:
 *   BROKEN_NO_RECHECK           the parker parks without reading wakeups
 *                               again after setting parked: a resume that
 *                               looked before the store is lost;
 *   BROKEN_LOAD_STORE           parker and wakers take the token with a
 *                               load and a store instead of an exchange:
 *                               two of them can both own it;
 *   BROKEN_WAKEUP_AFTER_LOOK    the waker adds to wakeups after it has
 *                               looked at parked (against P3): the parker's
 *                               second read can miss it while the waker
 *                               missed the store.
 */

#ifndef CANCEL
#define CANCEL 0
#endif

byte regs = 1;          /* the barrier's count: the parker is registered */
bool ended = false;     /* ghost: the count has reached 0 */
bool suspended = true;  /* the future's state */
bool canceled = false;
bool parked = false;
byte wakeups = 0;
byte tokens = 0;        /* ghost: tokens registered */
byte tokenReleases = 0; /* ghost: tokens released */
bool workDone = false;  /* ghost: the rest of the work ran */
byte running = 2 + CANCEL; /* ghost: processes not yet finished */

inline register()
{
    atomic {
        assert(!ended);
        regs++
    }
}

inline release()
{
    atomic {
        assert(regs > 0);
        regs--;
        if
        :: regs == 0 -> ended = true
        :: else -> skip
        fi
    }
}

/* Takes the token if it is parked: an exchange(false), or, broken, a load
 * and then a store. */
inline takeToken(got)
{
#ifdef BROKEN_LOAD_STORE
    got = parked;
    parked = false;
#else
    atomic { got = parked; parked = false };
#endif
}

inline work()
{
    if
    :: !canceled -> workDone = true
    :: else -> skip
    fi
}

proctype Worker()
{
    work();
    release();
    running--
}

active proctype Parker()
{
    byte w0;
    bool got;
    w0 = wakeups;
    if
    :: !suspended ->
       goto carryOn
    :: else -> skip
    fi;
    /* park(): the token, then parked, then wakeups again. */
    atomic { assert(!ended); regs++; tokens++ };
    parked = true;
#ifndef BROKEN_NO_RECHECK
    if
    :: wakeups != w0 ->
       takeToken(got);
       if
       :: got ->
          /* Resumed or cancelled while parking: the token back, carry on. */
          atomic { release(); tokenReleases++ };
          goto carryOn
       :: else -> skip /* the waker owns the token and restarts the job */
       fi
    :: else -> skip
    fi;
#endif
    /* Parked: the worker leaves the job (run() returns). */
    release();
    goto done;
carryOn:
    work();
    release();
done:
    running--
}

active proctype Waker()
{
    bool got;
    suspended = false;
#ifndef BROKEN_WAKEUP_AFTER_LOOK
    wakeups++;
#endif
    takeToken(got);
#ifdef BROKEN_WAKEUP_AFTER_LOOK
    wakeups++;
#endif
    if
    :: got ->
       /* restart(): a worker for the job, then the token released. */
       if
       :: !canceled ->
          register();
          running++;
          run Worker()
       :: else -> skip
       fi;
       atomic { release(); tokenReleases++ }
    :: else -> skip
    fi;
    running--
}

#if CANCEL
active proctype Canceller()
{
    bool got;
    canceled = true;
    wakeups++;
    takeToken(got);
    if
    :: got -> atomic { release(); tokenReleases++ }
    :: else -> skip
    fi;
    running--
}
#endif

/* Once everyone is done: the job has ended, every token was released once,
 * and a resumed job that was not cancelled did its work. */
active proctype Check()
{
    running == 0;
    assert(ended && regs == 0 && !parked);
    assert(tokenReleases == tokens);
    assert(canceled || workDone)
}
