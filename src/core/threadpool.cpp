#include <core/threadpool>

#include <core/mutex>
#include <core/runnable>

#include "core/futex_p.h"
#include "core/spinpause_p.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include <sched.h>

// How the pool hands work to a thread
//
// Each thread has a PoolWorker: a hand-off slot `task`, a sleep word, and its
// std::thread. A thread that has nothing to do puts its worker on the idle
// list (LIFO, so the most recently active thread, whose caches are warm and
// which is most likely still spinning, is reused first) and then waits for
// its slot to fill: it spins for a while (see "How long an idle thread
// spins" below), then sleeps on its sleep word.
//
// tryStart() pops a worker from the idle list under the pool's lock, releases
// the lock, and only then fills the slot and wakes the thread if it sleeps.
// The pop under the lock is what makes the hand-off exclusive: a worker is
// popped by exactly one starter, which is the only thread that ever writes
// its slot before the worker empties it again.
//
// Sleeping without a lost wake-up (Dekker, all four accesses seq_cst):
//   worker:  sleep = Sleeping;  if (task) take it;  else futexWait(sleep, Sleeping)
//   starter: task = r;          if (exchange(sleep, Awake) == Sleeping) futexWake(sleep)
// Either the starter's exchange sees Sleeping, and then the futex either
// finds the word changed or is woken, or the worker's load of task, which
// comes after its store of Sleeping, sees r.
//
// Memory ordering of the hand-off: the starter's seq_cst store of task is a
// release and the worker's exchange of task is an acquire, so the worker sees
// everything the starter wrote before tryStart(), the runnable's state in
// particular.
//
// The pool's lock guards the idle list, the list of workers, the queue of
// start(), and the counts. It is held for a few instructions at a time, never
// while a runnable runs, a thread is woken or a thread is joined (except
// joining an already exited thread before its worker is reused).

namespace TrelmPrivate {

namespace {

// How long an idle thread spins
//
// Waking a sleeping thread costs a system call on the starter's side and a
// scheduler wake-up on the sleeper's, tens of microseconds and, on a
// virtual machine whose idle processors the host has descheduled, up to
// milliseconds. A job is as slow as its slowest wake-up, and a slow job
// makes the threads that finished early fall asleep before the next job
// comes, so one slow wake-up breeds more. Each thread therefore adapts its
// spin: it starts at MinIdleSpinNs; a sleep that ended within MaxIdleSpinNs
// (work came back soon: spinning longer would have caught it) doubles the
// spin, up to MaxIdleSpinNs; a longer sleep halves it. A pool between
// bursts of jobs thus keeps its threads awake, and an idle pool uses no
// processor time after at most MaxIdleSpinNs.
constexpr std::int64_t MinIdleSpinNs = 50'000;
constexpr std::int64_t MaxIdleSpinNs = 1'000'000;

std::int64_t monotonicNs() noexcept
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

enum SleepState : std::uint32_t { Awake = 0, Sleeping = 1 };

// Handed to a worker in place of a runnable to make its thread exit.
// Only its address is used: it is compared with, never run.
class StopToken final : public TrelmRunnable
{
public:
    void run() override {}
};

TrelmRunnable* stopToken() noexcept
{
    static StopToken token;
    return &token;
}

void runOne(TrelmRunnable* runnable) noexcept // an escaping exception terminates
{
    // Read autoDelete() before run(): when it is false, run()'s owner may
    // delete the object the moment run() is over, so it is not read again.
    const bool autoDelete = runnable->autoDelete();
    runnable->run();
    if (autoDelete)
        delete runnable;
}

} // namespace

struct PoolWorker
{
    std::atomic<TrelmRunnable*> task{nullptr};
    std::atomic<std::uint32_t> sleep{Awake};
    std::thread thread;
    bool exited = false; // guarded by the pool's lock
    // The current idle spin; used only by the worker's own thread.
    std::int64_t spinNs = MinIdleSpinNs;
};

class ThreadPoolPrivate
{
public:
    explicit ThreadPoolPrivate(int maxThreadCount) : maxThreads(maxThreadCount) {}

    int effectiveMax() const noexcept
    {
        return std::max(1, maxThreads.load(std::memory_order_relaxed));
    }

    // Pops an idle worker or creates a thread for `runnable`; false when
    // neither is possible. Called with `lock` held; returns with it
    // released when it handed the runnable to an idle worker.
    bool startLocked(TrelmRunnable* runnable, std::unique_lock<TrelmBasicMutex>& held) noexcept;
    bool startNewThreadLocked(TrelmRunnable* runnable) noexcept;
    static void handOver(PoolWorker* worker, TrelmRunnable* runnable) noexcept;
    void workerLoop(PoolWorker* worker) noexcept;
    TrelmRunnable* waitForTask(PoolWorker* worker) noexcept;
    // Marks the calling worker's thread as gone. Lock held.
    void retireLocked(PoolWorker* worker) noexcept;
    bool doneLocked() const noexcept
    {
        return active.load(std::memory_order_relaxed) == 0 && queue.empty();
    }

    TrelmBasicMutex lock;
    std::condition_variable_any doneChanged;
    std::vector<std::unique_ptr<PoolWorker>> workers; // every worker ever made, for reuse
    std::vector<PoolWorker*> idle;
    std::deque<TrelmRunnable*> queue;
    int liveThreads = 0;
    // Workers that hold a runnable or have been popped to receive one.
    // Changed under the lock, read without it by activeThreadCount().
    std::atomic<int> active{0};
    std::atomic<int> maxThreads;
    std::atomic<int> expiryMs{30'000};
};

bool ThreadPoolPrivate::startLocked(TrelmRunnable* runnable,
                                    std::unique_lock<TrelmBasicMutex>& held) noexcept
{
    if (!idle.empty()) {
        PoolWorker* worker = idle.back();
        idle.pop_back();
        active.fetch_add(1, std::memory_order_relaxed);
        held.unlock();
        handOver(worker, runnable);
        return true;
    }
    if (liveThreads < effectiveMax())
        return startNewThreadLocked(runnable);
    return false;
}

bool ThreadPoolPrivate::startNewThreadLocked(TrelmRunnable* runnable) noexcept
{
    PoolWorker* worker = nullptr;
    for (const auto& candidate : workers) {
        if (candidate->exited) {
            worker = candidate.get();
            break;
        }
    }
    try {
        if (!worker) {
            workers.push_back(std::make_unique<PoolWorker>());
            worker = workers.back().get();
        } else if (worker->thread.joinable()) {
            worker->thread.join(); // it has exited, or is returning from its loop
        }
        worker->exited = false;
        worker->sleep.store(Awake, std::memory_order_relaxed);
        worker->task.store(runnable, std::memory_order_relaxed);
        // Created under the lock: the new thread needs the lock only after
        // its first runnable, so this cannot deadlock, and no one can reuse
        // the worker before its thread handle is stored.
        worker->thread = std::thread([this, worker] { workerLoop(worker); });
    } catch (...) {
        // No memory or no thread: keep nothing, as promised.
        if (worker) {
            worker->exited = true;
            worker->task.store(nullptr, std::memory_order_relaxed);
        }
        return false;
    }
    ++liveThreads;
    active.fetch_add(1, std::memory_order_relaxed);
    return true;
}

void ThreadPoolPrivate::handOver(PoolWorker* worker, TrelmRunnable* runnable) noexcept
{
    worker->task.store(runnable, std::memory_order_seq_cst);
    if (worker->sleep.exchange(Awake, std::memory_order_seq_cst) == Sleeping)
        futexWake(&worker->sleep, 1);
}

void ThreadPoolPrivate::retireLocked(PoolWorker* worker) noexcept
{
    --liveThreads;
    worker->exited = true;
}

void ThreadPoolPrivate::workerLoop(PoolWorker* worker) noexcept
{
    TrelmRunnable* runnable = worker->task.exchange(nullptr, std::memory_order_acquire);
    for (;;) {
        if (runnable == stopToken()) {
            std::lock_guard held(lock);
            retireLocked(worker);
            return;
        }
        runOne(runnable);

        bool nowDone = false;
        {
            std::lock_guard held(lock);
            if (!queue.empty()) {
                runnable = queue.front();
                queue.pop_front();
                continue;
            }
            active.fetch_sub(1, std::memory_order_relaxed);
            nowDone = doneLocked();
            if (liveThreads > effectiveMax()) {
                // The limit was lowered: this thread is surplus.
                retireLocked(worker);
                if (nowDone)
                    doneChanged.notify_all();
                return;
            }
            idle.push_back(worker);
        }
        if (nowDone)
            doneChanged.notify_all();

        runnable = waitForTask(worker);
        if (!runnable)
            return; // expired, already retired
    }
}

TrelmRunnable* ThreadPoolPrivate::waitForTask(PoolWorker* worker) noexcept
{
    TrelmRunnable* runnable = nullptr;
    auto take = [&]() noexcept {
        if (!worker->task.load(std::memory_order_relaxed))
            return false;
        runnable = worker->task.exchange(nullptr, std::memory_order_acquire);
        return true;
    };
    if (spinUntil(take, worker->spinNs))
        return runnable;

    const std::int64_t asleepSince = monotonicNs();
    auto adaptSpin = [&]() noexcept {
        if (monotonicNs() - asleepSince < MaxIdleSpinNs)
            worker->spinNs = std::min(2 * worker->spinNs, MaxIdleSpinNs);
        else
            worker->spinNs = std::max(worker->spinNs / 2, MinIdleSpinNs);
    };
    for (;;) {
        worker->sleep.store(Sleeping, std::memory_order_seq_cst);
        if (worker->task.load(std::memory_order_seq_cst)) {
            worker->sleep.store(Awake, std::memory_order_relaxed);
            take();
            adaptSpin();
            return runnable;
        }
        const int expiry = expiryMs.load(std::memory_order_relaxed);
        const bool woken =
            futexWait(&worker->sleep, Sleeping, expiry < 0 ? -1 : std::int64_t{expiry} * 1'000'000);
        worker->sleep.store(Awake, std::memory_order_relaxed);
        if (take()) {
            adaptSpin();
            return runnable;
        }
        if (woken)
            continue; // spurious, or a signal

        // Idle for the whole expiry time: leave, unless a starter has just
        // popped this worker, in which case its runnable is on the way.
        std::lock_guard held(lock);
        const auto it = std::find(idle.begin(), idle.end(), worker);
        if (it != idle.end()) {
            idle.erase(it);
            retireLocked(worker);
            return nullptr;
        }
    }
}

} // namespace TrelmPrivate

using TrelmPrivate::ThreadPoolPrivate;

TrelmThreadPool::TrelmThreadPool(int maxThreadCount)
    : d(std::make_unique<ThreadPoolPrivate>(maxThreadCount))
{
}

TrelmThreadPool::~TrelmThreadPool()
{
    waitForDone();
    std::vector<TrelmPrivate::PoolWorker*> sleepers;
    {
        std::lock_guard held(d->lock);
        sleepers.swap(d->idle);
    }
    for (auto* worker : sleepers)
        ThreadPoolPrivate::handOver(worker, TrelmPrivate::stopToken());
    for (const auto& worker : d->workers) {
        if (worker->thread.joinable())
            worker->thread.join();
    }
}

int TrelmThreadPool::idealThreadCount() noexcept
{
    // The processors this process may run on, which a container or taskset
    // may have cut below the machine's count.
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) == 0) {
        const int count = CPU_COUNT(&set);
        if (count > 0)
            return count;
    }
    return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

int TrelmThreadPool::maxThreadCount() const noexcept
{
    return d->maxThreads.load(std::memory_order_relaxed);
}

void TrelmThreadPool::setMaxThreadCount(int maxThreadCount) noexcept
{
    std::vector<TrelmPrivate::PoolWorker*> surplus;
    {
        std::unique_lock held(d->lock);
        d->maxThreads.store(maxThreadCount, std::memory_order_relaxed);
        // A higher limit: start threads for whatever waits in the queue.
        while (!d->queue.empty() && d->liveThreads < d->effectiveMax()) {
            if (!d->startNewThreadLocked(d->queue.front()))
                break;
            d->queue.pop_front();
        }
        // A lower one: idle threads beyond it leave now; busy ones when they
        // finish.
        while (!d->idle.empty()
               && d->liveThreads - static_cast<int>(surplus.size()) > d->effectiveMax()) {
            surplus.push_back(d->idle.back());
            d->idle.pop_back();
        }
    }
    for (auto* worker : surplus)
        ThreadPoolPrivate::handOver(worker, TrelmPrivate::stopToken());
}

int TrelmThreadPool::activeThreadCount() const noexcept
{
    return d->active.load(std::memory_order_relaxed);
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
    if (!runnable)
        return false;
    std::unique_lock held(d->lock);
    return d->startLocked(runnable, held);
}

void TrelmThreadPool::start(TrelmRunnable* runnable)
{
    if (!runnable)
        return;
    std::unique_lock held(d->lock);
    if (d->startLocked(runnable, held))
        return;
    // Every thread is busy (or none could be made): the next thread to
    // finish takes it.
    d->queue.push_back(runnable);
}

bool TrelmThreadPool::waitForDone(int msecs)
{
    std::unique_lock held(d->lock);
    auto done = [this] { return d->doneLocked(); };
    if (msecs < 0) {
        d->doneChanged.wait(held, done);
        return true;
    }
    return d->doneChanged.wait_for(held, std::chrono::milliseconds(msecs), done);
}
