#include <core/deadlinetimer>

#include <chrono>
#include <ctime>

TrelmDeadlineTimer TrelmDeadlineTimer::current(Trelm::TimerType type) noexcept
{
    if (type != Trelm::PreciseTimer) {
        // Same clock and origin as the precise reading, at tick resolution,
        // without the hardware counter read.
        timespec ts{};
        clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
        return {std::int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec, type};
    }
    const auto now = std::chrono::steady_clock::now().time_since_epoch();
    return {std::chrono::duration_cast<std::chrono::nanoseconds>(now).count(), type};
}
