// The links between groups, and where threads with no task of their own
// look for tasks of other groups: a pool thread that ran out of its group's
// tasks, and a waiter whose group's tasks run elsewhere.
//
// A group made inside a task of another group is linked to it (its child)
// until it is destroyed or that task ends; a group made outside every task
// takes a root slot. A thread looks at a group it does not own only during
// a visit, counted in the group, which its destructor waits for; a visit
// begins under the link lock that proves the group linked, and so alive.
#include "concurrent/algorithms/taskgroup_p.h"

#include <concurrent/algorithms>

#include "core/spinpause_p.h"

#include <algorithm>
#include <new>
#include <utility>

#include <pthread.h>
#include <sched.h>

namespace TrelmConcurrent {

namespace TaskGroupPrivate {

[[gnu::tls_model("initial-exec")]] constinit thread_local Frame* t_frame = nullptr;

} // namespace TaskGroupPrivate

using namespace TaskGroupPrivate;

namespace {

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

// How many children of one group a waiter looks at in one search.
constexpr std::size_t HelpWidth = 16;

} // namespace

namespace TaskGroupPrivate {

std::mutex& linkLock(const TaskGroup* parent) noexcept
{
    return linkLocks()[(reinterpret_cast<std::uintptr_t>(parent) >> 6) % LinkLocks];
}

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

int takeRootSlot(TaskGroup* group) noexcept
{
    static std::atomic<unsigned> next{0};
    const unsigned start = next.fetch_add(1, std::memory_order_relaxed);
    for (int i = 0; i < RootSlots; ++i) {
        const int at = int((start + unsigned(i)) % unsigned(RootSlots));
        RootSlot& slot = rootSlots()[std::size_t(at)];
        TaskGroup* expected = nullptr;
        if (slot.group.load(std::memory_order_relaxed) == nullptr
            && slot.group.compare_exchange_strong(expected, group, std::memory_order_seq_cst,
                                                  std::memory_order_relaxed))
            return at;
    }
    return -1;
}

void leaveRootSlot(int at) noexcept
{
    RootSlot& slot = rootSlots()[std::size_t(at)];
    slot.group.store(nullptr, std::memory_order_seq_cst);
    awaitNoVisitors(slot.visitors, std::memory_order_seq_cst);
}

} // namespace TaskGroupPrivate

namespace TaskGroupDetail {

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
        m_rootSlot = takeRootSlot(this);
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
    const std::pair<TaskGroup*, Task*> found = findDescendantTask(depth);
    TaskGroup* const child = found.first;
    if (!found.second)
        return false;
    // Release: the child's destructor, which waits for this, sees what the
    // visit did. Also when the thread ends in the child's task.
    const OnLeave leave(
        [child]() noexcept { child->m_visitors.fetch_sub(1, std::memory_order_release); });
    std::uint64_t debt = 0;
    const OnLeave done([child, &debt]() noexcept { child->release(debt, false); });
    child->execute(found.second, &child->m_home, debt);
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

} // namespace TrelmConcurrent
