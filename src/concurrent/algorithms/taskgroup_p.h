// Internal: what the parts of TaskGroup share. taskgroup.cpp has the
// group's busy and sleep protocol, run(), wait() and the catch boundary of
// every task; taskgroup_lanes.cpp the work stacks; taskgroup_help.cpp the
// links between groups and the search for tasks of other groups that pool
// threads and waiters run while they have none of their own.
#ifndef TRELM_CONCURRENT_ALGORITHMS_TASKGROUP_P_H
#define TRELM_CONCURRENT_ALGORITHMS_TASKGROUP_P_H

#include <concurrent/taskgroup>

#include "core/onleave_p.h"

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

namespace TrelmConcurrent::TaskGroupPrivate {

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

// This thread's innermost frame, read and written around every task.
// Trivially destructible and constant-initialised, so that it is safe in a
// library that is unloaded while the thread lives on, and read without a
// wrapper call in the other files; initial-exec for the reason the loop
// engine's thread-locals are (a read at a fixed offset from the thread
// pointer instead of a call of __tls_get_addr()).
[[gnu::tls_model("initial-exec")]] extern constinit thread_local Frame* t_frame;

// The lock of the links from the groups made in `parent`'s tasks to it.
std::mutex& linkLock(const TaskGroup* parent) noexcept;

// How deep below its own group a waiter looks for tasks to run.
constexpr int HelpDepth = 32;

// Waits for the threads that visit a group to leave it.
void awaitNoVisitors(const std::atomic<int>& visitors, std::memory_order order) noexcept;

// A group made outside every task takes a slot, and leaves it, here.
int takeRootSlot(TaskGroup* group) noexcept;
void leaveRootSlot(int slot) noexcept;

// The work stacks (taskgroup_lanes.cpp): the owner pops at the back,
// thieves at the front; push() returns how many tasks the stack holds.
TaskGroupDetail::Task* popBack(TaskGroupDetail::Lane& lane) noexcept;
TaskGroupDetail::Task* popFront(TaskGroupDetail::Lane& lane) noexcept;
std::size_t push(TaskGroupDetail::Lane& lane, TaskGroupDetail::Task* task);

} // namespace TrelmConcurrent::TaskGroupPrivate

#endif // TRELM_CONCURRENT_ALGORITHMS_TASKGROUP_P_H
