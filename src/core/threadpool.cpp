// The members of TrelmThreadPool. Each forwards to the part of the pool that
// does the work; threadpoolprivate_p.h lists where each part lives.
#include <core/threadpool>

#include "core/cpuquota_p.h"
#include "core/threadpoolprivate_p.h"

#include <algorithm>
#include <memory>
#include <thread>

#include <sched.h>

using TrelmPrivate::ThreadPoolPrivate;

TrelmThreadPool::TrelmThreadPool(int maxThreadCount)
    : d(std::make_unique<ThreadPoolPrivate>(maxThreadCount))
{
}

TrelmThreadPool::~TrelmThreadPool()
{
    d->shutDown();
}

int TrelmThreadPool::idealThreadCount() noexcept
{
    // The processors this process may run on, which a container or taskset
    // may have cut below the machine's count.
    int count = 0;
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) == 0)
        count = CPU_COUNT(&set);
    if (count <= 0)
        count = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    // A CPU quota of the process's cgroup (a container's CPU limit) lets it
    // run on all of them, but only for so much time per period: more threads
    // than the quota's processors would only be throttled.
    const int quota = TrelmPrivate::processCpuLimit();
    return quota > 0 ? std::min(count, quota) : count;
}

void TrelmThreadPool::outsideWorkBegins() noexcept
{
    TrelmPrivate::outsideWorkChanges(1);
}

void TrelmThreadPool::outsideWorkEnds() noexcept
{
    TrelmPrivate::outsideWorkChanges(-1);
}

int TrelmThreadPool::outsideWorkers() noexcept
{
    return TrelmPrivate::outsideWorkCount();
}

TrelmThreadPool* TrelmThreadPool::globalInstance() noexcept
{
    return TrelmPrivate::defaultPool([]() noexcept -> TrelmPrivate::MadePool {
        try {
            auto* pool = new TrelmThreadPool;
            return {pool, pool->d.get()};
        } catch (...) {
            return {nullptr, nullptr}; // std::bad_alloc, the only exception it throws
        }
    });
}

int TrelmThreadPool::maxThreadCount() const noexcept
{
    return d->maxThreads.load(std::memory_order_relaxed);
}

void TrelmThreadPool::setMaxThreadCount(int maxThreadCount) noexcept
{
    d->setMaxThreads(maxThreadCount);
}

int TrelmThreadPool::activeThreadCount() const noexcept
{
    return d->active.load(std::memory_order_relaxed);
}

int TrelmThreadPool::idleThreadCount() const noexcept
{
    return d->slots.countIdle(false);
}

int TrelmThreadPool::awakeIdleThreadCount() const noexcept
{
    return d->slots.countIdle(true);
}

int TrelmThreadPool::expiryTimeout() const noexcept
{
    return d->expiryMs.load(std::memory_order_relaxed);
}

void TrelmThreadPool::setExpiryTimeout(int msecs) noexcept
{
    d->expiryMs.store(msecs, std::memory_order_relaxed);
}

bool TrelmThreadPool::tryStart(TrelmRunnable* runnable) noexcept
{
    return runnable && d->tryStart(runnable);
}

void TrelmThreadPool::start(TrelmRunnable* runnable)
{
    if (runnable)
        d->start(runnable);
}

int TrelmThreadPool::withdraw(TrelmRunnable* runnable) noexcept
{
    return runnable ? d->withdraw(runnable) : 0;
}

bool TrelmThreadPool::waitForDone(int msecs)
{
    return d->waitForDone(msecs);
}

int TrelmThreadPool::publish(TrelmOpenWork* work) noexcept
{
    // Relaxed, as in tryStart(): a publication that misses the shutdown's
    // flag is one made just before it, whose joiners the shutdown waits for.
    if (!work || d->closed.load(std::memory_order_relaxed))
        return -1;
    return d->board.publish(work);
}

void TrelmThreadPool::unpublish(int number, TrelmOpenWork* work) noexcept
{
    if (work)
        d->board.unpublish(number, work);
}

TrelmPoolDependent::~TrelmPoolDependent() = default;

void TrelmThreadPool::attach(TrelmPoolDependent* dependent) noexcept
{
    if (dependent)
        d->attach(dependent);
}

void TrelmThreadPool::detach(TrelmPoolDependent* dependent) noexcept
{
    if (dependent)
        d->detach(dependent);
}
