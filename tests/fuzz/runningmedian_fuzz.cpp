// Drives RunningMedian with an arbitrary sequence of add(), median() and
// reset() and checks every answer against ReferenceMedian.
//
// Input: a stream of operation bytes b, by b % 4:
//   0  add() the double whose bits are the next 8 bytes (little-endian),
//      so NaNs, infinities, -0.0 and subnormals all occur;
//   1  add() the small integer (b >> 2) - 32, so that samples equal to each
//      other and to the cached median, the interesting cases of the crossing
//      rule, are common;
//   2  median();
//   3  reset().
// isFull() is compared after every operation.
#include "fuzz_check.h"
#include "reference_median.h"

#include <concurrent/blocksize>

#include <cstddef>
#include <cstdint>
#include <cstring>

using TrelmConcurrent::RunningMedian;
using TrelmFuzz::bitsOf;
using TrelmFuzz::ReferenceMedian;

static_assert(RunningMedian::WindowSize == ReferenceMedian::Window);

namespace {

bool isOneOf(double value, const ReferenceMedian& ref)
{
    for (double s : ref.window()) {
        if (bitsOf(s) == bitsOf(value))
            return true;
    }
    return false;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    RunningMedian median;
    ReferenceMedian ref;
    const std::uint8_t* const end = data + size;

    for (long step = 0; data != end; ++step) {
        const std::uint8_t op = *data++;
        switch (op % 4) {
        case 0: {
            double v;
            const std::uint64_t bits = TrelmFuzz::readU64(data, end);
            std::memcpy(&v, &bits, sizeof v);
            median.add(v);
            ref.add(v);
            break;
        }
        case 1: {
            const double v = (op >> 2) - 32;
            median.add(v);
            ref.add(v);
            break;
        }
        case 2: {
            const double got = median.median();
            if (!ref.isStale()) {
                // The cache must be returned as it is, bit for bit, even when
                // it no longer is the median of the window.
                TRELM_FUZZ_CHECK(bitsOf(got) == bitsOf(ref.cachedMedian()), step);
                break;
            }
            const auto want = ref.recompute();
            // Whatever the order of equal or unordered values, the answer is
            // one of the stored samples ...
            TRELM_FUZZ_CHECK(isOneOf(got, ref), step);
            // ... and, without NaN, the fourth smallest (0.0 and -0.0 tie).
            if (want)
                TRELM_FUZZ_CHECK(got == *want, step);
            ref.adopt(got);
            break;
        }
        case 3:
            median.reset();
            ref.reset();
            break;
        }
        TRELM_FUZZ_CHECK(median.isFull() == ref.isFull(), step);
    }
    return 0;
}
