#include <concurrent/taskgroup>

#include <concurrent/algorithms>

#include "core/onleave_p.h"
#include "core/spinpause_p.h"

#include <algorithm>
#include <array>
#include <new>
#include <stdexcept>

#include <cxxabi.h>

#include <pthread.h>
#include <sched.h>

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

namespace {

// What this thread is running of a group: pushed around each task, so that
// run() inside a task knows its group and stack, and wait() sees that it
// would wait for itself.
struct Frame
{
    const TaskGroup* group;
    TaskGroupDetail::Lane* lane;
    // Units of busy that this thread's drain loop holds for tasks it has
    // finished and not yet released; see TaskGroup::drain().
    std::uint64_t* debt;
    Frame* outer;
    // Groups made during this task and still linked to its group.
    int children;
};

// OnLeave (core/onleave_p.h): in the group's own frames the only unwinding
// is the end of the thread inside a task; every other exception of a task
// is caught in execute().
using TrelmPrivate::OnLeave;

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

// The locks of the links between groups and the groups made in their
// tasks, chosen by the parent's address. A group's destructor, which may
// find its parent gone, takes the lock of the address it last saw: a link
// that is still there under that lock proves the parent alive, since the
// task that made the child unlinks its children under the same lock before
// it ends.
constexpr std::size_t LinkLocks = 64;
std::array<std::mutex, LinkLocks>& linkLocks() noexcept
{
    static std::array<std::mutex, LinkLocks> locks;
    return locks;
}
std::mutex& linkLock(const TaskGroup* parent) noexcept
{
    return linkLocks()[(reinterpret_cast<std::uintptr_t>(parent) >> 6) % LinkLocks];
}

// The groups made outside every task, where pool threads that have run out
// of work look for more before going back to the pool. A slot holds a
// group while its visitors count the threads looking at it.
//
// Memory ordering: a group leaves its slot by storing null and then reading
// the visitors, a thread visits by adding itself to the visitors and then
// reading the group, all four sequentially consistent: either the visitor
// sees null, or the group sees the visitor and waits for it to leave.
struct alignas(64) RootSlot
{
    std::atomic<TaskGroup*> group{nullptr};
    std::atomic<int> visitors{0};
};
constexpr int RootSlots = 64;
std::array<RootSlot, RootSlots>& rootSlots() noexcept
{
    static std::array<RootSlot, RootSlots> slots;
    return slots;
}

// After fork() the child's pool threads must not find the parent's groups:
// their tasks belong to threads the child does not have, and a lane or link
// lock may have been held by one of them at the fork. The child forgets
// every root and starts the link locks afresh; the parent's groups are not
// the child's to use (the header says so).
void forgetParentGroups() noexcept
{
    for (RootSlot& slot : rootSlots()) {
        slot.group.store(nullptr, std::memory_order_relaxed);
        slot.visitors.store(0, std::memory_order_relaxed);
    }
    for (std::mutex& lock : linkLocks())
        new (&lock) std::mutex;
}

// Registered when the library is loaded; glibc drops it again when the
// library is unloaded.
[[maybe_unused]] const int forkHandlerRegistered =
    pthread_atfork(nullptr, nullptr, forgetParentGroups);

// How deep below its own group a waiter looks for tasks to run.
constexpr int HelpDepth = 32;
// How many children of one group a waiter looks at in one search.
constexpr std::size_t HelpWidth = 16;

// Trivially destructible, so that it is safe in a library that is unloaded
// while the thread lives on.
thread_local Frame* t_frame = nullptr;

// About how long a waiter spins before it sleeps: long enough that waiting
// for a task of a few microseconds costs no sleep and wake-up, short enough
// that a waiter for a long task gives its processor back soon.
constexpr std::int64_t WaiterSpinNs = 200'000;

// Waits for the threads that visit a group to leave it. A visit lasts a
// few instructions unless the visitor was preempted in it, which on a busy
// machine is the common case of a long wait: after a short spin the owner
// yields, so that the visitor gets a processor to finish on.
void awaitNoVisitors(const std::atomic<int>& visitors, std::memory_order order) noexcept
{
    for (int round = 0; visitors.load(order) != 0; ++round) {
        if (round < 64)
            TrelmPrivate::spinPause();
        else
            sched_yield();
    }
}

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
    // The group's own tasks, then those of the groups made inside them:
    // the group cannot end before those anyway, so staying for them delays
    // nothing, and they are work this thread finds without the pool.
    std::uint64_t debt = 0;
    {
        // When the thread ends in a task, the worker still leaves, once;
        // the group may be gone right after.
        OnLeave ended([&group, &debt]() noexcept {
            group.m_workers.fetch_sub(1, std::memory_order_relaxed);
            group.release(debt + 1, false);
        });
        do {
            debt += group.drain(lane);
        } while (group.m_childCount.load(std::memory_order_relaxed) != 0
                 && group.helpDescendants(HelpDepth));
        ended.dismiss();
    }
    // Then up the groups this one was made in: their tasks are the larger
    // ones, and a thread that goes back to the pool would come back only
    // for the next task spawned, which is usually a small one. The parent
    // is visited before this group is left, while the link proves it alive.
    TaskGroup* up = group.visitParent();
    group.m_workers.fetch_sub(1, std::memory_order_relaxed);
    // The finished tasks' units and the worker's own. Once this step has
    // taken busy to 0, the waiter may return from wait() and destroy the
    // group, this worker with it: nothing of either is touched after it.
    group.release(debt + 1, false);
    while (up) {
        TaskGroup* next = nullptr;
        {
            // Release: the group's destructor, which waits for this, sees
            // what the visit did. Also when the thread ends in its task.
            const OnLeave leave(
                [up]() noexcept { up->m_visitors.fetch_sub(1, std::memory_order_release); });
            while (up->helpOnce()) {
            }
            next = up->visitParent();
        }
        up = next;
    }
    // Last, the groups made outside every task, and theirs in turn.
    TaskGroup::helpRoots();
}

} // namespace TaskGroupDetail

TaskGroup::TaskGroup(TrelmThreadPool* pool)
    // Made inside a job's block (a loop's body, another group's task), no
    // pool means that job's pool, as for the algorithms.
    : m_pool(pool                    ? pool
             : currentParallelPool() ? currentParallelPool()
                                     : TrelmThreadPool::globalInstance())
{
    Frame* frame = t_frame;
    if (!frame) {
        // Made outside every task: a root, where idle pool threads look.
        static std::atomic<unsigned> next{0};
        const unsigned start = next.fetch_add(1, std::memory_order_relaxed);
        for (int i = 0; i < RootSlots; ++i) {
            const int at = int((start + unsigned(i)) % unsigned(RootSlots));
            TaskGroup* expected = nullptr;
            if (rootSlots()[std::size_t(at)].group.load(std::memory_order_relaxed) == nullptr
                && rootSlots()[std::size_t(at)].group.compare_exchange_strong(
                    expected, this, std::memory_order_seq_cst, std::memory_order_relaxed)) {
                m_rootSlot = at;
                break;
            }
        }
        return;
    }
    auto* parent = const_cast<TaskGroup*>(frame->group);
    std::lock_guard lock(linkLock(parent));
    try {
        parent->m_children.push_back(this);
        parent->m_childCount.fetch_add(1, std::memory_order_relaxed);
    } catch (const std::bad_alloc&) {
        return; // unlinked: only its own waiter runs its tasks
    }
    m_parent.store(parent, std::memory_order_relaxed);
    m_parentFrame = frame;
    ++frame->children;
}

void TaskGroup::unlinkFromParent() noexcept
{
    TaskGroup* parent = m_parent.load(std::memory_order_relaxed);
    if (!parent)
        return;
    std::lock_guard lock(linkLock(parent));
    // Still linked: the task that made this group has not ended, so the
    // parent lives.
    if (m_parent.load(std::memory_order_relaxed) != parent)
        return;
    auto& siblings = parent->m_children;
    siblings.erase(std::find(siblings.begin(), siblings.end(), this));
    parent->m_childCount.fetch_sub(1, std::memory_order_relaxed);
    --static_cast<Frame*>(const_cast<void*>(m_parentFrame))->children;
    m_parent.store(nullptr, std::memory_order_relaxed);
}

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
        if (m_rootSlot >= 0) {
            RootSlot& slot = rootSlots()[std::size_t(m_rootSlot)];
            slot.group.store(nullptr, std::memory_order_seq_cst);
            awaitNoVisitors(slot.visitors, std::memory_order_seq_cst);
        }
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
    if (own) {
        if (Task* task = popBack(*own))
            return task;
    }
    if (own != &m_home) {
        if (Task* task = popFront(m_home))
            return task;
    }
    LaneSet* set = m_laneSet.load(std::memory_order_acquire);
    if (!set)
        return nullptr;
    // Start at the stack after one's own, so that thieves spread out.
    int start = 0;
    for (int i = 0; own && own != &m_home && i < set->count; ++i) {
        if (&set->lanes[std::size_t(i)] == own) {
            start = i + 1;
            break;
        }
    }
    for (int i = 0; i < set->count; ++i) {
        Lane& lane = set->lanes[std::size_t((start + i) % set->count)];
        if (&lane == own)
            continue;
        if (Task* task = popFront(lane))
            return task;
    }
    return nullptr;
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

bool TaskGroup::hasTask() const noexcept
{
    if (m_home.size.load(std::memory_order_relaxed) != 0)
        return true;
    if (LaneSet* set = m_laneSet.load(std::memory_order_acquire)) {
        for (int i = 0; i < set->count; ++i)
            if (set->lanes[std::size_t(i)].size.load(std::memory_order_relaxed) != 0)
                return true;
    }
    return false;
}

TaskGroup* TaskGroup::visitParent() noexcept
{
    TaskGroup* parent = m_parent.load(std::memory_order_relaxed);
    if (!parent)
        return nullptr;
    std::lock_guard lock(linkLock(parent));
    // Still linked, so the parent lives (see linkLock()); the visit keeps it
    // alive after the lock.
    if (m_parent.load(std::memory_order_relaxed) != parent)
        return nullptr;
    parent->m_visitors.fetch_add(1, std::memory_order_relaxed);
    return parent;
}

void TaskGroup::helpRoots()
{
    bool ran = true;
    while (ran) {
        ran = false;
        for (RootSlot& slot : rootSlots()) {
            if (slot.group.load(std::memory_order_relaxed) == nullptr)
                continue;
            slot.visitors.fetch_add(1, std::memory_order_seq_cst);
            // Also when the thread ends in one of the group's tasks.
            const OnLeave leave(
                [&slot]() noexcept { slot.visitors.fetch_sub(1, std::memory_order_seq_cst); });
            if (TaskGroup* group = slot.group.load(std::memory_order_seq_cst))
                ran = group->helpOnce() || ran;
        }
    }
}

bool TaskGroup::helpOnce()
{
    if (hasTask()) {
        if (Task* task = take(nullptr)) {
            std::uint64_t debt = 0;
            // After a return and after the thread's end in the task alike.
            const OnLeave done([this, &debt]() noexcept { release(debt, false); });
            execute(task, &m_home, debt);
            return true;
        }
    }
    return m_childCount.load(std::memory_order_relaxed) != 0 && helpDescendants(HelpDepth);
}

bool TaskGroup::helpDescendants(int depth)
{
    const auto [child, task] = findDescendantTask(depth);
    if (!task)
        return false;
    // Release: the child's destructor, which waits for this, sees what the
    // visit did. Also when the thread ends in the child's task.
    const OnLeave leave(
        [child]() noexcept { child->m_visitors.fetch_sub(1, std::memory_order_release); });
    std::uint64_t debt = 0;
    const OnLeave done([child, &debt]() noexcept { child->release(debt, false); });
    child->execute(task, &child->m_home, debt);
    return true;
}

std::pair<TaskGroup*, TaskGroupDetail::Task*> TaskGroup::findDescendantTask(int depth) noexcept
{
    // Children are looked at under the lock and kept alive by a visit. A
    // lock held by someone else means another thread is searching or
    // linking here: this search gives up rather than queue behind it. Only
    // speed depends on it: the thread that spawned a task runs it if nobody
    // else does.
    std::array<TaskGroup*, HelpWidth> visiting{};
    std::size_t count = 0;
    {
        const std::unique_lock lock(linkLock(this), std::try_to_lock);
        if (!lock.owns_lock())
            return {nullptr, nullptr};
        for (TaskGroup* child : m_children) {
            if (count == HelpWidth)
                break;
            child->m_visitors.fetch_add(1, std::memory_order_relaxed);
            visiting[count++] = child;
        }
    }
    // Each child's visit ends as soon as the search is done with it, and
    // only the group whose task is found stays visited while the task runs:
    // a visit held longer keeps that group's owner spinning in its
    // destructor.
    // Release, in leave(): the child's destructor, which waits for this,
    // sees what the visit did.
    const auto leave = [](TaskGroup* child) noexcept {
        child->m_visitors.fetch_sub(1, std::memory_order_release);
    };
    std::pair<TaskGroup*, Task*> found{nullptr, nullptr};
    std::size_t i = 0;
    for (; i < count && !found.second; ++i) {
        TaskGroup* child = visiting[i];
        // The oldest task of the child's stacks, as a thief takes it.
        if (Task* task = child->hasTask() ? child->take(nullptr) : nullptr) {
            found = {child, task};
            continue;
        }
        // A grandchild found is visited on its own: the child's visit ends.
        if (depth > 1 && child->m_childCount.load(std::memory_order_relaxed) != 0)
            found = child->findDescendantTask(depth - 1);
        leave(child);
    }
    for (; i < count; ++i)
        leave(visiting[i]);
    return found;
}

bool TaskGroup::waitForOthers()
{
    const auto done = [this]() noexcept {
        return (m_state.load(std::memory_order_acquire) & BusyMask) == 0;
    };
    // While the own tasks run elsewhere, run those of the groups they made
    // (not noexcept: this thread may end in one of them).
    bool helped = false;
    int round = 0;
    const bool ready = TrelmPrivate::spinUntil(
        [&]() {
            if (done() || hasTask())
                return true;
            if (++round % 16 == 0 && m_childCount.load(std::memory_order_relaxed) != 0)
                helped = helpDescendants(HelpDepth);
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
