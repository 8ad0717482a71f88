// Internal: what the parts of TaskGroup share. taskgroup.cpp has the
// group's busy and sleep protocol, run(), wait() and the catch boundary of
// every task; taskgroup_lanes.cpp the group's home stack and the search
// for tasks; taskgroup_help.cpp the threads' work-stealing deques and what
// pool threads do once their group has no task left.
#ifndef TRELM_CONCURRENT_ALGORITHMS_TASKGROUP_P_H
#define TRELM_CONCURRENT_ALGORITHMS_TASKGROUP_P_H

#include <concurrent/taskgroup>

#include "concurrent/algorithms/workdeque_p.h"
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
    // Units of busy that this thread's drain loop holds for tasks it has
    // finished and not yet released; see TaskGroup::drain().
    std::uint64_t* debt;
    Frame* outer;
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

// The work stacks of the threads that run tasks. A thread inside a task
// pushes what it spawns, for that task's group or for a group made inside
// it, onto its own deque; it pops them at the bottom, others steal at the
// top. The tag of an entry is the task's group, alive while the entry is
// stored (the task holds a unit of the group's busy).
//
// Which tasks a thread may take (the scope): a waiter of group G, and a
// pool thread working for G, take only tasks of G and of groups made inside
// G's tasks (G covers them, see TaskGroup::covers()); a pool thread with no
// group left to work for takes any task. A wait thus runs only work that
// its own group's end depends on anyway, as a serial program would run it:
// a task that holds a lock across wait() cannot meet an unrelated task that
// takes the same lock on its own stack, and no wait is held up by a long
// task that it did not need. Nesting stays bounded by the nesting of the
// groups themselves.
//
// A thief that must check a tag against its scope reads the group's
// lineage before it takes the entry, while another thread may take that
// entry, run it and let the group end. It protects the group with a hazard
// pointer: it publishes the tag in its record, then checks that the entry
// is still stored (seq_cst, both); a group's destructor, once busy is 0,
// waits until no record holds its address (seq_cst loads). Either the
// destructor's scan sees the hazard, or the thief's check comes after the
// scan, hence after the entry was taken, and fails.
using Deque = WorkDeque<TaskGroupDetail::Task, TaskGroup>;

struct alignas(64) ThreadRecord
{
    Deque deque;
    alignas(64) std::atomic<const TaskGroup*> hazard{nullptr};
    // A thread owns the record (pushes and pops its deque); records are
    // handed on when their thread ends and never freed.
    std::atomic<bool> owned{false};
    // The owner's alone: the entries at the top of other deques that it
    // found outside its scope, by victim, so that it does not check the
    // same entry again (an index names one entry while it is stored).
    struct Refusal
    {
        const ThreadRecord* victim = nullptr;
        std::int64_t index = -1;
        const TaskGroup* scope = nullptr;
    };
    static constexpr int Refusals = 16;
    Refusal refused[Refusals];
    // The owner's alone: the record it uses while it runs a task stolen
    // with tasks of its own on this one's deque (TaskGroup::runStolen()),
    // kept for the next time.
    ThreadRecord* nested = nullptr;
    // The owner's alone: its pushes so far, and the bottom entry it last
    // found outside its scope (after so many pushes, for that scope), so
    // that a waiter does not pop and put back the same entry again and
    // again.
    std::uint64_t pushes = 0;
    std::uint64_t refusedAfter = ~std::uint64_t(0);
    const TaskGroup* refusedScope = nullptr;
};

// This thread's record, made or taken on first use; null if none can be
// had (every record taken, or no memory), when the thread uses the groups'
// home stacks instead.
[[gnu::tls_model("initial-exec")]] extern constinit thread_local ThreadRecord* t_record;
ThreadRecord* ownRecord() noexcept;
// The record that `outer`'s owner uses one level of stolen tasks further
// in, made or taken on first use; null if none can be had.
ThreadRecord* nestedRecord(ThreadRecord& outer) noexcept;

// The records made so far, for thieves: record(i) for i < recordCount(),
// null while a record is being added.
int recordCount() noexcept;
ThreadRecord* record(int i) noexcept;

// Waits until no thief's hazard pointer holds `group`.
void awaitNoHazard(const TaskGroup* group) noexcept;

// A number for a new group, unique in the process.
std::uint64_t newGroupId() noexcept;

// A group made outside every task takes a slot, and leaves it, here.
int takeRootSlot(TaskGroup* group) noexcept;
void leaveRootSlot(int slot) noexcept;

// The home stack (taskgroup_lanes.cpp): the owner pops at the back,
// thieves at the front; push() returns how many tasks the stack holds.
TaskGroupDetail::Task* popBack(TaskGroupDetail::Lane& lane) noexcept;
TaskGroupDetail::Task* popFront(TaskGroupDetail::Lane& lane) noexcept;
std::size_t push(TaskGroupDetail::Lane& lane, TaskGroupDetail::Task* task);

} // namespace TrelmConcurrent::TaskGroupPrivate

#endif // TRELM_CONCURRENT_ALGORITHMS_TASKGROUP_P_H
