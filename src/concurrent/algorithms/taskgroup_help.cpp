// The threads' work-stealing deques and their records; what a pool thread
// does once its group has no task left for it: tasks of any group, from the
// other threads' deques and from the home stacks of the groups made outside
// every task (the root slots). A group made outside every task takes a root
// slot; a thread looks at a group there only during a visit, counted in the
// slot, which the group's destructor waits for.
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

// The records of the threads that run tasks. Made on a thread's first
// spawn from inside a task and never freed: a thief may read a record at
// any time. A thread that ends hands its record on (RecordKeeper).
constexpr int MaxRecords = 512;

// An idle pool thread's pauses between two searches that found nothing
// double up to this many, then it goes back to the pool.
constexpr int MaxIdlePauses = 16384;
std::array<std::atomic<ThreadRecord*>, MaxRecords>& records() noexcept
{
    static std::array<std::atomic<ThreadRecord*>, MaxRecords> all{};
    return all;
}
std::atomic<int> g_recordCount{0};

} // namespace

namespace TaskGroupDetail {

// Hands the thread's record on when the thread ends; its tasks go to their
// groups' home stacks first, where their waiters find them.
struct RecordKeeper
{
    bool armed = false;
    RecordKeeper() noexcept = default;
    RecordKeeper(const RecordKeeper&) = delete;
    RecordKeeper& operator=(const RecordKeeper&) = delete;
    ~RecordKeeper()
    {
        // The thread's record and those it used for stolen tasks, which
        // hold no task now but those that could not be moved back.
        ThreadRecord* record = t_record;
        while (record) {
            t_record = record;
            TaskGroup::handOnOwnTasks();
            ThreadRecord* nested = std::exchange(record->nested, nullptr);
            record->hazard.store(nullptr, std::memory_order_relaxed);
            // Release: the next owner sees the deque as this thread left it.
            record->owned.store(false, std::memory_order_release);
            record = nested;
        }
        t_record = nullptr;
    }
};

} // namespace TaskGroupDetail

namespace {

thread_local TaskGroupDetail::RecordKeeper t_keeper;

// The numbers of new groups, handed out to each thread in blocks so that
// making a group touches no shared line.
constexpr std::uint64_t IdBlock = 1024;
std::atomic<std::uint64_t> g_nextIdBlock{1};
[[gnu::tls_model("initial-exec")]] constinit thread_local std::uint64_t t_nextId = 0;
[[gnu::tls_model("initial-exec")]] constinit thread_local std::uint64_t t_idLimit = 0;

// After fork() the child's pool threads must not find the parent's groups:
// their tasks belong to threads the child does not have. The child forgets
// every root and every deque but its own thread's, whose tasks are still
// that thread's to run; the records of the threads that are gone are free
// again. The parent's groups are not the child's to use (the header says
// so).
void forgetParentGroups() noexcept
{
    for (RootSlot& slot : rootSlots()) {
        slot.group.store(nullptr, std::memory_order_relaxed);
        slot.visitors.store(0, std::memory_order_relaxed);
    }
    const int count = g_recordCount.load(std::memory_order_relaxed);
    for (int i = 0; i < count; ++i) {
        ThreadRecord* record = records()[std::size_t(i)].load(std::memory_order_relaxed);
        if (!record || record == t_record)
            continue;
        record->deque.forgetAll();
        record->hazard.store(nullptr, std::memory_order_relaxed);
        record->owned.store(false, std::memory_order_relaxed);
    }
}

// Registered when the library is loaded; glibc drops it again when the
// library is unloaded.
[[maybe_unused]] const int forkHandlerRegistered =
    pthread_atfork(nullptr, nullptr, forgetParentGroups);

} // namespace

namespace TaskGroupPrivate {

[[gnu::tls_model("initial-exec")]] constinit thread_local ThreadRecord* t_record = nullptr;

namespace {

// A record nobody owns, or a new one; owned by the caller. Null if none
// can be had.
ThreadRecord* acquireRecord() noexcept
{
    const int count = recordCount();
    for (int i = 0; i < count; ++i) {
        ThreadRecord* record = records()[std::size_t(i)].load(std::memory_order_acquire);
        bool expected = false;
        // Acquire: this thread sees the deque as its last owner left it.
        if (record && !record->owned.load(std::memory_order_relaxed)
            && record->owned.compare_exchange_strong(expected, true, std::memory_order_acquire,
                                                     std::memory_order_relaxed))
            return record;
    }
    if (g_recordCount.load(std::memory_order_relaxed) >= MaxRecords)
        return nullptr;
    ThreadRecord* fresh = nullptr;
    try {
        fresh = new ThreadRecord;
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
    fresh->owned.store(true, std::memory_order_relaxed);
    const int at = g_recordCount.fetch_add(1, std::memory_order_relaxed);
    if (at >= MaxRecords) {
        delete fresh;
        return nullptr;
    }
    // Release: a thief that loads the pointer sees the record made.
    records()[std::size_t(at)].store(fresh, std::memory_order_release);
    return fresh;
}

} // namespace

ThreadRecord* ownRecord() noexcept
{
    if (ThreadRecord* record = t_record)
        return record;
    // Touching the keeper registers its destructor for this thread.
    t_keeper.armed = true;
    t_record = acquireRecord();
    return t_record;
}

ThreadRecord* nestedRecord(ThreadRecord& outer) noexcept
{
    if (!outer.nested)
        outer.nested = acquireRecord();
    return outer.nested;
}

int recordCount() noexcept
{
    return std::min(g_recordCount.load(std::memory_order_acquire), MaxRecords);
}

ThreadRecord* record(int i) noexcept
{
    return records()[std::size_t(i)].load(std::memory_order_acquire);
}

void awaitNoHazard(const TaskGroup* group) noexcept
{
    const int count = recordCount();
    for (int i = 0; i < count; ++i) {
        ThreadRecord* other = record(i);
        if (!other)
            continue;
        // A thief holds the hazard for a few loads, unless it was preempted
        // there: spin briefly, then yield so that it can go on.
        for (int round = 0; other->hazard.load(std::memory_order_seq_cst) == group; ++round) {
            if (round < 64)
                TrelmPrivate::spinPause();
            else
                sched_yield();
        }
    }
}

std::uint64_t newGroupId() noexcept
{
    if (t_nextId == t_idLimit) {
        t_nextId = g_nextIdBlock.fetch_add(IdBlock, std::memory_order_relaxed);
        t_idLimit = t_nextId + IdBlock;
    }
    return t_nextId++;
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
    // A visit lasts a few instructions unless the visitor was preempted in
    // it, or runs a task: after a short spin the owner yields.
    for (int round = 0; slot.visitors.load(std::memory_order_seq_cst) != 0; ++round) {
        if (round < 64)
            TrelmPrivate::spinPause();
        else
            sched_yield();
    }
}

} // namespace TaskGroupPrivate

namespace TaskGroupDetail {

void Worker::run()
{
    TaskGroup& group = m_group;
    // The group's own tasks and those of the groups made inside them: the
    // group cannot end before those anyway.
    std::uint64_t debt = 0;
    {
        // When the thread ends in a task, the worker still leaves, once;
        // the group may be gone right after.
        OnLeave ended([&group, &debt]() noexcept {
            group.m_workers.fetch_sub(1, std::memory_order_relaxed);
            group.release(debt + 1, false);
        });
        debt = group.drain();
        ended.dismiss();
    }
    group.m_workers.fetch_sub(1, std::memory_order_relaxed);
    // The finished tasks' units and the worker's own. Once this step has
    // taken busy to 0, the waiter may return from wait() and destroy the
    // group, this worker with it: nothing of either is touched after it.
    group.release(debt + 1, false);
    // Then any group's tasks: a thread that goes back to the pool would
    // come back only for the next task spawned, usually a small one.
    TaskGroup::helpAnywhere();
}

} // namespace TaskGroupDetail

TaskGroup::TaskGroup(TrelmThreadPool* pool)
    // Made inside a job's block (a loop's body, another group's task), no
    // pool means that job's pool, as for the algorithms.
    : m_pool(pool                    ? pool
             : currentParallelPool() ? currentParallelPool()
                                     : TrelmThreadPool::globalInstance()),
      m_id(newGroupId())
{
    const Frame* frame = t_frame;
    if (!frame) {
        // Made outside every task: a root, where idle pool threads look.
        m_rootSlot = takeRootSlot(this);
        return;
    }
    // The running task's group lives at least as long as this constructor.
    const TaskGroup& parent = *frame->group;
    m_depth = parent.m_depth + 1;
    m_lineage[0] = parent.m_id;
    for (int i = 1; i < LineageDepth; ++i)
        m_lineage[i] = parent.m_lineage[i - 1];
}

void TaskGroup::handOnOwnTasks() noexcept
{
    ThreadRecord* const own = t_record;
    if (!own)
        return;
    while (true) {
        const Deque::Entry entry = own->deque.pop();
        if (!entry.item)
            return;
        try {
            entry.tag->adopt(entry.item);
        } catch (...) {
            // Left to thieves, and to the record's next owner.
            own->deque.putBack(entry);
            return;
        }
    }
}

bool TaskGroup::helpRoots()
{
    bool ran = false;
    for (RootSlot& slot : rootSlots()) {
        if (slot.group.load(std::memory_order_relaxed) == nullptr)
            continue;
        slot.visitors.fetch_add(1, std::memory_order_seq_cst);
        // Also when the thread ends in one of the group's tasks.
        const OnLeave leave(
            [&slot]() noexcept { slot.visitors.fetch_sub(1, std::memory_order_seq_cst); });
        if (TaskGroup* group = slot.group.load(std::memory_order_seq_cst))
            ran = runOne(group->hasTask() ? popFront(group->m_home) : nullptr, group) || ran;
    }
    return ran;
}

bool TaskGroup::runOne(Task* task, TaskGroup* group)
{
    if (!task)
        return false;
    std::uint64_t debt = 0;
    // After a return and after the thread's end in the task alike.
    const OnLeave done([group, &debt]() noexcept { group->release(debt, false); });
    group->execute(task, debt);
    return true;
}

void TaskGroup::helpAnywhere()
{
    // Finished tasks' units are held back while the tasks found belong to
    // the same group, and passed to the tasks they spawn, as in drain():
    // a tree of tasks then costs no update of its group's state per task.
    // They are released before a task of another group runs, and before
    // this thread pauses: the group cannot end while they are held.
    TaskGroup* held = nullptr;
    std::uint64_t debt = 0;
    const auto releaseHeld = [&held, &debt]() noexcept {
        if (held)
            held->release(std::exchange(debt, 0), false);
        held = nullptr;
    };
    // Also when the thread ends in a task.
    const OnLeave ended(releaseHeld);
    // A few rounds with nothing found before going back to the pool, so
    // that the tasks spawned meanwhile are found without a wake-up. The
    // rounds grow apart: each reads the ends of every deque, lines that
    // the threads at work write.
    for (int pauses = 1; pauses <= MaxIdlePauses;) {
        TaskGroup* group = nullptr;
        if (Task* task = findTask(nullptr, nullptr, group)) {
            if (group != held) {
                releaseHeld();
                held = group;
            }
            group->execute(task, debt);
            pauses = 1;
            continue;
        }
        releaseHeld();
        if (helpRoots()) {
            pauses = 1;
            continue;
        }
        for (int i = 0; i < pauses; ++i)
            TrelmPrivate::spinPause();
        pauses *= 2;
    }
}

} // namespace TrelmConcurrent
