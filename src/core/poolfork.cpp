// fork(), and the process's count of work outside the pools.
//
// fork()
//
// Only the thread that calls fork() goes on in the child; the pools' threads
// stay in the parent. So the child's copy of every pool is made to have no
// threads: its worker places are all free and their thread handles forgotten
// (never joined, never detached: they name threads of the parent), its idle
// bitmaps are cleared, and its counts of threads at work, queued work and
// waiters start again from what the forking thread itself contributes. What
// was queued at the fork is dropped in the child: it belongs to the parent,
// which runs it. A start in the child creates threads as in a new pool.
//
// The fork handlers keep the child from inheriting a lock that a vanished
// thread holds: before the fork, the forking thread takes the default pool's
// lock, the lock of the list of live pools and the lock of every live pool,
// in that order (the order in which the pools take them: globalInstance()
// creates a pool under the default pool's lock, and no pool takes the list's
// lock under its own); after it, both processes release them, the child once
// it has reset the pools. The pool's waiters sleep on a futex word that
// keeps no count of them (LockedSignal), so that nothing else of a pool
// refers to a thread of the parent. A pool that is being destroyed in
// another thread at the fork is in the child as the parent left it, and
// must not be used there.
//
// The thread that forks may itself be a pool thread (fork() inside a
// runnable): its place stays taken in the child, which then has that one
// thread, running its runnable.
#include "core/threadpoolprivate_p.h"

#include <algorithm>
#include <mutex>

#include <pthread.h>

namespace TrelmPrivate {

namespace {

constinit TrelmBasicMutex liveLock;
constinit ThreadPoolPrivate* livePools = nullptr; // guarded by liveLock
constinit bool forkHandlersInstalled = false;     // guarded by liveLock

// See TrelmThreadPool::outsideWorkBegins(). Relaxed: a load estimate that
// recruiters read, never a guard of memory.
constinit std::atomic<int> outsideWorkerCount{0};
// This thread's share of it (begins minus ends on this thread), so that a
// child of fork() can start from what its one thread contributes.
constinit thread_local int outsideWorkOfThisThread = 0;

void lockAllForFork() noexcept
{
    defaultPoolLockForFork(true);
    liveLock.lock();
    for (ThreadPoolPrivate* pool = livePools; pool; pool = pool->liveNext)
        pool->lock.lock();
}

void unlockAllAfterFork() noexcept
{
    for (ThreadPoolPrivate* pool = livePools; pool; pool = pool->liveNext)
        pool->lock.unlock();
    liveLock.unlock();
    defaultPoolLockForFork(false);
}

void resetAllInChild() noexcept
{
    for (ThreadPoolPrivate* pool = livePools; pool; pool = pool->liveNext)
        pool->forgetThreadsInChild();
    outsideWorkerCount.store(std::max(0, outsideWorkOfThisThread), std::memory_order_relaxed);
    unlockAllAfterFork();
}

} // namespace

ThreadPoolPrivate::ThreadPoolPrivate(int maxThreadCount) : maxThreads(maxThreadCount)
{
    std::lock_guard held(liveLock);
    if (!forkHandlersInstalled) {
        // Handlers of a library unloaded with dlclose() are removed with it.
        // On failure (no memory) forks are simply not handled.
        forkHandlersInstalled =
            pthread_atfork(lockAllForFork, unlockAllAfterFork, resetAllInChild) == 0;
    }
    liveNext = livePools;
    if (livePools)
        livePools->livePrevious = this;
    livePools = this;
}

ThreadPoolPrivate::~ThreadPoolPrivate()
{
    std::lock_guard held(liveLock);
    if (livePrevious)
        livePrevious->liveNext = liveNext;
    else
        livePools = liveNext;
    if (liveNext)
        liveNext->livePrevious = livePrevious;
}

void ThreadPoolPrivate::forgetThreadsInChild() noexcept
{
    PoolWorker* const self = currentPool == this ? currentWorker : nullptr;
    slots.forgetThreadsInChild(self);
    queue.clear();
    queuedCount.store(0, std::memory_order_relaxed);
    liveThreads.store(self ? 1 : 0, std::memory_order_relaxed);
    active.store(self ? 1 : 0, std::memory_order_relaxed);
    doneWaiters.store(0, std::memory_order_relaxed);
    poolWaiters.store(0, std::memory_order_relaxed);
    spin.forgetSpinnersInChild();
    board.forgetInChild();
}

void outsideWorkChanges(int by) noexcept
{
    outsideWorkOfThisThread += by;
    outsideWorkerCount.fetch_add(by, std::memory_order_relaxed);
}

int outsideWorkCount() noexcept
{
    return outsideWorkerCount.load(std::memory_order_relaxed);
}

} // namespace TrelmPrivate
