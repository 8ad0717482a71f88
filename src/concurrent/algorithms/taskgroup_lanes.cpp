// The work stacks of a group: one for the waiting thread and the threads
// outside the group, and one per pool thread working for it. Each is a
// vector under a mutex held for a few instructions; its atomic size lets a
// thread pass over an empty stack without the lock.
#include "concurrent/algorithms/taskgroup_p.h"

#include <algorithm>
#include <new>

namespace TrelmConcurrent {

using namespace TaskGroupPrivate;

namespace {

// At most this many stacks for the pool threads of one group.
constexpr int MaxLanes = 64;

} // namespace

namespace TaskGroupPrivate {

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

} // namespace TaskGroupPrivate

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

} // namespace TrelmConcurrent
