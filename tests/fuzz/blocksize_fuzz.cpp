// Drives BlockSizeManager with arbitrary timing samples and checks every
// decision against a reference manager written from the documented rules.
//
// The manager reads the monotonic clock through TrelmDeadlineTimer::current().
// This target is linked from the manager's own source file and defines that
// function itself, so the clock is scripted by the input: the library keeps
// its direct call, and the seam costs the real build nothing. The core
// library is still linked for TrelmThreadPool; its own definition of
// current() is not used by anything this target runs.
//
// Input (short inputs are padded with zeros):
//   4 bytes  iteration count, signed, little-endian;
//   2 bytes  the pool's thread limit, signed (0 and below included);
//   8 bytes  the clock's first reading, below 2^61;
//   then one byte per call: bit 0 selects timeBeforeUser() (0) or
//   timeAfterUser() (1); the other seven bits, r, advance the clock before
//   the call by (r % 16) * 10^(r / 16) nanoseconds, or, for r = 127, by the
//   next 8 bytes taken modulo 2^40. The decimal steps make exact ratios of
//   100 between the two medians, where equality must double, easy to hit.
// After every call the block size and the number of clock readings must match
// the reference's.
#include "fuzz_check.h"
#include "reference_median.h"

#include <concurrent/blocksize>
#include <core/deadlinetimer>
#include <core/threadpool>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>

using TrelmConcurrent::BlockSizeManager;
using TrelmFuzz::ReferenceMedian;

namespace {

std::int64_t g_now = 0;
long g_reads = 0;
bool g_wrongTimerType = false;

} // namespace

TrelmDeadlineTimer TrelmDeadlineTimer::current(Trelm::TimerType type) noexcept
{
    // The manager must use the precise timer; the coarse ones would turn short
    // user parts into zeros.
    if (type != Trelm::PreciseTimer)
        g_wrongTimerType = true;
    ++g_reads;
    return {g_now, type};
}

namespace {

class ReferenceManager
{
public:
    static constexpr int OverheadRatio = 100;

    ReferenceManager(int threads, int iterationCount)
    {
        if (threads <= 0)
            threads = 1;
        // Thread limits come from 16 bits here, so threads * 2 cannot overflow.
        limit = iterationCount / (threads * 2);
    }

    int limit = 0;
    int size = 1;
    long reads = 0;

    void before(std::int64_t now)
    {
        if (size >= limit)
            return;
        ++reads;
        lastBefore = now;
        control.add(static_cast<double>(now - lastAfter));
    }

    void after(std::int64_t now)
    {
        if (size >= limit)
            return;
        ++reads;
        lastAfter = now;
        user.add(static_cast<double>(now - lastBefore));
        if (!control.isFull())
            return;
        // Timing differences are never NaN, so the medians are determined.
        const double c = cachedOrFresh(control);
        const double u = cachedOrFresh(user);
        if (c * OverheadRatio < u)
            return;
        size = std::min(size * 2, limit);
        control.reset();
        user.reset();
    }

private:
    static double cachedOrFresh(ReferenceMedian& m)
    {
        return m.isStale() ? *m.recompute() : m.cachedMedian();
    }

    std::int64_t lastBefore = 0;
    std::int64_t lastAfter = 0;
    ReferenceMedian control;
    ReferenceMedian user;
};

std::int64_t readSigned(const std::uint8_t*& data, const std::uint8_t* end, int bytes)
{
    std::uint64_t v = 0;
    for (int i = 0; i < bytes && data != end; ++i, ++data)
        v |= std::uint64_t{*data} << (8 * i);
    // Sign-extend from the top bit of the field.
    const int shift = 64 - 8 * bytes;
    return static_cast<std::int64_t>(v << shift) >> shift;
}

std::int64_t advance(std::uint8_t r, const std::uint8_t*& data, const std::uint8_t* end)
{
    if (r == 127)
        return static_cast<std::int64_t>(TrelmFuzz::lowBits(TrelmFuzz::readU64(data, end), 40));
    std::int64_t step = r % 16;
    for (int e = 0; e < r / 16; ++e)
        step *= 10;
    return step;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // One pool for the whole run: it only answers maxThreadCount() here and
    // never starts a thread.
    static TrelmThreadPool pool(1);

    const std::uint8_t* const end = data + size;
    const auto iterationCount = static_cast<int>(readSigned(data, end, 4));
    const auto threads = static_cast<int>(readSigned(data, end, 2));
    g_now = static_cast<std::int64_t>(TrelmFuzz::lowBits(TrelmFuzz::readU64(data, end), 61));
    g_reads = 0;
    g_wrongTimerType = false;

    pool.setMaxThreadCount(threads);
    BlockSizeManager manager(&pool, iterationCount);
    ReferenceManager ref(threads, iterationCount);
    const int ceiling = std::max(1, ref.limit);

    TRELM_FUZZ_CHECK(manager.blockSize() == 1, -1);
    for (long step = 0; data != end; ++step) {
        const std::uint8_t op = *data++;
        const std::int64_t delta = advance(static_cast<std::uint8_t>(op >> 1), data, end);
        // The monotonic clock never runs backwards; it stops rather than wrap.
        g_now = g_now > std::numeric_limits<std::int64_t>::max() - delta
                    ? std::numeric_limits<std::int64_t>::max()
                    : g_now + delta;

        const int sizeBefore = manager.blockSize();
        if (op & 1) {
            manager.timeAfterUser();
            ref.after(g_now);
        } else {
            manager.timeBeforeUser();
            ref.before(g_now);
        }
        const int sizeAfter = manager.blockSize();

        TRELM_FUZZ_CHECK(sizeAfter == ref.size, step);
        TRELM_FUZZ_CHECK(g_reads == ref.reads, step);
        TRELM_FUZZ_CHECK(!g_wrongTimerType, step);
        // What must hold whatever the reference says: the size stays within
        // [1, max(1, limit)] and only ever doubles or stops at the limit, and
        // only timeAfterUser() changes it.
        TRELM_FUZZ_CHECK(sizeAfter >= 1 && sizeAfter <= ceiling, step);
        TRELM_FUZZ_CHECK(sizeAfter == sizeBefore
                             || ((op & 1) && sizeAfter == std::min(sizeBefore * 2, ref.limit)),
                         step);
    }
    return 0;
}
