// The pool's worker places and idle bitmaps; see workerslots_p.h.
#include "core/workerslots_p.h"

#include <bit>
#include <new>

namespace TrelmPrivate {

WorkerSlots::~WorkerSlots()
{
    for (auto& chunk : chunks)
        delete chunk.load(std::memory_order_relaxed);
}

PoolWorker* WorkerSlots::claimIn(Chunk* chunk, std::uint64_t candidates) noexcept
{
    // Not a retry of one word's update: a lost bit is someone else's claim,
    // and the loop goes on to the next candidate at once.
    while (candidates != 0) {
        const std::uint64_t bit = std::uint64_t{1} << std::countr_zero(candidates);
        const std::uint64_t before = chunk->idleBits.fetch_and(~bit, std::memory_order_acq_rel);
        if ((before & bit) != 0)
            return &chunk->workers[static_cast<std::size_t>(std::countr_zero(bit))];
        // Someone else took it; look again at what is idle now.
        candidates &= before & ~bit;
    }
    return nullptr;
}

// The lowest places are taken first, so that under light load the same few
// threads do the work and the others sleep and, eventually, expire.
PoolWorker* WorkerSlots::claimIdle() noexcept
{
    const int count = chunkCount.load(std::memory_order_acquire);
    for (int pass = 0; pass < 2; ++pass) {
        for (int i = 0; i < count; ++i) {
            Chunk* chunk = chunks[static_cast<std::size_t>(i)].load(std::memory_order_acquire);
            // seq_cst: the load that start() pairs with a worker going idle.
            std::uint64_t idle = chunk->idleBits.load(std::memory_order_seq_cst);
            if (pass == 0)
                idle &= chunk->awakeBits.load(std::memory_order_relaxed);
            if (PoolWorker* worker = claimIn(chunk, idle)) {
                TRELM_INVARIANT(worker->task.load(std::memory_order_relaxed) == nullptr,
                                "an idle worker's slot is empty (W4)");
                return worker;
            }
        }
    }
    return nullptr;
}

void WorkerSlots::setAwakeHint(PoolWorker* worker, bool awake) noexcept
{
    if (worker->awakeBitSet == awake)
        return;
    worker->awakeBitSet = awake;
    // Relaxed: a hint for the choice of worker, never for ownership.
    if (awake)
        worker->chunk->awakeBits.fetch_or(worker->bit, std::memory_order_relaxed);
    else
        worker->chunk->awakeBits.fetch_and(~worker->bit, std::memory_order_relaxed);
}

int WorkerSlots::countIdle(bool awakeOnly) const noexcept
{
    int idle = 0;
    const int count = chunkCount.load(std::memory_order_acquire);
    for (int i = 0; i < count; ++i) {
        const Chunk* chunk = chunks[static_cast<std::size_t>(i)].load(std::memory_order_acquire);
        std::uint64_t bits = chunk->idleBits.load(std::memory_order_relaxed);
        if (awakeOnly)
            bits &= chunk->awakeBits.load(std::memory_order_relaxed);
        idle += std::popcount(bits);
    }
    return idle;
}

PoolWorker* WorkerSlots::freePlaceLocked() noexcept
{
    if (!freePlaces.empty()) {
        PoolWorker* worker = freePlaces.back();
        freePlaces.pop_back();
        return worker;
    }
    if (placesMade == ChunkBits * MaxChunks)
        return nullptr;
    const auto chunkIndex = static_cast<std::size_t>(placesMade / ChunkBits);
    if (placesMade % ChunkBits == 0) {
        auto* chunk = new (std::nothrow) Chunk;
        if (!chunk)
            return nullptr;
        for (std::size_t i = 0; i < ChunkBits; ++i) {
            chunk->workers[i].chunk = chunk;
            chunk->workers[i].bit = std::uint64_t{1} << i;
        }
        chunks[chunkIndex].store(chunk, std::memory_order_release);
        chunkCount.store(static_cast<int>(chunkIndex) + 1, std::memory_order_release);
    }
    Chunk* chunk = chunks[chunkIndex].load(std::memory_order_relaxed);
    PoolWorker* worker = &chunk->workers[static_cast<std::size_t>(placesMade % ChunkBits)];
    ++placesMade;
    // seq_cst, like the hand-off: withdraw() must not miss a place made for a
    // start that it races (see ThreadPoolPrivate::withdraw()).
    placeCount.store(placesMade, std::memory_order_seq_cst);
    return worker;
}

void WorkerSlots::keepPlaceLocked(PoolWorker* worker) noexcept
{
    try {
        freePlaces.push_back(worker);
    } catch (...) {
        // The place is lost for reuse; the pool still joins its thread.
    }
}

void WorkerSlots::forgetThreadsInChild(PoolWorker* self) noexcept
{
    const int made = placeCount.load(std::memory_order_relaxed);
    for (int i = 0; i < made; ++i) {
        PoolWorker& worker = workerAt(i);
        if (&worker == self)
            continue;
        // The handle names a thread of the parent: overwritten, not
        // destroyed, which would end the process (it is joinable).
        new (&worker.thread) std::thread();
        worker.task.store(nullptr, std::memory_order_relaxed);
        worker.sleep.store(Awake, std::memory_order_relaxed);
        worker.starterCpu.store(-1, std::memory_order_relaxed);
        worker.awakeBitSet = false;
    }
    const int chunksMade = chunkCount.load(std::memory_order_relaxed);
    for (int i = 0; i < chunksMade; ++i) {
        Chunk* chunk = chunks[static_cast<std::size_t>(i)].load(std::memory_order_relaxed);
        chunk->idleBits.store(0, std::memory_order_relaxed);
        chunk->awakeBits.store(self && self->chunk == chunk && self->awakeBitSet ? self->bit : 0,
                               std::memory_order_relaxed);
    }
    freePlaces.clear();
    try {
        freePlaces.reserve(static_cast<std::size_t>(made));
    } catch (...) {
        // keepPlaceLocked() below keeps what it can.
    }
    // Highest first, so that the lowest places are reused first, as in a new
    // pool.
    for (int i = made - 1; i >= 0; --i) {
        if (&workerAt(i) != self)
            keepPlaceLocked(&workerAt(i));
    }
}

} // namespace TrelmPrivate
