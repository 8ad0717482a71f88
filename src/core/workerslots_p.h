// Internal: the pool's worker places and idle bitmaps.
//
// Each thread has a PoolWorker: a hand-off slot `task`, a sleep word and its
// std::thread. Workers live in chunks of 64; each chunk has two bitmaps, one
// bit per worker:
//
//   idleBits   set: the worker is idle and may be claimed. Clearing a set
//              bit is the claim: whoever clears it (with one fetch_and that
//              sees the bit set) owns the worker until it gives it back.
//   awakeBits  a hint: set while the worker is not asleep. Starters prefer
//              idle workers that are awake, which take a hand-off within
//              nanoseconds and need no system call to wake. The hint is
//              never trusted for ownership.
//
// Invariants:
//   W1  Only the owner of a worker's claim writes a runnable into its slot,
//       and only while the slot is empty.
//   W2  A runnable in a slot leaves it exactly once: either the worker takes
//       it (exchange to null) and runs it, or withdraw() takes it back
//       (compare-and-swap from that runnable to null). The two operations
//       are single read-modify-writes on the same word, so exactly one wins.
//   W3  The winner of W2 owns the claim afterwards: the worker while it
//       runs the runnable, withdraw() until it sets the idle bit again.
//   W4  A worker whose idle bit is set waits in waitForTask() (or is about
//       to) and its slot is empty.
//   W5  A worker that exits (expiry, surplus, stop) owns its own claim when
//       it does, so nobody can hand it a runnable afterwards.
//
// Places are made under the pool's lock and never freed before the pool:
// an exited worker's place goes on a list for reuse, so that the scans of
// claimIdle() and withdraw() may read any place below placeCount at any time.
#ifndef TRELM_CORE_WORKERSLOTS_P_H
#define TRELM_CORE_WORKERSLOTS_P_H

#include <core/runnable>

#include "core/invariant_p.h"

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <thread>
#include <vector>

namespace TrelmPrivate {

constexpr int ChunkBits = 64;
constexpr int MaxChunks = 1024; // 65536 threads
constexpr std::size_t LineSize = 64;

enum SleepState : std::uint32_t { Awake = 0, Sleeping = 1 };

struct Chunk;

struct alignas(LineSize) PoolWorker
{
    std::atomic<TrelmRunnable*> task{nullptr};
    std::atomic<std::uint32_t> sleep{Awake};
    Chunk* chunk = nullptr;
    std::uint64_t bit = 0;
    std::thread thread;
    // The processor of the thread that handed over the last runnable.
    std::atomic<int> starterCpu{-1};
    // When a starter last woke the worker from its sleep (monotonicNs()).
    std::atomic<std::int64_t> wokenAtNs{0};
    // Used only by the worker's own thread.
    bool awakeBitSet = false;
    // The arrival of the last job the worker took part in (see idlespin_p.h).
    std::int64_t tookPartIn = 0;
};

struct Chunk
{
    alignas(LineSize) std::atomic<std::uint64_t> idleBits{0};
    std::atomic<std::uint64_t> awakeBits{0};
    std::array<PoolWorker, ChunkBits> workers;
};

class WorkerSlots
{
public:
    WorkerSlots() = default;
    ~WorkerSlots();
    WorkerSlots(const WorkerSlots&) = delete;
    WorkerSlots& operator=(const WorkerSlots&) = delete;

    // Finds and claims an idle worker, awake ones first; null when none is
    // idle.
    PoolWorker* claimIdle() noexcept;

    // Gives the claim back: the worker is idle again. Only the owner of the
    // claim does (W3).
    static void makeIdle(PoolWorker* worker) noexcept
    {
        const std::uint64_t before =
            worker->chunk->idleBits.fetch_or(worker->bit, std::memory_order_seq_cst);
        TRELM_INVARIANT((before & worker->bit) == 0,
                        "only the owner of a worker's claim makes it idle again (W3)");
    }

    // Clears the worker's own idle bit; true when it was set (the worker
    // now owns itself).
    static bool claimSelf(PoolWorker* worker) noexcept
    {
        return (worker->chunk->idleBits.fetch_and(~worker->bit, std::memory_order_acq_rel)
                & worker->bit)
               != 0;
    }

    // Whether the worker is idle now; for assertions by its owner.
    static bool isIdle(const PoolWorker* worker) noexcept
    {
        return (worker->chunk->idleBits.load(std::memory_order_relaxed) & worker->bit) != 0;
    }

    // Sets or clears the worker's awake hint; called by the worker itself.
    static void setAwakeHint(PoolWorker* worker, bool awake) noexcept;

    // The worker of place `index`, below placeCount.
    PoolWorker& workerAt(int index) const noexcept
    {
        Chunk* chunk =
            chunks[static_cast<std::size_t>(index / ChunkBits)].load(std::memory_order_acquire);
        return chunk->workers[static_cast<std::size_t>(index % ChunkBits)];
    }

    // Idle threads, or only those still spinning. A snapshot.
    int countIdle(bool awakeOnly) const noexcept;

    // A place for a new thread: a reused one, or a new one (with a new chunk
    // every 64). Null when none can be had. Under the pool's lock.
    PoolWorker* freePlaceLocked() noexcept;
    // Puts an exited worker's place on the list for reuse. Under the lock.
    void keepPlaceLocked(PoolWorker* worker) noexcept;

    // In the child of fork(): no worker has a thread but `self` (the calling
    // one, or null); every other place is free, and nobody is idle. Under
    // the lock.
    void forgetThreadsInChild(PoolWorker* self) noexcept;

    // Workers ever made; their slots are scanned.
    int places() const noexcept { return placeCount.load(std::memory_order_seq_cst); }

private:
    static PoolWorker* claimIn(Chunk* chunk, std::uint64_t candidates) noexcept;

    std::array<std::atomic<Chunk*>, MaxChunks> chunks{};
    std::atomic<int> chunkCount{0};
    std::atomic<int> placeCount{0};
    int placesMade = 0;                  // guarded by the pool's lock
    std::vector<PoolWorker*> freePlaces; // exited workers, for reuse; guarded by the lock
};

} // namespace TrelmPrivate

#endif // TRELM_CORE_WORKERSLOTS_P_H
