#include <concurrent/taskgroup>

#include "core/spinpause_p.h"

#include <algorithm>
#include <new>
#include <stdexcept>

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
//   a task ends            run it (or skip it), delete it, busy - 1
//   a worker is asked for  busy + 1 before the pool is given it; busy - 1
//                          when the pool refuses, or when the worker leaves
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

namespace {

// What this thread is running of a group: pushed around each task, so that
// run() inside a task knows its group and stack, and wait() sees that it
// would wait for itself.
struct Frame
{
    const TaskGroup* group;
    TaskGroupDetail::Lane* lane;
    Frame* outer;
};

// Trivially destructible, so that it is safe in a library that is unloaded
// while the thread lives on.
thread_local Frame* t_frame = nullptr;

// About how long a waiter spins before it sleeps: long enough that waiting
// for a task of a few microseconds costs no sleep and wake-up, short enough
// that a waiter for a long task gives its processor back soon.
constexpr std::int64_t WaiterSpinNs = 50'000;

// At most this many stacks for the pool threads of one group.
constexpr int MaxLanes = 64;

TaskGroupDetail::Task* popBack(TaskGroupDetail::Lane& lane) noexcept
{
    if (lane.size.load(std::memory_order_relaxed) == 0)
        return nullptr;
    std::lock_guard lock(lane.mutex);
    if (lane.items.size() == lane.head)
        return nullptr;
    TaskGroupDetail::Task* task = lane.items.back();
    lane.items.pop_back();
    if (lane.items.size() == lane.head) {
        lane.items.clear();
        lane.head = 0;
    }
    lane.size.store(lane.items.size() - lane.head, std::memory_order_relaxed);
    return task;
}

TaskGroupDetail::Task* popFront(TaskGroupDetail::Lane& lane) noexcept
{
    if (lane.size.load(std::memory_order_relaxed) == 0)
        return nullptr;
    std::lock_guard lock(lane.mutex);
    if (lane.items.size() == lane.head)
        return nullptr;
    TaskGroupDetail::Task* task = lane.items[lane.head++];
    if (lane.items.size() == lane.head) {
        lane.items.clear();
        lane.head = 0;
    }
    lane.size.store(lane.items.size() - lane.head, std::memory_order_relaxed);
    return task;
}

// Pushes `task` and returns how many tasks the stack holds now.
std::size_t push(TaskGroupDetail::Lane& lane, TaskGroupDetail::Task* task)
{
    std::lock_guard lock(lane.mutex);
    lane.items.push_back(task);
    const std::size_t size = lane.items.size() - lane.head;
    lane.size.store(size, std::memory_order_relaxed);
    return size;
}

} // namespace

namespace TaskGroupDetail {

Task::~Task() = default;

Worker::Worker(TaskGroup& group) noexcept : m_group(group)
{
    setAutoDelete(false);
}

void Worker::run()
{
    TaskGroup& group = m_group;
    TaskGroupDetail::Lane* lane = group.workerLane();
    group.drain(lane);
    group.m_workers.fetch_sub(1, std::memory_order_relaxed);
    // Once this step has taken busy to 0, the waiter may return from wait()
    // and destroy the group, this worker with it: nothing of either is
    // touched after it.
    group.release(1, false);
}

} // namespace TaskGroupDetail

TaskGroup::TaskGroup(TrelmThreadPool* pool)
    : m_pool(pool ? pool : TrelmThreadPool::globalInstance())
{
}

TaskGroup::~TaskGroup()
{
    waitAll();
    delete m_laneSet.load(std::memory_order_acquire);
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
    const std::uint64_t units = inside ? 1 : 2;
    m_state.fetch_add(units, std::memory_order_relaxed);
    Lane* lane = inside ? frame->lane : &m_home;
    std::size_t waiting = 0;
    try {
        waiting = push(*lane, task);
    } catch (...) {
        release(units, false);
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
    // A first worker for a group without one, and another one whenever a
    // stack holds a task that its owner will not get to next.
    const int workers = m_workers.load(std::memory_order_relaxed);
    if (workers > 0 && waiting < 2)
        return;
    if (workers >= m_pool->maxThreadCount() || m_pool->idleThreadCount() <= 0)
        return;
    m_workers.fetch_add(1, std::memory_order_relaxed);
    m_state.fetch_add(1, std::memory_order_relaxed);
    if (!m_pool->tryStart(&m_worker)) {
        m_workers.fetch_sub(1, std::memory_order_relaxed);
        // The caller holds a unit: busy stays above 0, nobody to wake.
        m_state.fetch_sub(1, std::memory_order_relaxed);
    }
}

TaskGroupDetail::Lane* TaskGroup::workerLane() noexcept
{
    LaneSet* set = m_laneSet.load(std::memory_order_acquire);
    if (!set) {
        const int n = std::clamp(m_pool ? m_pool->maxThreadCount() : 1, 1, MaxLanes);
        LaneSet* fresh = nullptr;
        try {
            fresh = new LaneSet(n);
        } catch (const std::bad_alloc&) {
            // Without stacks of its own the worker shares the waiter's.
            return &m_home;
        }
        // Release: a thread that loads the pointer sees the stacks made.
        if (m_laneSet.compare_exchange_strong(set, fresh, std::memory_order_acq_rel,
                                              std::memory_order_acquire)) {
            set = fresh;
        } else {
            delete fresh;
        }
    }
    const unsigned at = m_nextLane.fetch_add(1, std::memory_order_relaxed);
    return &set->lanes[at % unsigned(set->count)];
}

TaskGroupDetail::Task* TaskGroup::take(Lane* own) noexcept
{
    if (Task* task = popBack(*own))
        return task;
    if (own != &m_home) {
        if (Task* task = popFront(m_home))
            return task;
    }
    LaneSet* set = m_laneSet.load(std::memory_order_acquire);
    if (!set)
        return nullptr;
    // Start at the stack after one's own, so that thieves spread out.
    const std::ptrdiff_t mine = own - set->lanes.get();
    const int start = (mine >= 0 && mine < set->count) ? int(mine) + 1 : 0;
    for (int i = 0; i < set->count; ++i) {
        Lane& lane = set->lanes[std::size_t((start + i) % set->count)];
        if (&lane == own)
            continue;
        if (Task* task = popFront(lane))
            return task;
    }
    return nullptr;
}

void TaskGroup::execute(Task* task, Lane* lane) noexcept
{
    Frame frame{this, lane, t_frame};
    t_frame = &frame;
    if (!m_canceled.load(std::memory_order_relaxed)) {
        try {
            task->execute();
        } catch (...) {
            fail(std::current_exception());
        }
    }
    t_frame = frame.outer;
    // The callable goes before the task counts as finished: what it captured
    // may die as soon as wait() returns.
    delete task;
    release(1, false);
}

void TaskGroup::drain(Lane* own) noexcept
{
    while (Task* task = take(own))
        execute(task, own);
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
    const auto anyTask = [this]() noexcept {
        if (m_home.size.load(std::memory_order_relaxed) != 0)
            return true;
        if (LaneSet* set = m_laneSet.load(std::memory_order_acquire)) {
            for (int i = 0; i < set->count; ++i)
                if (set->lanes[std::size_t(i)].size.load(std::memory_order_relaxed) != 0)
                    return true;
        }
        return false;
    };
    const auto done = [this]() noexcept {
        return (m_state.load(std::memory_order_acquire) & BusyMask) == 0;
    };
    if (TrelmPrivate::spinUntil([&]() noexcept { return done() || anyTask(); }, WaiterSpinNs))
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
        drain(&m_home);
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
