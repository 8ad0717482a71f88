#include <concurrent/blocksize>

#include <core/deadlinetimer>
#include <core/threadpool>

#include <algorithm>
#include <cstdint>

namespace TrelmConcurrent {

namespace {

std::int64_t nowNs() noexcept
{
    return TrelmDeadlineTimer::current(Trelm::PreciseTimer).deadlineNSecs();
}

} // namespace

void RunningMedian::add(double value) noexcept
{
    if (++cursor == WindowSize) {
        cursor = 0;
        full = true;
    }

    // Only a sample that moves from one side of the cached median to the
    // other can move the median, and checking for that is much cheaper than
    // sorting. The comparisons are strict, so a sample equal to the median,
    // on either end, never counts as a crossing, and a NaN (which compares
    // false with everything) never does either.
    const double old = samples[cursor];
    const double m = cachedMedian;
    if ((old > m && m > value) || (m > old && value > m))
        stale = true;

    samples[cursor] = value;
}

double RunningMedian::median() noexcept
{
    if (!stale)
        return cachedMedian;
    stale = false;

    // Insertion sort of a copy: seven values, no allocation, and, unlike
    // std::sort, well defined when a NaN breaks the ordering: every step
    // only moves elements, so the copy stays a permutation of the samples.
    std::array<double, WindowSize> sorted = samples;
    for (int i = 1; i < WindowSize; ++i) {
        const double v = sorted[i];
        int j = i;
        for (; j > 0 && v < sorted[j - 1]; --j)
            sorted[j] = sorted[j - 1];
        sorted[j] = v;
    }

    cachedMedian = sorted[WindowSize / 2];
    return cachedMedian;
}

void RunningMedian::reset() noexcept
{
    // cachedMedian is kept on purpose: stale forces a recomputation before
    // it is returned, and until then add() keeps comparing against it.
    samples.fill(0.0);
    cursor = 0;
    full = false;
    stale = true;
}

BlockSizeManager::BlockSizeManager(TrelmThreadPool* pool, int iterationCount)
{
    int threads = pool->maxThreadCount();
    if (threads <= 0)
        threads = 1;
    // threads * 2 overflows 32 bits for limits above INT_MAX / 2. In 64 bits
    // it cannot, and since the divisor is at least 2 the quotient fits back
    // into 32 bits; for every product that does fit, truncating 64-bit
    // division gives exactly the 32-bit result.
    const std::int64_t perBlock = static_cast<std::int64_t>(threads) * 2;
    blockSizeLimit = static_cast<std::int32_t>(iterationCount / perBlock);
}

void BlockSizeManager::recordBeforeUser() noexcept
{
    const std::int64_t t = nowNs();
    lastBeforeUser = t;
    // The first control sample runs from 0, the initial lastAfterUser, and is
    // therefore huge; it is one of seven, and only the median counts.
    controlTimes.add(static_cast<double>(t - lastAfterUser));
}

void BlockSizeManager::recordAfterUser() noexcept
{
    const std::int64_t t = nowNs();
    lastAfterUser = t;
    userTimes.add(static_cast<double>(t - lastBeforeUser));

    // In the usual alternation the control window fills in the seventh
    // timeBeforeUser(), and the user window with this call; checking the
    // control window alone puts the first decision on the seventh call here
    // after construction or after a change.
    if (!controlTimes.isFull())
        return;

    const double control = controlTimes.median();
    const double user = userTimes.median();
    if (control * OverheadRatio < user)
        return; // the control part is negligible: keep the size and keep measuring

    // Cannot overflow: below the limit, and the limit is at most INT_MAX / 2.
    currentBlockSize = std::min(currentBlockSize * 2, blockSizeLimit);
    // Samples taken at the old size say nothing about the new one.
    controlTimes.reset();
    userTimes.reset();
}

} // namespace TrelmConcurrent
