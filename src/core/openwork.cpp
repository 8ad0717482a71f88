// The board of open work: publishing, visiting and joining, unpublishing.
// The protocol and its invariants (O1 to O4) are in openwork_p.h.
#include "core/openwork_p.h"

#include "core/backoff_p.h"
#include "core/invariant_p.h"

#include <bit>

namespace TrelmPrivate {

int OpenWorkBoard::publish(TrelmOpenWork* work) noexcept
{
    constexpr std::uint32_t all = (std::uint32_t{1} << OpenSlots) - 1;
    std::uint32_t owned = m_owned.load(std::memory_order_relaxed);
    int number = -1;
    Backoff backoff;
    for (;;) {
        const std::uint32_t free = ~owned & all;
        if (free == 0)
            return -1;
        number = std::countr_zero(free);
        // Relaxed: taking the bit publishes nothing; the store of the work
        // below does (O1).
        if (m_owned.compare_exchange_weak(owned, owned | (std::uint32_t{1} << number),
                                          std::memory_order_relaxed))
            break;
        backoff.retry();
    }
    Slot& slot = m_slots[static_cast<unsigned>(number)];
    // Empty, though perhaps visited: a thread that read a stale `open` may be
    // looking at the free slot; it finds null, or this work, which it may
    // then join as any visitor (O2, O3).
    TRELM_INVARIANT(slot.work.load(std::memory_order_relaxed) == nullptr,
                    "a slot taken for a publication is empty (O1, O3)");
    // The release of everything the work was built with, to the visitors'
    // load (see "Memory ordering of a join").
    slot.work.store(work, std::memory_order_seq_cst);
    m_open.fetch_or(std::uint32_t{1} << number, std::memory_order_release);
    return number;
}

void OpenWorkBoard::unpublish(int number, TrelmOpenWork* work) noexcept
{
    if (number < 0 || number >= OpenSlots)
        return;
    Slot& slot = m_slots[static_cast<unsigned>(number)];
    // Only the owner writes the slot (O1): any other value means the child
    // of fork() forgot this publication.
    if (slot.work.load(std::memory_order_relaxed) != work)
        return;
    const std::uint32_t bit = std::uint32_t{1} << number;
    m_open.fetch_and(~bit, std::memory_order_relaxed); // O4: before it is emptied
    slot.work.store(nullptr, std::memory_order_seq_cst);
    // O3: the visits that may have read the work end within a join() each.
    Backoff backoff;
    while (slot.joining.load(std::memory_order_seq_cst) != 0)
        backoff.retry();
    // Release: the next owner's store of its work comes after every visit of
    // this one.
    m_owned.fetch_and(~bit, std::memory_order_release);
}

TrelmRunnable* OpenWorkBoard::join(unsigned first) noexcept
{
    const std::uint32_t open = m_open.load(std::memory_order_relaxed);
    if (open == 0)
        return nullptr;
    // From `first` on, so that the visitors of several publications spread
    // over them rather than all trying the lowest first.
    const unsigned shift = first % OpenSlots;
    // The open bits rotated right by `shift` within OpenSlots bits: bit k
    // stands for slot (k + shift) % OpenSlots.
    std::uint32_t order =
        ((open >> shift) | (open << (OpenSlots - shift))) & ((std::uint32_t{1} << OpenSlots) - 1);
    while (order != 0) {
        const unsigned index = (static_cast<unsigned>(std::countr_zero(order)) + shift) % OpenSlots;
        order &= order - 1;
        Slot& slot = m_slots[index];
        // The visit (O2, O3): announced before the work is read.
        slot.joining.fetch_add(1, std::memory_order_seq_cst);
        TrelmOpenWork* const work = slot.work.load(std::memory_order_seq_cst);
        TrelmRunnable* runnable = work ? work->join() : nullptr;
        if (work && !runnable) // O4: from inside the visit
            m_open.fetch_and(~(std::uint32_t{1} << index), std::memory_order_relaxed);
        slot.joining.fetch_sub(1, std::memory_order_release);
        if (runnable)
            return runnable;
    }
    return nullptr;
}

void OpenWorkBoard::forgetInChild() noexcept
{
    m_open.store(0, std::memory_order_relaxed);
    m_owned.store(0, std::memory_order_relaxed);
    for (Slot& slot : m_slots) {
        slot.work.store(nullptr, std::memory_order_relaxed);
        slot.joining.store(0, std::memory_order_relaxed);
    }
}

} // namespace TrelmPrivate
