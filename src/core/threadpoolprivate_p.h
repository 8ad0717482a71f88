// Internal: the state of a TrelmThreadPool, and where each part of it lives.
//
// The pool's rooms, one file each:
//   workerslots_p.h, .cpp  worker places and idle bitmaps (W1 to W5)
//   handoff_p.h            handing a runnable to a claimed worker (inline)
//   openwork_p.h, .cpp     work that idle threads join of their own accord
//   idlespin_p.h, .cpp     how long an idle thread spins, and the machine's
//                          load it reads
//   workerloop.cpp         a pool thread's life; its exits decided in one place
//   poolstart.cpp          tryStart(), thread creation, withdraw(), the limit
//   poolqueue.cpp          the queue of start() (L1, L2)
//   waitfordone.cpp        waitForDone(), on pool threads too
//   poolstop.cpp           stopping the pool, and its dependents
//   poolfork.cpp           fork(), and the count of work outside the pools
//   defaultpool.cpp        globalInstance()'s pool, at exit and at unload
//   threadpool.cpp         the members of TrelmThreadPool, which forward here
//
// The lock guards the queue of start(), the list of free worker places and
// thread creation and retirement. It is never held while a runnable runs or
// a thread is woken, and the fast paths (tryStart() on an idle thread, a
// thread going idle, withdraw() without a queue) never take it.
#ifndef TRELM_CORE_THREADPOOLPRIVATE_P_H
#define TRELM_CORE_THREADPOOLPRIVATE_P_H

#include <core/mutex>
#include <core/runnable>
#include <core/threadpool>

#include "core/idlespin_p.h"
#include "core/lockedsignal_p.h"
#include "core/onleave_p.h"
#include "core/openwork_p.h"
#include "core/workerslots_p.h"

#include <algorithm>
#include <atomic>
#include <deque>
#include <exception>
#include <system_error>

namespace TrelmPrivate {

class ThreadPoolPrivate;

// The pool whose worker the calling thread is, and that worker; null on
// every other thread. Set once by the worker loop, for the thread's whole
// life. Trivially destructible on purpose: a thread_local with a destructor
// keeps the library loaded after dlclose() until every thread that touched
// it has exited, and runs the library's code as each of them exits.
extern constinit thread_local const ThreadPoolPrivate* currentPool;
extern constinit thread_local PoolWorker* currentWorker;

// OnLeave (core/onleave_p.h): in runOne(), on a pool thread, the only
// unwinding is the thread's end inside a runnable: no other exception is
// caught there, so none unwinds anything before std::terminate.

// Runs a runnable once and deletes it when it was autoDelete() before.
//
// The thread's end inside run() (pthread_exit(), or pthread_cancel() acted
// upon at a cancellation point) is glibc's forced unwind: it passes, with the
// runnable finished and deleted as after a return, so that only the thread
// ends, as in serial code; swallowing it aborts the process. No exception is
// caught here: on a pool thread nothing above catches an ordinary one
// either, so std::terminate runs at the throw, stack intact. Where a caller
// of the library's own could catch it, runOneOrTerminate() is used instead.
inline void runOne(TrelmRunnable* runnable)
{
    // Read autoDelete() before run(): when it is false, run()'s owner may
    // delete the object the moment run() is over, so it is not read again.
    const bool autoDelete = runnable->autoDelete();
    // Deletes after a return and after the thread's end alike.
    const OnLeave finish([runnable, autoDelete]() noexcept {
        if (autoDelete)
            delete runnable;
    });
    runnable->run();
}

// runOne() where the runnable runs under a caller's own frames (start() on
// the calling thread, the shutdown, waitForDone() inside a runnable): an
// escaping exception still ends the program, rather than surface from a
// call that never promised it; the thread's end still passes.
inline void runOneOrTerminate(TrelmRunnable* runnable)
{
    // Unwinding past here with one more exception in flight: an ordinary
    // exception on its way to a caller's handler. The forced unwind is no
    // C++ exception, and leaves the count as it was. (No catch and rethrow:
    // a rethrow of the forced unwind from a cancellation point trips
    // AddressSanitizer on the stack it left behind.)
    const int inFlight = std::uncaught_exceptions();
    OnLeave terminateOnException([inFlight]() noexcept {
        if (std::uncaught_exceptions() > inFlight)
            std::terminate();
    });
    runOne(runnable);
    terminateOnException.dismiss();
}

// Handed to a worker in place of a runnable to make its thread exit.
// Only its address is used: it is compared with, never run. Each pool has its
// own rather than sharing a function's static one: the default pool is
// destroyed during static destruction, and a static token made after the
// library was loaded would be destroyed before it.
class StopToken final : public TrelmRunnable
{
public:
    void run() override {}
};

// Why a pool thread leaves (see ThreadPoolPrivate::exitDue()).
enum class WorkerExit {
    Stay,     // it does not
    Told,     // it took a StopToken: counted out by whoever handed it
    Surplus,  // above a lowered limit: counted out by takeSurplusPlace()
    Stopping, // the pool stops: counted out as it retires
    Expired,  // idle for expiryTimeout(): retired by expire() already
};

// When a pool thread asks whether to leave.
enum class WorkerMoment {
    Took, // it has taken a runnable from its slot (null: its wait expired)
    Ran,  // it has run a runnable, and still owns its claim
    Idle, // it has just made itself idle
};

class ThreadPoolPrivate
{
public:
    explicit ThreadPoolPrivate(int maxThreadCount);
    ~ThreadPoolPrivate();
    ThreadPoolPrivate(const ThreadPoolPrivate&) = delete;
    ThreadPoolPrivate& operator=(const ThreadPoolPrivate&) = delete;

    int effectiveMax() const noexcept
    {
        return std::max(1, maxThreads.load(std::memory_order_relaxed));
    }

    // poolstart.cpp
    bool tryStart(TrelmRunnable* runnable) noexcept;
    // Creates a thread for `runnable`; false, keeping nothing, when the limit
    // is reached, the pool stops, or the thread cannot be made (why is in
    // creationError).
    bool startNewThreadLocked(TrelmRunnable* runnable) noexcept;
    int withdraw(TrelmRunnable* runnable) noexcept;
    void setMaxThreads(int maxThreadCount) noexcept;
    // Lowers liveThreads by one if it is above the limit; true when it did.
    bool takeSurplusPlace() noexcept;

    // poolqueue.cpp
    void start(TrelmRunnable* runnable);
    // Runs queued runnables on idle workers while there are both.
    void drainQueue() noexcept;
    // The queue's head, taken out; the queue must not be empty. Under the
    // lock.
    TrelmRunnable* popQueueLocked() noexcept;
    // The queue's head for a worker that has just run a runnable, or null.
    TrelmRunnable* nextQueued() noexcept;
    // Takes every queued start of `runnable` out; returns how many.
    int withdrawQueued(TrelmRunnable* runnable) noexcept;

    // workerloop.cpp
    // Not noexcept: the thread's end inside a runnable unwinds through it
    // (see runOne()), after endedInRun() has put the pool right.
    void workerLoop(PoolWorker* worker);
    WorkerExit exitDue(PoolWorker* worker, WorkerMoment moment, TrelmRunnable* taken) noexcept;
    void leave(PoolWorker* worker, WorkerExit why) noexcept;
    // Waits until the slot holds a runnable and takes it. Returns null when
    // the thread has expired and retired.
    TrelmRunnable* waitForTask(PoolWorker* worker) noexcept;
    TrelmRunnable* sleepForTask(PoolWorker* worker, std::int64_t wakeAt, bool& due) noexcept;
    // The idle worker, still spinning, joins published work (see
    // openwork_p.h): the runnable to run, now owning its claim and counted
    // at work; null, idle as before, when there was none to join.
    TrelmRunnable* joinOpenWork(PoolWorker* worker) noexcept;
    // The calling worker's thread ends inside the runnable it was running,
    // which runOne() has finished: the worker leaves as if expired, and the
    // runnable no longer counts as at work.
    void endedInRun(PoolWorker* worker) noexcept;
    // The calling worker, owning its claim, leaves for good.
    void retire(PoolWorker* worker, bool countedOut) noexcept;
    // The calling worker, owning its claim after its expiry time, leaves,
    // unless the queue holds work: then it returns the queue's head, to run.
    TrelmRunnable* expire(PoolWorker* worker) noexcept;

    // waitfordone.cpp
    // waitForDone(); the caller may be one of this pool's threads.
    bool waitForDone(int msecs);
    // waitForDone() on one of this pool's threads.
    bool waitForOthers(int msecs);
    // One fewer runnable running; wakes waitForDone() at zero.
    void noteInactive() noexcept;
    bool doneLocked() const noexcept
    {
        return active.load(std::memory_order_seq_cst) == 0 && queue.empty();
    }
    // What the pool threads that wait in waitForDone() wait for: every
    // thread at work is one of them.
    bool othersDoneLocked() const noexcept
    {
        return active.load(std::memory_order_seq_cst) == poolWaiters.load(std::memory_order_seq_cst)
               && queue.empty();
    }

    // poolstop.cpp
    // The pool refuses tryStart() from now on (see "Stopping").
    void close() noexcept;
    // Closes the pool, tells the dependents, waits for the work, stops and
    // joins the threads and runs what is left in the queue on the calling
    // thread; afterwards the pool is stopped. Must not run on a pool thread.
    void shutDown();
    void attach(TrelmPoolDependent* dependent) noexcept;
    void detach(TrelmPoolDependent* dependent) noexcept;
    // Detaches the dependent at the head of the list and calls its
    // poolDestroying().
    void tellDependentLocked(TrelmPoolDependent* dependent) noexcept;

    // poolfork.cpp
    // In the child of fork(): the pool's threads stayed in the parent, except
    // the calling one when it is the pool's own. See "fork()".
    void forgetThreadsInChild() noexcept;

    TrelmBasicMutex lock;
    // Dependents to tell when the pool goes (a list through their own
    // links), and whether that has happened; both guarded by `lock`.
    TrelmPoolDependent* dependents = nullptr;
    bool dependentsTold = false;
    LockedSignal doneChanged;
    std::deque<TrelmRunnable*> queue;
    std::error_code creationError; // of the last failed creation; guarded by lock

    WorkerSlots slots;
    OpenWorkBoard board;
    std::atomic<int> liveThreads{0};
    // Workers that hold a runnable or have been claimed to receive one.
    std::atomic<int> active{0};
    std::atomic<int> queuedCount{0};
    std::atomic<int> doneWaiters{0};
    // Pool threads waiting in waitForDone(), at most one per thread; changed
    // under the lock.
    std::atomic<int> poolWaiters{0};
    // Set under the lock once the threads are told to stop: no thread is
    // created, and nothing queued, from then on.
    std::atomic<bool> stopping{false};
    IdleSpin spin{TrelmThreadPool::idealThreadCount()};
    std::atomic<int> maxThreads;
    std::atomic<int> expiryMs{30'000};
    // Set when the shutdown begins: tryStart() refuses from then on. Relaxed
    // wherever it is read: a start that misses it is one made just before the
    // shutdown, which the shutdown waits for like any other.
    std::atomic<bool> closed{false};
    StopToken stopToken;
    // Links of the list of live pools; guarded by its lock (see "fork()").
    ThreadPoolPrivate* livePrevious = nullptr;
    ThreadPoolPrivate* liveNext = nullptr;
};

// defaultpool.cpp: the default pool, made by `make` on the first call (see
// TrelmThreadPool::globalInstance()).
struct MadePool
{
    TrelmThreadPool* pool;
    ThreadPoolPrivate* d;
};
TrelmThreadPool* defaultPool(MadePool (*make)() noexcept) noexcept;
// Takes (true) or releases (false) the default pool's lock, for the fork
// handlers.
void defaultPoolLockForFork(bool take) noexcept;

// poolfork.cpp: the count of TrelmThreadPool::outsideWorkBegins().
void outsideWorkChanges(int by) noexcept;
int outsideWorkCount() noexcept;

} // namespace TrelmPrivate

#endif // TRELM_CORE_THREADPOOLPRIVATE_P_H
