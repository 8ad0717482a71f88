// Where threads find tasks: a group's home stack, for the tasks spawned by
// threads outside every task, a vector under a mutex held for a few
// instructions whose atomic size lets a thread pass over an empty stack
// without the lock; and the threads' deques (taskgroup_help.cpp), searched
// within a scope (see taskgroup_p.h).
#include "concurrent/algorithms/taskgroup_p.h"

#include <algorithm>
#include <new>

namespace TrelmConcurrent {

using namespace TaskGroupPrivate;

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

namespace {

// Where this thread's search of the other deques begins next, so that
// thieves spread out rather than all trying the same deque first.
[[gnu::tls_model("initial-exec")]] constinit thread_local unsigned t_nextVictim = 0;

// Attempts at one deque when other thieves keep taking the entry first.
constexpr int LostRetries = 4;

} // namespace

bool TaskGroup::covers(const TaskGroup& group) const noexcept
{
    if (&group == this)
        return true;
    const int levels = group.m_depth - m_depth;
    return levels > 0 && levels <= LineageDepth && group.m_lineage[levels - 1] == m_id;
}

TaskGroupDetail::Task* TaskGroup::findTask(const TaskGroup* scope, TaskGroup* home,
                                           TaskGroup*& group, bool ownDeque, bool* stolen) noexcept
{
    ThreadRecord* const own = t_record;
    // The bottom entry refused last time is still there, and still the
    // bottom one, if nothing was pushed since: only thieves take entries
    // meanwhile, from the other end.
    if (own && ownDeque && !(own->refusedAfter == own->pushes && own->refusedScope == scope)) {
        const Deque::Entry entry = own->deque.pop();
        if (entry.item) {
            // Ours, so its group lives: its lineage may be read.
            if (!scope || scope->covers(*entry.tag)) {
                group = entry.tag;
                return entry.item;
            }
            own->deque.putBack(entry);
            own->refusedAfter = own->pushes;
            own->refusedScope = scope;
        }
    }
    if (home) {
        if (Task* task = popFront(home->m_home)) {
            group = home;
            return task;
        }
    }
    const int count = recordCount();
    if (count == 0)
        return nullptr;
    // The scope's own tasks are taken on the tag alone; others only after
    // the hazard pointer has made their group safe to read (taskgroup_p.h).
    // An entry refused once is not looked at again while it is stored.
    ThreadRecord::Refusal* refusal = nullptr;
    const auto accept = [scope, own, &refusal](const TaskGroup* tag, std::int64_t index,
                                               auto&& stillThere) noexcept {
        if (!scope || tag == scope)
            return true;
        if (!own)
            return false;
        if (refusal->index == index && refusal->scope == scope)
            return false;
        own->hazard.store(tag, std::memory_order_seq_cst);
        const bool covered = stillThere() && scope->covers(*tag);
        own->hazard.store(nullptr, std::memory_order_release);
        if (!covered)
            *refusal = {refusal->victim, index, scope};
        return covered;
    };
    ThreadRecord::Refusal spare;
    const unsigned start = t_nextVictim++;
    for (int i = 0; i < count; ++i) {
        const unsigned at = (start + unsigned(i)) % unsigned(count);
        ThreadRecord* victim = record(int(at));
        if (!victim || victim == own || victim->deque.looksEmpty())
            continue;
        refusal = own ? &own->refused[at % unsigned(ThreadRecord::Refusals)] : &spare;
        if (refusal->victim != victim)
            *refusal = {victim, -1, nullptr};
        Deque::Entry entry;
        for (int attempt = 0; attempt < LostRetries; ++attempt) {
            const Deque::StealResult result = victim->deque.steal(entry, accept);
            if (result == Deque::StealResult::Taken) {
                group = entry.tag;
                if (stolen)
                    *stolen = true;
                return entry.item;
            }
            if (result != Deque::StealResult::Lost)
                break;
        }
    }
    return nullptr;
}

void TaskGroup::runStolen(Task* task, TaskGroup* group, std::uint64_t& debt)
{
    ThreadRecord* const outer = t_record;
    ThreadRecord* const inner =
        outer && !outer->deque.looksEmpty() ? nestedRecord(*outer) : nullptr;
    if (!inner) {
        group->execute(task, debt);
        return;
    }
    t_record = inner;
    // After a return and after the thread's end in the task alike: what the
    // task left behind was spawned within this thread's scope, and goes back
    // to the deque it would have been pushed on.
    const OnLeave back([outer, inner]() noexcept {
        t_record = outer;
        while (true) {
            const Deque::Entry entry = inner->deque.pop();
            if (!entry.item)
                return;
            try {
                outer->deque.push(entry.item, entry.tag);
            } catch (...) {
                // Left to thieves, and to this thread's next use of the
                // inner deque.
                inner->deque.putBack(entry);
                return;
            }
        }
    });
    group->execute(task, debt);
}

void TaskGroup::uncoverOwnTasks(const TaskGroup* scope)
{
    ThreadRecord* const own = t_record;
    if (!own)
        return;
    own->refusedScope = nullptr;
    if (!own->deque.holdsBelowBottom(scope))
        return;
    while (true) {
        const Deque::Entry entry = own->deque.pop();
        if (!entry.item)
            return;
        if (scope->covers(*entry.tag)) {
            own->deque.putBack(entry);
            return;
        }
        try {
            entry.tag->adopt(entry.item);
        } catch (const std::bad_alloc&) {
            // Left where it was: the waiter's own tasks below it wait for
            // a thief.
            own->deque.putBack(entry);
            return;
        }
    }
}

void TaskGroup::adopt(Task* task)
{
    // A unit of this thread's own keeps the group alive until the waiter
    // has been woken to find the task (as in run() from outside).
    m_state.fetch_add(1, std::memory_order_relaxed);
    std::size_t waiting = 0;
    try {
        waiting = push(m_home, task);
    } catch (...) {
        release(1, false);
        throw;
    }
    recruit(waiting);
    release(1, true);
}

bool TaskGroup::hasTask() const noexcept
{
    return m_home.size.load(std::memory_order_relaxed) != 0;
}

} // namespace TrelmConcurrent
