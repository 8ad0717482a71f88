// Internal: how long an idle pool thread spins before it sleeps.
//
// Waking a sleeping thread costs the starter a system call (some
// microseconds) and the sleeper a scheduler wake-up, some microseconds
// typically and, now and then, up to milliseconds. A thread that spins
// takes a hand-off within a microsecond. So an idle thread spins:
//   - always for MinIdleSpinNs, which catches work that comes back at once;
//   - then for as long as the pool is busy: some thread was claimed within
//     the last MaxIdleSpinNs. Programs that run parallel loops now and then
//     (a frame, a request, a solver step) typically leave gaps of a few
//     milliseconds between them, and find the pool hot;
//   - but only while busy and spinning threads together leave a processor
//     free, so that spinning never takes a processor from a thread at work
//     or from the thread that starts the next job, while the machine as a
//     whole has no more runnable threads than processors (other programs,
//     or another runtime in this one, then get the processors back), and
//     while the hypervisor has not recently taken processor time away (on
//     a shared host, what spinning burns the host takes back from the
//     threads at work; see machineCrowded());
//   - and not at all on the processor of the thread that handed it its last
//     runnable: the scheduler often puts a woken thread there, and spinning
//     would keep that thread, still at work, from running until the
//     scheduler's next tick.
// And a spinning thread gives way: every YieldEveryNs it yields its
// processor, and if another thread ran meanwhile (the yield took longer
// than YieldEveryNs), it stops spinning and sleeps. The scheduler often
// queues a thread that wakes, the program's own threads included, on a
// processor where a pool thread spins, and it does not preempt a running
// thread for one that slept only briefly: without the yield that thread
// would wait for the next tick (docs/design/threadpool.md has what that
// cost a program's threads). A yield that comes back late
// because the hypervisor took the processor away stops the spin as well,
// which is as it should be: spinning there burns time the host takes from
// the threads at work. A yield costs little next to a spinning processor.
// What it costs: after the last job, each idle thread burns at most
// MaxIdleSpinNs of processor time, and then none; an idle pool is cold.
//
// The policy reads the machine's load through SystemLoad, a small interface,
// so that a test can script a crowded machine; the pool's own counts (threads
// at work, threads spinning) come from the pool.
#ifndef TRELM_CORE_IDLESPIN_P_H
#define TRELM_CORE_IDLESPIN_P_H

#include "core/backoff_p.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>

#include <sched.h>

namespace TrelmPrivate {

constexpr std::int64_t MinIdleSpinNs = 50'000;
constexpr std::int64_t YieldEveryNs = 20'000;
constexpr std::int64_t MaxIdleSpinNs = 4'000'000;
constexpr std::int64_t BusyStampNs = 10'000;
constexpr std::int64_t CrowdCheckNs = 1'000'000;
constexpr std::int64_t StealMemoryNs = 50'000'000;

inline std::int64_t monotonicNs() noexcept
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The machine's load as the idle spin sees it. Implementations are called by
// one spinning thread at a time, at most once per CrowdCheckNs and pool.
// Trivially destructible on purpose (no virtual destructor: nobody deletes
// one through this type), so that the process's own can live in static
// storage and stay usable through the whole of static destruction.
class SystemLoad
{
public:
    // Threads runnable on the machine now, the caller included; -1 when
    // unknown.
    virtual int runnableThreads() noexcept = 0;
    // Processor time that the hypervisor has taken from this machine so far,
    // in ticks; -1 when unknown.
    virtual long long stolenTicks() noexcept = 0;

protected:
    constexpr SystemLoad() noexcept = default;
    ~SystemLoad() = default;
    SystemLoad(const SystemLoad&) = default;
    SystemLoad& operator=(const SystemLoad&) = default;
};

// The kernel's figures, from /proc/loadavg and /proc/stat; each file is
// opened for the one reading and closed again, so no descriptor stays open.
SystemLoad& kernelLoad() noexcept;

// One pool's idle spin: what the pool's threads share about spinning, and
// the decisions made from it.
class IdleSpin
{
public:
    explicit IdleSpin(int processors, SystemLoad& load = kernelLoad()) noexcept
        : m_processors(processors), m_load(&load)
    {
    }

    // A thread of the pool has just taken a runnable at `now`: the pool is
    // busy.
    void noteBusy(std::int64_t now) noexcept
    {
        // Written only when it moved on noticeably, so that back-to-back
        // claims do not all write the same line.
        if (now - m_lastClaimNs.load(std::memory_order_relaxed) > BusyStampNs)
            m_lastClaimNs.store(now, std::memory_order_relaxed);
    }

    // Whether spinning would take processor time that others need; see
    // idlespin.cpp.
    bool machineCrowded(std::int64_t now) noexcept;

    // After the first MinIdleSpinNs, at `now`: whether a thread counted among
    // the spinners may go on spinning while `active` threads of the pool are
    // at work.
    bool keepSpinning(std::int64_t now, int active) noexcept
    {
        // Stay hot while the pool is busy, but never on a processor that a
        // busy thread could use: busy pool threads and spinning ones
        // together leave one processor free, for the thread that starts the
        // next job (and takes part in it).
        const bool busyPool = now - m_lastClaimNs.load(std::memory_order_relaxed) < MaxIdleSpinNs;
        // Evaluated whether or not the pool is busy, so that the load is
        // followed (and stolen time seen when it happens) while threads spin.
        const bool spareProcessor =
            active + m_spinners.load(std::memory_order_relaxed) < m_processors
            && !machineCrowded(now);
        return busyPool && spareProcessor;
    }

    // Spins until take() succeeds (true) or the thread should sleep (false,
    // after a last take()). `starterCpu` is the processor of the thread that
    // handed over the worker's last runnable; `active` the pool's count of
    // threads at work.
    template <class Take>
    bool spinWhileHot(int starterCpu, const std::atomic<int>& active, Take take) noexcept;

    // In the child of fork(): the parent's spinners are not there.
    void forgetSpinnersInChild() noexcept { m_spinners.store(0, std::memory_order_relaxed); }

private:
    // Counts the calling thread among the spinners while it lives.
    class Spinner;

    // A hint (relaxed, racy on purpose): when a thread was last claimed.
    alignas(64) std::atomic<std::int64_t> m_lastClaimNs{0};
    std::atomic<int> m_spinners{0}; // threads in the long part of their spin
    // What machineCrowded() last found, and when.
    std::atomic<std::int64_t> m_crowdCheckedNs{0};
    std::atomic<bool> m_crowded{false};
    std::atomic<long long> m_stealTicks{-1};
    std::atomic<std::int64_t> m_stolenAtNs{0};
    const int m_processors;
    SystemLoad* const m_load;
};

class IdleSpin::Spinner
{
public:
    explicit Spinner(std::atomic<int>& spinners) noexcept : m_spinners(spinners) {}
    Spinner(const Spinner&) = delete;
    Spinner& operator=(const Spinner&) = delete;
    ~Spinner() { stop(); }

    void count() noexcept
    {
        if (!m_counted)
            m_spinners.fetch_add(1, std::memory_order_relaxed);
        m_counted = true;
    }
    void stop() noexcept
    {
        if (m_counted)
            m_spinners.fetch_sub(1, std::memory_order_relaxed);
        m_counted = false;
    }
    bool counted() const noexcept { return m_counted; }

private:
    std::atomic<int>& m_spinners;
    bool m_counted = false;
};

template <class Take>
bool IdleSpin::spinWhileHot(int starterCpu, const std::atomic<int>& active, Take take) noexcept
{
    if (take())
        return true;
    // The scheduler often puts a woken thread on the processor of the
    // thread that woke it. Spinning there would keep that thread, still at
    // work on the same job, from running until the scheduler's next tick
    // (4 ms on many kernels): sleep at once instead, which gives the
    // processor back.
    if (sched_getcpu() == starterCpu)
        return false;
    const std::int64_t start = monotonicNs();
    Spinner spinner(m_spinners);
    std::int64_t yieldedAt = start;
    for (;;) {
        if (Backoff::idleStep(take))
            return true;
        std::int64_t now = monotonicNs();
        if (now - yieldedAt >= YieldEveryNs) {
            sched_yield();
            yieldedAt = monotonicNs();
            const bool someoneElseRan = yieldedAt - now > YieldEveryNs;
            now = yieldedAt;
            if (someoneElseRan) {
                // The processor is wanted: sleep rather than take it back
                // at the next yield's end.
                spinner.stop();
                return take();
            }
        }
        if (now - start < MinIdleSpinNs)
            continue;
        spinner.count();
        if (keepSpinning(now, active.load(std::memory_order_relaxed)))
            continue;
        spinner.stop();
        return take();
    }
}

} // namespace TrelmPrivate

#endif // TRELM_CORE_IDLESPIN_P_H
