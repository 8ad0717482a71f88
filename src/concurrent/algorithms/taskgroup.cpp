#include "concurrent/algorithms/taskgroup_p.h"

#include <concurrent/algorithms>

#include "core/spinpause_p.h"

#include <algorithm>
#include <memory>
#include <new>
#include <stdexcept>
#include <utility>

#include <cxxabi.h>

// The group's protocol
//
// m_state holds "busy" (bits 0 to 47) and "sleepers" (bits 48 to 63); see
// the header's invariants I1 to I3.
//
//   run() inside a task    busy + 1, push, maybe ask the pool for a worker,
//                          then wake sleepers if it sees any (best effort:
//                          the pusher runs what it pushed anyway)
//   run() from outside     busy + 2, push, maybe ask for a worker, then
//                          busy - 1, clearing sleepers (and waking them) so
//                          that a waiter takes the task
//   a task ends            run it (or skip it), delete it, busy - 1 (held
//                          back by the thread's drain loop until the loop
//                          ends, or handed to a task the thread spawns)
//   a worker is asked for  busy + 1 before the pool is given it; busy - 1
//                          when the pool refuses, when the worker leaves, or
//                          when the waiter takes it back unstarted
//   busy - 1 to 0          clears sleepers in the same compare-and-swap and
//                          releases m_wakeup once per sleeper it cleared
//   a waiter goes to sleep sleepers + 1 in one compare-and-swap that sees
//                          busy > 0, then acquires m_wakeup
//
// Why no wake-up is lost: the step that takes busy to 0 and the waiter's
// step into sleepers are compare-and-swaps on the same word, so one of them
// sees the other. Either the waiter registered first, and the last step
// clears it and releases the semaphore; or the last step came first, and
// the waiter sees busy 0 and does not sleep.
//
// Why a waiter that sleeps while tasks are stored is not a deadlock: a task
// pushed from inside a task sits on a stack of the thread that runs it,
// which drains the stacks before it goes (a worker) or before it waits (a
// waiter), so it is run by its pusher if by nobody else; a task pushed from
// outside clears the sleepers and wakes them, and the waiter then finds it.
//
// Memory ordering: every decrement of busy is a release, and the waiter's
// loads of m_state that can see busy 0 are acquires. Since the decrements
// are read-modify-writes, each heads a release sequence that the later ones
// continue, so the waiter that reads busy 0 synchronises with every task's
// end: their writes, m_exception included, are visible when wait() returns.
// The increments can be relaxed: a task's end is ordered after its
// increment by the lane's mutex, through which the task was taken, and a
// worker's departure after its registration by the pool's hand-over.

namespace TrelmConcurrent {

using namespace TaskGroupPrivate;

namespace {

// What wait() throws when a task's thread ended inside the task: the task
// did not finish, and the group's other tasks are skipped as after an
// exception.
std::exception_ptr endedThreadFailure() noexcept
{
    try {
        return std::make_exception_ptr(std::runtime_error(
            "a thread of the task group ended inside a task (pthread_exit or pthread_cancel)"));
    } catch (...) {
        return std::make_exception_ptr(std::bad_alloc());
    }
}

// About how long a waiter spins before it sleeps: long enough that waiting
// for a task of a few microseconds costs no sleep and wake-up, short enough
// that a waiter for a long task gives its processor back soon.
constexpr std::int64_t WaiterSpinNs = 200'000;
// The most spins between two searches of a waiter's descendants.
constexpr int MaxSearchInterval = 4096;

} // namespace

namespace TaskGroupDetail {

Task::~Task() = default;

Worker::Worker(TaskGroup& group) noexcept : m_group(group)
{
    setAutoDelete(false);
}

} // namespace TaskGroupDetail

TaskGroup::~TaskGroup() noexcept(false)
{
    bool waited = false;
    // Also when this thread ends in a task run below: the group must be
    // taken apart before its memory goes. execute() has failed the group by
    // then, so the second wait only skips the tasks left and waits for those
    // running elsewhere.
    const OnLeave dismantle([this, &waited]() noexcept {
        if (!waited)
            waitAll();
        if (m_rootSlot >= 0)
            leaveRootSlot(m_rootSlot);
        unlinkFromParent();
        // No thread finds this group through its parent any more; wait for
        // those that did to leave it.
        awaitNoVisitors(m_visitors, std::memory_order_acquire);
        delete m_laneSet.load(std::memory_order_acquire);
    });
    waitAll();
    waited = true;
}

void TaskGroup::submit(Task* task)
{
    std::unique_ptr<Task> owned(task);
    if (m_canceled.load(std::memory_order_relaxed))
        return;
    Frame* frame = t_frame;
    const bool inside = frame && frame->group == this;
    // A thread outside the group holds a unit of its own until it is done
    // with the group, so that the group cannot finish under it (I1).
    std::uint64_t units = inside ? 1 : 2;
    if (inside && *frame->debt > 0) {
        // The unit of a task this thread has finished passes to the new
        // one: busy stays as it is, and above 0.
        --*frame->debt;
        units = 0;
    } else {
        m_state.fetch_add(units, std::memory_order_relaxed);
    }
    Lane* lane = inside ? frame->lane : &m_home;
    std::size_t waiting = 0;
    try {
        waiting = push(*lane, task);
    } catch (...) {
        if (units)
            release(units, false);
        else
            ++*frame->debt;
        throw;
    }
    static_cast<void>(owned.release());
    recruit(waiting);
    if (inside) {
        // The running task holds busy above 0: the group stays alive.
        if (m_state.load(std::memory_order_relaxed) >= SleeperUnit)
            wakeSleepers();
    } else {
        release(1, true);
    }
}

void TaskGroup::recruit(std::size_t waiting) noexcept
{
    if (!m_pool)
        return;
    // Another worker whenever a task waits and the pool has a thread to
    // spare: a thread that finds the task gone costs the pool a few
    // microseconds, a task left waiting costs its whole length.
    const int workers = m_workers.load(std::memory_order_relaxed);
    if (waiting == 0)
        return;
    // An idle thread, or room for a new one: a start that will be refused
    // costs more than the check.
    const int limit = m_pool->maxThreadCount();
    if (workers >= limit)
        return;
    if (m_pool->idleThreadCount() <= 0 && m_pool->activeThreadCount() >= limit)
        return;
    m_workers.fetch_add(1, std::memory_order_relaxed);
    m_state.fetch_add(1, std::memory_order_relaxed);
    if (!m_pool->tryStart(&m_worker)) {
        m_workers.fetch_sub(1, std::memory_order_relaxed);
        // The caller holds a unit: busy stays above 0, nobody to wake.
        m_state.fetch_sub(1, std::memory_order_relaxed);
    }
}

// The catch boundary of every task. The types it catches, in order: the
// forced unwinding of a thread that ends inside the task, which must go on
// to end the thread (caught for good, it aborts the process), so the group
// records that failure and lets it pass; anything else, which fails the
// group. Either way the task is deleted and counted as finished, so that
// the group's counts stay right.
// No null check of the forced unwind's handler: it is a foreign exception
// with no object to bind the reference to, which UndefinedBehaviorSanitizer
// flags although the C++ runtime documents this as the way to catch it.
__attribute__((no_sanitize("null"))) void TaskGroup::execute(Task* task, Lane* lane,
                                                             std::uint64_t& debt)
{
    Frame frame{this, lane, &debt, t_frame, 0};
    t_frame = &frame;
    // After a return and after the thread's end alike.
    const OnLeave finish([this, task, &frame, &debt]() noexcept {
        t_frame = frame.outer;
        if (frame.children != 0) {
            // Groups made by the task outlive it: unlink them now, while
            // this group is sure to live.
            std::lock_guard lock(linkLock(this));
            auto& children = m_children;
            for (auto it = children.begin(); it != children.end();) {
                if ((*it)->m_parentFrame == &frame) {
                    (*it)->m_parent.store(nullptr, std::memory_order_relaxed);
                    it = children.erase(it);
                    m_childCount.fetch_sub(1, std::memory_order_relaxed);
                } else {
                    ++it;
                }
            }
        }
        // The callable goes before the task counts as finished: what it
        // captured may die as soon as wait() returns.
        delete task;
        ++debt;
    });
    if (!m_canceled.load(std::memory_order_relaxed)) {
        // Algorithms the task calls with no pool run on the group's.
        const ParallelDetail::CurrentPoolScope poolScope(m_pool);
        try {
            task->execute();
        } catch (abi::__forced_unwind&) {
            fail(endedThreadFailure());
            throw;
        } catch (...) {
            fail(std::current_exception());
        }
    }
}

std::uint64_t TaskGroup::drain(Lane* own)
{
    // Finished tasks are counted here and released in one step when the
    // loop ends, or passed to the tasks spawned meanwhile (see submit()):
    // in a tree of tasks, most tasks then cost no update of m_state at all.
    // Holding them back only delays the end of the group, which cannot come
    // before this loop has ended anyway.
    std::uint64_t debt = 0;
    // The thread ends in a task: what it holds back is released at once.
    // The caller, a worker or a waiter, still holds a unit of its own.
    OnLeave ended([this, &debt]() noexcept { release(debt, false); });
    while (Task* task = take(own))
        execute(task, own, debt);
    ended.dismiss();
    return debt;
}

void TaskGroup::release(std::uint64_t units, bool wake) noexcept
{
    std::uint64_t old = m_state.load(std::memory_order_relaxed);
    for (;;) {
        std::uint64_t next = old - units;
        const bool clear = old >= SleeperUnit && (wake || (next & BusyMask) == 0);
        if (clear)
            next &= BusyMask;
        if (m_state.compare_exchange_weak(old, next, std::memory_order_release,
                                          std::memory_order_relaxed)) {
            // I2. When busy is 0 now, the waiters may return and destroy the
            // group as soon as they have their permits: release() touches the
            // semaphore's word once and then only its address.
            if (clear)
                m_wakeup.release(int(old >> 48));
            return;
        }
        TrelmPrivate::spinPause();
    }
}

void TaskGroup::wakeSleepers() noexcept
{
    std::uint64_t old = m_state.load(std::memory_order_relaxed);
    while (old >= SleeperUnit) {
        if (m_state.compare_exchange_weak(old, old & BusyMask, std::memory_order_relaxed,
                                          std::memory_order_relaxed)) {
            m_wakeup.release(int(old >> 48)); // I2
            return;
        }
        TrelmPrivate::spinPause();
    }
}

bool TaskGroup::waitForOthers()
{
    const auto done = [this]() noexcept {
        return (m_state.load(std::memory_order_acquire) & BusyMask) == 0;
    };
    // While the own tasks run elsewhere, run those of the groups they made
    // (not noexcept: this thread may end in one of them).
    bool helped = false;
    // The searches of the descendants grow apart, 16 spins at first and
    // twice as many after each one that found nothing: a search takes locks
    // and reads the stacks of every descendant, and many waiters searching
    // at once slow down the threads at work, in a deep recursion most of
    // all. A waiter that found a task starts again at 16 once it has run
    // it.
    int round = 0;
    int nextSearch = 16;
    int interval = 16;
    const bool ready = TrelmPrivate::spinUntil(
        [&]() {
            if (done() || hasTask())
                return true;
            if (++round >= nextSearch && m_childCount.load(std::memory_order_relaxed) != 0) {
                helped = helpDescendants(HelpDepth);
                interval = std::min(interval * 2, MaxSearchInterval);
                nextSearch = round + interval;
            }
            return helped;
        },
        WaiterSpinNs);
    if (ready)
        return done();
    std::uint64_t old = m_state.load(std::memory_order_acquire);
    do {
        if ((old & BusyMask) == 0)
            return true;
    } while (!m_state.compare_exchange_weak(old, old + SleeperUnit, std::memory_order_acquire,
                                            std::memory_order_acquire));
    // I3: registered while busy was above 0; whoever clears the sleepers
    // releases a permit for this thread.
    m_wakeup.acquire();
    return done();
}

void TaskGroup::fail(std::exception_ptr exception) noexcept
{
    if (!m_failed.exchange(true, std::memory_order_acq_rel))
        m_exception = std::move(exception);
    m_canceled.store(true, std::memory_order_relaxed);
}

void TaskGroup::waitAll()
{
    while (true) {
        if (const std::uint64_t debt = drain(&m_home))
            release(debt, false);
        // Workers that a pool thread was handed but has not begun (it may
        // still be waking up, or wait for a processor) would only find the
        // stacks empty: take them back rather than wait for them.
        if (m_pool && m_workers.load(std::memory_order_relaxed) > 0) {
            if (const int withdrawn = m_pool->withdraw(&m_worker); withdrawn > 0) {
                m_workers.fetch_sub(withdrawn, std::memory_order_relaxed);
                release(std::uint64_t(withdrawn), false);
            }
        }
        if (waitForOthers())
            return;
    }
}

void TaskGroup::wait()
{
    for (const Frame* frame = t_frame; frame; frame = frame->outer) {
        if (frame->group == this)
            throw std::logic_error("TaskGroup::wait() called from inside one of its own tasks");
    }
    waitAll();
    // Every task has finished and no pool thread touches the group (I1).
    m_canceled.store(false, std::memory_order_relaxed);
    if (m_failed.load(std::memory_order_relaxed)) {
        std::exception_ptr exception = std::exchange(m_exception, nullptr);
        m_failed.store(false, std::memory_order_relaxed);
        std::rethrow_exception(exception);
    }
}

void TaskGroup::cancel() noexcept
{
    m_canceled.store(true, std::memory_order_relaxed);
}

bool TaskGroup::isCanceled() const noexcept
{
    return m_canceled.load(std::memory_order_relaxed);
}

} // namespace TrelmConcurrent
