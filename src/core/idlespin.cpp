// The idle spin's reading of the machine's load; see idlespin_p.h.
#include "core/idlespin_p.h"

#include <algorithm>
#include <array>
#include <cstdio>

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

namespace TrelmPrivate {

namespace {

// Reads the start of the file at `path` into `text`, NUL-terminated; false
// when it cannot be read. The file is opened for this one reading and closed
// again: a pool keeps no descriptor, so that idle pools cost the process none
// (a program may make hundreds of them), and nothing of the pools' is left
// open across fork(), exec() or an unload. Opening costs a few microseconds,
// at most once per CrowdCheckNs and pool, and only while threads spin.
//
// open(), read() and close() are cancellation points, and a pool thread
// reads here between runnables, inside the pool's own frames, which a
// cancel's unwinding must not cross (it would end the process): the read is
// made with cancellation disabled, and a pending cancel waits for the next
// cancellation point, in the next runnable that the thread runs.
bool readStart(const char* path, std::array<char, 256>& text) noexcept
{
    int cancelState = PTHREAD_CANCEL_ENABLE;
    static_cast<void>(pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &cancelState));
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    ssize_t got = -1;
    if (fd >= 0) {
        got = ::read(fd, text.data(), text.size() - 1);
        ::close(fd);
    }
    static_cast<void>(pthread_setcancelstate(cancelState, nullptr));
    // No file (no /proc, or no descriptor left): spinning relies on the
    // pool's counts.
    if (got <= 0)
        return false;
    text[static_cast<std::size_t>(got)] = '\0';
    return true;
}

class KernelLoad final : public SystemLoad
{
public:
    constexpr KernelLoad() noexcept = default;

    int runnableThreads() noexcept override
    {
        // "0.52 0.58 0.59 3/220 7789": the fourth field counts runnable
        // threads, the spinning ones (and this one) included.
        std::array<char, 256> text{};
        int running = 0;
        if (readStart("/proc/loadavg", text)
            && std::sscanf(text.data(), "%*s %*s %*s %d/", &running) == 1)
            return running;
        return -1;
    }

    long long stolenTicks() noexcept override
    {
        // "cpu  user nice system idle iowait irq softirq steal ...", in ticks.
        std::array<char, 256> text{};
        long long steal = 0;
        if (readStart("/proc/stat", text)
            && std::sscanf(text.data(), "cpu %*d %*d %*d %*d %*d %*d %*d %lld", &steal) == 1)
            return steal;
        return -1;
    }
};

constinit KernelLoad kernel;

} // namespace

SystemLoad& kernelLoad() noexcept
{
    return kernel;
}

// Whether spinning would take processor time that others need: the machine
// has more runnable threads than processors (another program, or another
// runtime in this one), or the hypervisor has recently taken processor time
// away from this machine (on a shared host, time that spinning burns is time
// the host then takes from the threads at work). Read from the system at
// most once per CrowdCheckNs, by whichever spinning thread gets there
// first; the answer is shared, and a sighting of stolen time holds for
// StealMemoryNs.
bool IdleSpin::machineCrowded(std::int64_t now) noexcept
{
    std::int64_t checked = m_crowdCheckedNs.load(std::memory_order_relaxed);
    if (now - checked < CrowdCheckNs
        || !m_crowdCheckedNs.compare_exchange_strong(checked, now, std::memory_order_relaxed))
        return m_crowded.load(std::memory_order_relaxed);
    const int running = m_load->runnableThreads();
    bool isCrowded = running > m_processors;
    if (const long long steal = m_load->stolenTicks(); steal >= 0) {
        const long long before = m_stealTicks.exchange(steal, std::memory_order_relaxed);
        if (before >= 0 && steal > before)
            m_stolenAtNs.store(now, std::memory_order_relaxed);
        const std::int64_t stolenAt = m_stolenAtNs.load(std::memory_order_relaxed);
        isCrowded = isCrowded || (stolenAt != 0 && now - stolenAt < StealMemoryNs);
    }
    m_crowded.store(isCrowded, std::memory_order_relaxed);
    return isCrowded;
}

// The window of the next arrival, from the periods between the last ones.
// Sorting eight numbers costs some tens of nanoseconds, once per look of a
// thread that has spun past MinIdleSpinNs.
IdleSpin::Forecast IdleSpin::forecast(std::int64_t now) const noexcept
{
    const std::int64_t last = m_lastArrivalNs.load(std::memory_order_relaxed);
    const int count = static_cast<int>(
        std::min<unsigned>(m_arrivals.load(std::memory_order_relaxed), ArrivalSamples));
    if (last == 0 || count < ForecastMinSamples)
        return {};
    std::array<std::int64_t, ArrivalSamples> periods{};
    int known = 0;
    for (int i = 0; i < count; ++i) {
        const std::int64_t period =
            m_periods[static_cast<std::size_t>(i)].load(std::memory_order_relaxed);
        if (period > 0)
            periods[static_cast<std::size_t>(known++)] = period;
    }
    if (known < ForecastMinSamples)
        return {};
    // Insertion sort: eight numbers at most.
    for (int i = 1; i < known; ++i) {
        const std::int64_t period = periods[static_cast<std::size_t>(i)];
        int j = i;
        for (; j > 0 && periods[static_cast<std::size_t>(j - 1)] > period; --j)
            periods[static_cast<std::size_t>(j)] = periods[static_cast<std::size_t>(j - 1)];
        periods[static_cast<std::size_t>(j)] = period;
    }
    // The first window that has not closed by `now`: a period opens one,
    // and the longer periods within SpinPayback wake-ups of it join it. A
    // window of one period is passed over: a stray arrival (a start from
    // elsewhere, a pause of the program) would wake every thread that
    // anticipates for nothing, at every job until it leaves the samples.
    const std::int64_t span = SpinPayback * wakeNs();
    for (int i = 0; i < known;) {
        const std::int64_t opens = periods[static_cast<std::size_t>(i)];
        int j = i;
        while (j + 1 < known && periods[static_cast<std::size_t>(j) + 1] - opens <= span)
            ++j;
        const Forecast next{last + opens, last + periods[static_cast<std::size_t>(j)], last,
                            periods[static_cast<std::size_t>(known - 1)]};
        if (j - i + 1 >= WindowMinPeriods && next.latest + WindowMarginNs > now)
            return next;
        i = j + 1;
    }
    // Every window closed without an arrival: the jobs stopped coming, or
    // their rhythm changed.
    return {};
}

} // namespace TrelmPrivate
