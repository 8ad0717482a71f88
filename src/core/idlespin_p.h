// Internal: how long an idle pool thread spins before it sleeps.
//
// Waking a sleeping thread costs the starter a system call (some
// microseconds) and the sleeper a scheduler wake-up, some microseconds
// typically and, now and then, up to milliseconds. A thread that spins
// takes a hand-off within a microsecond. So an idle thread spins:
//   - always for MinIdleSpinNs, which catches work that comes back at once;
//   - then for as long as the pool is busy: some thread was claimed within
//     the last SpinPayback wake-ups, as the pool measures them (at most
//     MaxIdleSpinNs): a spin that catches the next job saves a wake-up, and
//     spinning longer than a few of them to save one does not pay. Gaps of
//     milliseconds between jobs (a frame, a request, a solver step) are
//     left to the forecast below;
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
// MinIdleSpinNs and SpinPayback wake-ups of processor time, and then none; an
// idle pool is cold.
//
// Spinning through a gap pays only when the gap is short next to the wake-up
// it saves, so the pool also learns the rhythm of its jobs:
//   - an arrival is the first claim of a thread after the pool had no thread
//     at work; the pool keeps the periods between its last ArrivalSamples
//     arrivals, and each thread keeps which arrival it last took part in;
//   - it measures what a wake-up costs (from a starter's decision to wake a
//     sleeping thread until that thread runs) and how late a timed sleep
//     returns;
//   - from these, the forecast: the next arrival is expected after the last
//     one by one of the recent periods. Each period opens a window, merged
//     with the longer periods that follow within SpinPayback wake-ups of it,
//     and the forecast is the first window not yet closed: a steady rate has
//     one, jitter widens it, and a program that runs several loops a frame
//     has one for the gaps between its loops and one for the frame's; a
//     window needs WindowMinPeriods periods, so that a stray arrival opens
//     none. No forecast while there are too few periods, or once the last
//     window has closed without an arrival (the rhythm broke: the pool falls
//     back on the rules above);
//   - a thread does not spin on when the window of the next arrival opens
//     more than SpinPayback wake-ups from now: it sleeps instead. When it
//     took part in one of the last jobs, it sets its sleep to end a lead
//     before the window opens (twice the measured lateness of a timed sleep
//     and a margin), then spins through the window, and sleeps again if
//     nothing came. Threads that the jobs do not use stay asleep.
// At a steady rate of jobs, the threads a job uses are awake when it comes,
// and each burns a lead and a window per job instead of the whole gap.
//
// The policy reads the machine's load through SystemLoad, a small interface,
// so that a test can script a crowded machine; the pool's own counts (threads
// at work, threads spinning) come from the pool, and every decision of the
// forecast takes the time as an argument, so that a test can script the
// arrivals and the clock.
#ifndef TRELM_CORE_IDLESPIN_P_H
#define TRELM_CORE_IDLESPIN_P_H

#include "core/backoff_p.h"

#include <algorithm>
#include <array>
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
// Periods between arrivals that the forecast keeps, and how many it needs.
constexpr int ArrivalSamples = 8;
constexpr int ForecastMinSamples = 3;
// The periods a window of the forecast needs.
constexpr int WindowMinPeriods = 2;
// A spin pays for at most this many wake-ups' worth of gap.
constexpr std::int64_t SpinPayback = 4;
// Guesses before anything is measured: a wake-up, and how late a timed sleep
// returns (the kernel's default timer slack, 50 us, and some scheduling).
constexpr std::int64_t FirstWakeNs = 50'000;
constexpr std::int64_t FirstLateNs = 60'000;
// Added to the lead before a window and to its end: the clock reads and the
// yields of the spin itself.
constexpr std::int64_t WindowMarginNs = 20'000;
// Samples of a wake-up or of lateness beyond this are taken as noise (a
// stamp of an earlier wake-up, a thread descheduled for long).
constexpr std::int64_t MaxWakeSampleNs = 10'000'000;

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
    // busy. Returns the arrival of the job the thread takes part in, as
    // lastArrivalNs() has it.
    std::int64_t noteBusy(std::int64_t now) noexcept
    {
        // Written only when it moved on noticeably, so that back-to-back
        // claims do not all write the same line.
        if (now - m_lastClaimNs.load(std::memory_order_relaxed) > BusyStampNs)
            m_lastClaimNs.store(now, std::memory_order_relaxed);
        std::int64_t arrival = m_lastArrivalNs.load(std::memory_order_relaxed);
        // The first claim since the pool went idle: one thread wins the
        // exchange and records the period; the others take part in the same
        // arrival.
        if (now > arrival && m_idleSinceNs.load(std::memory_order_relaxed) > arrival
            && m_lastArrivalNs.compare_exchange_strong(arrival, now, std::memory_order_relaxed)) {
            if (arrival != 0) {
                const unsigned slot = m_arrivals.fetch_add(1, std::memory_order_relaxed);
                m_periods[slot % ArrivalSamples].store(now - arrival, std::memory_order_relaxed);
            }
            return now;
        }
        return arrival;
    }

    // The pool has no thread at work since `now`.
    void noteIdle(std::int64_t now) noexcept
    {
        m_idleSinceNs.store(now, std::memory_order_relaxed);
    }

    // A starter found a sleeping thread and woke it at `wokenAt`; the thread
    // ran at `now`.
    void noteWake(std::int64_t wokenAt, std::int64_t now) noexcept
    {
        noteSample(m_wakeNs, now - wokenAt);
    }

    // A timed sleep meant to end at `due` returned at `now`.
    void noteTimedWake(std::int64_t due, std::int64_t now) noexcept
    {
        noteSample(m_lateNs, now - due);
    }

    std::int64_t lastArrivalNs() const noexcept
    {
        return m_lastArrivalNs.load(std::memory_order_relaxed);
    }

    // When the next arrival is expected, as of `now`: from `earliest` to
    // `latest`, a window that spans at most SpinPayback wake-ups; `earliest`
    // is 0 when there is no forecast.
    struct Forecast
    {
        std::int64_t earliest = 0;
        std::int64_t latest = 0;
        std::int64_t last = 0;    // the arrival it starts from
        std::int64_t longest = 0; // the longest recent period
    };
    Forecast forecast(std::int64_t now) const noexcept;

    // Whether a thread that is idle at `now` had better sleep than spin: the
    // forecast's window opens later than a spin pays for.
    bool sleepPays(std::int64_t now) const noexcept
    {
        const Forecast next = forecast(now);
        return next.earliest != 0 && next.earliest - lead() - now > SpinPayback * wakeNs();
    }

    // When a thread that goes to sleep at `now`, and last took part in the
    // job of arrival `tookPartIn`, should wake to be spinning when the next
    // job comes; -1: no sooner than a start wakes it. A thread anticipates
    // while it took part in one of about the last ArrivalSamples jobs: a job
    // that finds it asleep may run without it (a wake-up does not pay for a
    // short job), and it should not drop out for that.
    std::int64_t wakeBefore(std::int64_t now, std::int64_t tookPartIn) const noexcept
    {
        const Forecast next = forecast(now);
        if (next.earliest == 0 || tookPartIn < next.last - ArrivalSamples * next.longest)
            return -1;
        const std::int64_t at = next.earliest - lead();
        return at > now ? at : -1;
    }

    // Until when a thread woken by wakeBefore() at `now` spins for the
    // arrival; `now` or earlier when it should sleep again.
    std::int64_t windowEnd(std::int64_t now) const noexcept
    {
        const Forecast next = forecast(now);
        return next.earliest == 0 ? now : next.latest + WindowMarginNs;
    }

    // What a wake-up costs, and how long before a window a timed sleep
    // should end; both from the pool's measurements.
    std::int64_t wakeNs() const noexcept { return m_wakeNs.load(std::memory_order_relaxed); }
    std::int64_t lead() const noexcept
    {
        return 2 * m_lateNs.load(std::memory_order_relaxed) + WindowMarginNs;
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
        const bool busyPool = now - m_lastClaimNs.load(std::memory_order_relaxed)
                              < std::min(MaxIdleSpinNs, SpinPayback * wakeNs());
        // Evaluated whether or not the pool is busy, so that the load is
        // followed (and stolen time seen when it happens) while threads spin.
        const bool spareProcessor =
            active + m_spinners.load(std::memory_order_relaxed) < m_processors
            && !machineCrowded(now);
        return busyPool && spareProcessor && !sleepPays(now);
    }

    // Spins until take() succeeds (true) or `until` has passed or the
    // processor is wanted (false, after a last take()): a thread woken ahead
    // of an expected arrival.
    template <class Take>
    bool spinForArrival(std::int64_t until, const std::atomic<int>& active, Take take) noexcept;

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

    // An average over about the last eight samples. A read-modify-write made
    // of a load and a store: two threads that sample at once may lose one
    // sample, which an average does not miss.
    static void noteSample(std::atomic<std::int64_t>& average, std::int64_t sample) noexcept
    {
        if (sample < 0 || sample > MaxWakeSampleNs)
            return;
        const std::int64_t before = average.load(std::memory_order_relaxed);
        average.store(before + (sample - before) / 8, std::memory_order_relaxed);
    }

    // The forecast's state. Hints, all relaxed: each word is one coherent
    // value (a time, a period, a count), no other memory is published
    // through them, and no decision of the pool's hand-off depends on them,
    // so no order between them is needed. Invariants: m_lastArrivalNs only
    // grows (it moves only by the exchange in noteBusy(), to a later
    // claim's time, and only while m_idleSinceNs is later than it: the pool
    // went idle since); one thread wins each such exchange, and it alone
    // writes the period of that arrival, into the slot that its fetch_add on
    // m_arrivals reserved.
    // A reader may see a period of the arrival before last next to the
    // newest arrival, or the count before the period is written (a slot's
    // older period, or 0): either moves the forecast's window by one
    // sample's worth, which costs a wake-up or a short spin, never a lost
    // hand-off, since the forecast only chooses when a thread looks at its
    // slot, never whether a start wakes it.
    alignas(64) std::atomic<std::int64_t> m_idleSinceNs{0};
    std::atomic<std::int64_t> m_lastArrivalNs{0};
    std::atomic<unsigned> m_arrivals{0};
    std::array<std::atomic<std::int64_t>, ArrivalSamples> m_periods{};
    std::atomic<std::int64_t> m_wakeNs{FirstWakeNs};
    std::atomic<std::int64_t> m_lateNs{FirstLateNs};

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

// A spinning thread's yield, every YieldEveryNs since `yieldedAt`; `now` and
// `yieldedAt` move on to its end. True when the yield came back late: some
// other thread ran, so the processor is wanted.
inline bool yieldWhenDue(std::int64_t& now, std::int64_t& yieldedAt) noexcept
{
    if (now - yieldedAt < YieldEveryNs)
        return false;
    sched_yield();
    yieldedAt = monotonicNs();
    const bool someoneElseRan = yieldedAt - now > YieldEveryNs;
    now = yieldedAt;
    return someoneElseRan;
}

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
        if (yieldWhenDue(now, yieldedAt)) {
            // The processor is wanted: sleep rather than take it back at the
            // next yield's end.
            spinner.stop();
            return take();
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

template <class Take>
bool IdleSpin::spinForArrival(std::int64_t until, const std::atomic<int>& active,
                              Take take) noexcept
{
    if (take())
        return true;
    Spinner spinner(m_spinners);
    spinner.count();
    std::int64_t yieldedAt = monotonicNs();
    for (;;) {
        if (Backoff::idleStep(take))
            return true;
        std::int64_t now = monotonicNs();
        if (yieldWhenDue(now, yieldedAt))
            break;
        // A processor left for the threads at work and the starter, as for
        // any spinner (see keepSpinning()). A crowded machine does not end
        // the window, unlike the spin after a job: the window is short and
        // bounded (at most a lead and SpinPayback wake-ups a job), what it
        // saves is a wake-up that costs all the more on a crowded machine,
        // and the yield above gives the processor to any thread that wants
        // this one.
        if (now >= until
            || active.load(std::memory_order_relaxed) + m_spinners.load(std::memory_order_relaxed)
                   >= m_processors)
            break;
    }
    spinner.stop();
    return take();
}

} // namespace TrelmPrivate

#endif // TRELM_CORE_IDLESPIN_P_H
