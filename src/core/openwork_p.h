// Internal: the pool's board of open work, which idle threads join of their
// own accord (TrelmThreadPool::publish(), TrelmOpenWork).
//
// A job that wants more threads publishes once, in one of OpenSlots slots; an
// idle thread that is still spinning looks at the board between two looks at
// its own hand-off slot, and joins what it finds with one call of join().
// The job pays two atomic operations however many threads join, instead of a
// start for each, and the threads arrive in parallel.
//
// The state: per slot, the published work and the number of threads looking
// at it (`joining`); for the board, two bitmaps of slots, `owned` (the slot
// belongs to a publisher, from publish() to the end of unpublish()) and
// `open` (the slot is worth a look).
//
// Invariants:
//   O1  Only the owner of a slot's `owned` bit writes its `work`: the work,
//       once, at publish(), and null at unpublish(). So a slot holds at most
//       one publication between taking and releasing its bit, and a number
//       that unpublish() is given names one publication.
//   O2  A thread reads a slot's `work`, and calls join() on what it found,
//       only between its increment and its decrement of that slot's
//       `joining` (its visit).
//   O3  unpublish() empties `work`, then waits until `joining` is 0, and
//       only then releases the slot. The increment and the load of a visit,
//       and the store of null and the loads of `joining` in unpublish(), are
//       seq_cst, the two halves of Dekker's protocol: either the visit's load
//       comes after the store in their single total order and finds null, or
//       the increment comes before unpublish()'s loads, which then wait for
//       the decrement (a release, synchronising with the load that sees 0).
//       So once unpublish() returns no thread is in join() and none will
//       call it: the work may be destroyed.
//   O4  `open` is a hint and owns nothing: a bit is set after its slot's
//       `work` is stored and cleared before it is emptied, and by a visitor
//       whose join() returned null, from inside its visit. By O3 the slot
//       cannot change hands during a visit, so a visitor never clears the bit
//       of a later publication. A thread that misses a bit only misses a
//       chance to join.
//
// Memory ordering of a join: the publisher's seq_cst store of `work` is a
// release, and the visitor's seq_cst load of it an acquire: join() sees the
// work as it was when published. What join() hands back is run by the
// visitor's own thread.
//
// The model: tests/model/openwork.pml, with broken variants.
#ifndef TRELM_CORE_OPENWORK_P_H
#define TRELM_CORE_OPENWORK_P_H

#include <core/threadpool>

#include <array>
#include <atomic>
#include <cstdint>

namespace TrelmPrivate {

class OpenWorkBoard
{
public:
    // Publications shown at once: a few jobs at a time want threads on a
    // machine's processors; a job that finds the board full recruits by
    // starting threads instead.
    static constexpr int OpenSlots = 8;

    OpenWorkBoard() = default;
    OpenWorkBoard(const OpenWorkBoard&) = delete;
    OpenWorkBoard& operator=(const OpenWorkBoard&) = delete;

    // TrelmThreadPool::publish() and unpublish().
    int publish(TrelmOpenWork* work) noexcept;
    void unpublish(int number, TrelmOpenWork* work) noexcept;

    // Whether any slot is worth a look; a relaxed read of one line that
    // changes only at publications, for the idle spin.
    bool anyOpen() const noexcept { return m_open.load(std::memory_order_relaxed) != 0; }

    // Visits the open slots once, from `first` on, and returns what the
    // first join() that accepted handed back; null when none did.
    TrelmRunnable* join(unsigned first) noexcept;

    // In the child of fork(): the parent's publications are not the
    // child's; nobody visits (the parent's threads stayed there).
    void forgetInChild() noexcept;

private:
    struct alignas(64) Slot
    {
        std::atomic<TrelmOpenWork*> work{nullptr};
        std::atomic<int> joining{0}; // visits in progress (O2)
    };

    alignas(64) std::atomic<std::uint32_t> m_open{0}; // O4
    std::atomic<std::uint32_t> m_owned{0};            // O1
    std::array<Slot, OpenSlots> m_slots{};
};

} // namespace TrelmPrivate

#endif // TRELM_CORE_OPENWORK_P_H
