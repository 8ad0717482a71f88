// Internal: a work-stealing deque of one owner thread and any number of
// thieves. The owner pushes and pops at the bottom (the newest entry), the
// thieves take the top (the oldest). Each entry is an item and a tag, two
// pointers that a thief reads before it decides to take the entry, without
// touching what they point to. Kept, with its model and tests, for the
// task groups' work stacks; docs/design/sort-taskgroup.md has what using
// it for them gave, and why TaskGroup does not use it yet.
#ifndef TRELM_CONCURRENT_ALGORITHMS_WORKDEQUE_P_H
#define TRELM_CONCURRENT_ALGORITHMS_WORKDEQUE_P_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace TrelmConcurrent::TaskGroupPrivate {

// The protocol (a circular array between the indices top and bottom, as in
// the classic lock-free deque of Chase and Lev):
//
//   D1  The entries stored are those at indices top <= i < bottom; top only
//       grows, and only by a compare-and-swap from t to t + 1, which takes
//       the entry at t. Only the owner writes bottom.
//   D2  The owner writes the slot of index b only when b - top < capacity,
//       so a slot is overwritten only after the entry it held was taken:
//       a thief that read the slot of t and then wins the swap of top from
//       t took the entry that was there, not a later one.
//   D3  Every entry is taken exactly once: by a thief's swap of top, by the
//       owner's pop of an index above top (no thief can reach it, D4), or,
//       when one entry is left, by whoever wins the swap of top, the owner
//       included.
//   D4  A pop first lowers bottom, then reads top; a steal first reads top,
//       then bottom. Both pairs are sequentially consistent, so of an owner
//       popping index b and a thief stealing t == b at least one sees the
//       other: either the thief sees bottom <= t and gives up, or the owner
//       sees top == b, knows it races for the last entry and swaps for it.
//       With weaker orders each could see the other's old value and both
//       would take the entry (the model in tests/model checks this).
//
// Memory ordering, besides D4: a push stores the slot and then bottom with
// release; a thief's load of bottom is an acquire (seq_cst), so the item
// and whatever it points to are visible to the thief that takes it. A
// grown array is published with release and loaded with acquire. The swap
// of top needs no more than the sequential consistency it has for D4.
//
// Retired arrays stay allocated until the deque is destroyed: a thief may
// still read a slot of an array the owner has replaced; the entry it read
// there is then also in the new array, and D1 decides who takes it.
template <class Item, class Tag>
class WorkDeque
{
public:
    struct Entry
    {
        Item* item = nullptr;
        Tag* tag = nullptr;
    };

    enum class StealResult { Taken, Empty, Lost, Refused };

    WorkDeque() : m_array(new Array(InitialCapacity, nullptr)) {}
    WorkDeque(const WorkDeque&) = delete;
    WorkDeque& operator=(const WorkDeque&) = delete;
    ~WorkDeque()
    {
        Array* array = m_array.load(std::memory_order_relaxed);
        while (array) {
            Array* older = array->retired;
            delete array;
            array = older;
        }
    }

    // Owner only. May throw std::bad_alloc when the array must grow; the
    // deque is then unchanged.
    void push(Item* item, Tag* tag)
    {
        const std::int64_t b = m_bottom.load(std::memory_order_relaxed);
        const std::int64_t t = m_top.load(std::memory_order_acquire);
        Array* array = m_array.load(std::memory_order_relaxed);
        if (b - t >= array->capacity) // D2: no room without overwriting
            array = grow(array, t, b);
        array->at(b).item.store(item, std::memory_order_relaxed);
        array->at(b).tag.store(tag, std::memory_order_relaxed);
        m_bottom.store(b + 1, std::memory_order_release);
    }

    // Owner only, right after a pop() that returned `entry`: stores it back
    // at the bottom. The pop made room for it, so this never grows.
    void putBack(const Entry& entry) noexcept
    {
        const std::int64_t b = m_bottom.load(std::memory_order_relaxed);
        Array* array = m_array.load(std::memory_order_relaxed);
        array->at(b).item.store(entry.item, std::memory_order_relaxed);
        array->at(b).tag.store(entry.tag, std::memory_order_relaxed);
        m_bottom.store(b + 1, std::memory_order_release);
    }

    // Owner only: whether an entry below the bottom one has this tag. The
    // slots may be taken by thieves meanwhile: the answer is a hint.
    bool holdsBelowBottom(const Tag* tag) const noexcept
    {
        const std::int64_t b = m_bottom.load(std::memory_order_relaxed) - 1;
        Array* array = m_array.load(std::memory_order_relaxed);
        for (std::int64_t i = m_top.load(std::memory_order_acquire); i < b; ++i) {
            if (array->at(i).tag.load(std::memory_order_relaxed) == tag)
                return true;
        }
        return false;
    }

    // Owner only: the newest entry, or an empty one.
    Entry pop() noexcept
    {
        // Empty for sure, without the store: top only grows, so an old top
        // at or above bottom means a top at or above it now.
        if (m_bottom.load(std::memory_order_relaxed) <= m_top.load(std::memory_order_relaxed))
            return {};
        const std::int64_t b = m_bottom.load(std::memory_order_relaxed) - 1;
        Array* array = m_array.load(std::memory_order_relaxed);
        m_bottom.store(b, std::memory_order_seq_cst); // D4
        std::int64_t t = m_top.load(std::memory_order_seq_cst);
        if (t > b) {
            // It was empty: undo.
            m_bottom.store(b + 1, std::memory_order_relaxed);
            return {};
        }
        Entry entry = read(*array, b);
        if (t == b) {
            // The last entry: thieves may race for it (D3).
            if (!m_top.compare_exchange_strong(t, t + 1, std::memory_order_seq_cst,
                                               std::memory_order_relaxed))
                entry = {};
            m_bottom.store(b + 1, std::memory_order_relaxed);
        }
        return entry;
    }

    // Any thread. `accept(tag, index, stillThere)` decides on the oldest
    // entry before it is taken; `index` names that entry for as long as it
    // is stored (no other entry has it while top has not passed it);
    // stillThere() reloads top (sequentially consistent) and tells whether
    // that entry is still stored, so that a caller may protect what the tag
    // points to and then check that it was still alive. Taken: `out` holds the entry, which is the
    // caller's now. Lost: another thread took it first. Refused: accept() said no.
    template <class Accept>
    StealResult steal(Entry& out, Accept&& accept)
    {
        std::int64_t t = m_top.load(std::memory_order_seq_cst); // D4
        const std::int64_t b = m_bottom.load(std::memory_order_seq_cst);
        if (t >= b)
            return StealResult::Empty;
        Array* array = m_array.load(std::memory_order_acquire);
        const Entry entry = read(*array, t);
        const auto stillThere = [this, t]() noexcept {
            return m_top.load(std::memory_order_seq_cst) == t;
        };
        if (!accept(static_cast<Tag*>(entry.tag), t, stillThere))
            return StealResult::Refused;
        if (!m_top.compare_exchange_strong(t, t + 1, std::memory_order_seq_cst,
                                           std::memory_order_relaxed))
            return StealResult::Lost;
        out = entry;
        return StealResult::Taken;
    }

    // Any thread; a hint, exact only when the deque is quiet.
    bool looksEmpty() const noexcept
    {
        return m_bottom.load(std::memory_order_relaxed) <= m_top.load(std::memory_order_relaxed);
    }

    // After fork(), in the child, for a deque whose owner did not survive:
    // forgets every entry. Nobody else may use the deque at the time.
    void forgetAll() noexcept { m_top.store(m_bottom.load(std::memory_order_relaxed)); }

private:
    struct Slot
    {
        std::atomic<Item*> item{nullptr};
        std::atomic<Tag*> tag{nullptr};
    };
    struct Array
    {
        Array(std::int64_t n, Array* older)
            : capacity(n), mask(n - 1), slots(std::size_t(n)), retired(older)
        {
        }
        Slot& at(std::int64_t i) noexcept { return slots[std::size_t(i & mask)]; }
        const std::int64_t capacity;
        const std::int64_t mask;
        std::vector<Slot> slots;
        Array* const retired;
    };
    static constexpr std::int64_t InitialCapacity = 256;

    static Entry read(Array& array, std::int64_t i) noexcept
    {
        return {array.at(i).item.load(std::memory_order_relaxed),
                array.at(i).tag.load(std::memory_order_relaxed)};
    }

    // Owner only: twice the capacity, the entries top..bottom copied over.
    Array* grow(Array* old, std::int64_t t, std::int64_t b)
    {
        auto* fresh = new Array(old->capacity * 2, old);
        for (std::int64_t i = t; i < b; ++i) {
            fresh->at(i).item.store(old->at(i).item.load(std::memory_order_relaxed),
                                    std::memory_order_relaxed);
            fresh->at(i).tag.store(old->at(i).tag.load(std::memory_order_relaxed),
                                   std::memory_order_relaxed);
        }
        m_array.store(fresh, std::memory_order_release);
        return fresh;
    }

    alignas(64) std::atomic<std::int64_t> m_top{0};
    alignas(64) std::atomic<std::int64_t> m_bottom{0};
    std::atomic<Array*> m_array;
};

} // namespace TrelmConcurrent::TaskGroupPrivate

#endif // TRELM_CONCURRENT_ALGORITHMS_WORKDEQUE_P_H
